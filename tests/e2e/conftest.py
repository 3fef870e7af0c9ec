"""Shared fixtures of the end-to-end tests: they drive the real binary."""
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary():
    """Path of the server binary: $AT_BINARY, or build/ambertail of this tree."""
    path = pathlib.Path(os.environ.get("AT_BINARY") or REPO / "build" / "ambertail")
    if not path.is_file():
        pytest.fail(f"server binary not found at {path}: build it or set AT_BINARY")
    return str(path)
