"""Chromium's WebSocket over TLS (wss) against an ASGI application: page
JavaScript (tests/browser/websocket.js) echoes text and binary, negotiates a
subprotocol, and sees a close started by the server with its code and
reason. The page itself comes over HTTPS from the same server."""
import json
import os
import subprocess

import pytest

from asgi_client import noted
from test_browser import BROWSER_DIR, CHROMIUM, NODE, pytestmark, spki  # noqa: F401 (fixture, marks)


def test_websocket_from_page_javascript(ws_app, tls_cert, spki):  # noqa: F811
    s, notes = ws_app("--tls-cert", tls_cert[0], "--tls-key", tls_cert[1])
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        pytest.fail("playwright-core is not installed in tests/browser/node_modules: run scripts/setup-deps")
    out = subprocess.run([NODE, str(BROWSER_DIR / "websocket.js"), f"https://127.0.0.1:{s.port}", spki],
                         capture_output=True, text=True, timeout=120, env={**os.environ, "AT_CHROMIUM": CHROMIUM})
    assert out.returncode == 0, out.stderr[-3000:]
    seen = json.loads(out.stdout)
    assert seen == {
        "echoOpen": "open", "text": "héllo ☕", "binary": [0, 1, 2, 127, 128, 255],
        "echoClose": {"code": 4000, "reason": "", "wasClean": True},
        "subOpen": "open", "protocol": "chat", "subClose": {"code": 1000, "reason": "", "wasClean": True},
        "closingOpen": "open", "serverClose": {"code": 4001, "reason": "bye ☕", "wasClean": True},
    }, (seen, s.log)
    assert "browser disconnect 4000" in noted(notes, "browser disconnect")
