"""Helpers of the ASGI end-to-end tests: the notes the test applications
write (AT_TEST_NOTES) and what a server process costs."""
import os
import time


def notes(path):
    return path.read_text().splitlines() if path.exists() else []


def noted(path, prefix, count=1, timeout=10.0):
    """Waits (bounded) until `count` notes start with `prefix`; returns every note."""
    deadline = time.monotonic() + timeout
    while True:
        lines = notes(path)
        if sum(1 for line in lines if line.startswith(prefix)) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def cpu_seconds(pid):
    """User plus system CPU time `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    # utime and stime are the 14th and 15th fields; the split starts at the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
