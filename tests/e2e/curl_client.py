"""curl as a client: runs it, checks the HTTP version it used and the status."""
import subprocess

MARKER = b"\n--curl:"


def curl_checked(version_flag, version, *args, timeout=60, status=200):
    """curl with `version_flag` (--http2-prior-knowledge, --http2, --http1.1);
    checks the version curl reports and the status; returns the body."""
    out = subprocess.run(["curl", version_flag, "-sS", "--max-time", str(timeout), *args,
                          "-w", MARKER.decode() + "%{http_version} %{http_code}"],
                         capture_output=True, timeout=timeout + 10)
    assert out.returncode == 0, out.stderr
    body, _, tail = out.stdout.rpartition(MARKER)
    assert tail.decode() == f"{version} {status}", (tail, body[:300])
    return body
