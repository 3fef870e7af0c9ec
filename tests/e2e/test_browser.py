"""A real browser over HTTPS: headless chromium (driven by playwright-core,
tests/browser/page_load.js) loads a page with a stylesheet, a script and an
image from tests/apps/browser_app.py, then posts its form, against a WSGI and
an ASGI worker serving TLS with a certificate made for this run. Chromium
trusts that certificate through --ignore-certificate-errors-spki-list only,
and must choose HTTP/2 through ALPN for every request."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from server import APPS, ROOT

sys.path.insert(0, APPS)
import browser_app  # noqa: E402

BROWSER_DIR = pathlib.Path(ROOT) / "tests" / "browser"
CHROMIUM = os.environ.get("AT_CHROMIUM", "/usr/bin/chromium")
NODE = shutil.which("node")

pytestmark = [
    pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK), reason=f"no chromium at {CHROMIUM}: run scripts/setup-deps"),
    pytest.mark.skipif(NODE is None, reason="node is missing: run scripts/setup-deps"),
]

# What the form is filled with: a name beyond ASCII with characters that need
# escaping, and a note of several lines long enough that the posted body
# outgrows the first HTTP/2 flow-control window (65535 bytes).
FIELDS = {
    "name": "Zoë & <co> = 100%",
    "note": "\n".join(f"line {i}: the quick brown fox, café ☕" for i in range(3000)),
    "choice": "second",
    "agree": True,
}


def sent_value(value):
    """A field's value as a browser submits it: a textarea's line breaks become CR LF."""
    return value.replace("\r\n", "\n").replace("\n", "\r\n")


@pytest.fixture(scope="module")
def spki(tls_cert):
    """Base64 SHA-256 of the per-run certificate's public key, as chromium takes it."""
    out = subprocess.run(f"openssl x509 -pubkey -noout -in '{tls_cert[0]}' | openssl pkey -pubin -outform der"
                         " | openssl dgst -sha256 -binary | base64", shell=True, check=True, capture_output=True,
                         text=True, timeout=30).stdout.strip()
    assert len(out) == 44, out
    return out


def load_in_browser(url, spki):
    """Runs page_load.js and returns what the browser saw."""
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        pytest.fail("playwright-core is not installed in tests/browser/node_modules: run scripts/setup-deps")
    out = subprocess.run([NODE, str(BROWSER_DIR / "page_load.js"), url, spki], input=json.dumps(FIELDS),
                         capture_output=True, text=True, timeout=120, env={**os.environ, "AT_CHROMIUM": CHROMIUM})
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


@pytest.mark.parametrize("app", ["browser_app:wsgi", "browser_app:asgi"])
def test_page_load_and_form_post_over_https_h2(serve, tls_cert, spki, app):
    server = serve(app, "--tls-cert", tls_cert[0], "--tls-key", tls_cert[1])
    base = f"https://127.0.0.1:{server.port}"
    seen = load_in_browser(base + "/", spki)
    assert "error" not in seen, (seen, server.log)
    assert seen["failed"] == [], seen["failed"]

    # The page and its three sub-resources, each over HTTP/2, each whole.
    page = seen["page"]
    assert seen["pageStatus"] == 200
    assert [(e["name"], e["protocol"], e["status"]) for e in page["navigation"]] == [(base + "/", "h2", 200)]
    resources = {e["name"][len(base):]: e for e in page["resources"]}
    assert sorted(resources) == ["/app.js", "/pixel.png", "/style.css"], page["resources"]
    for path, entry in resources.items():
        assert (entry["protocol"], entry["status"], entry["bodySize"]) == ("h2", 200, len(browser_app.STATIC[path][1])), \
            (path, entry)
    assert page["styledColor"] == browser_app.STYLED_COLOR
    assert page["scriptRan"] is True
    assert page["image"] == {"complete": True, "width": 4, "height": 3}

    # The form's answer: over HTTP/2, with every field as the browser sent it.
    answer = seen["answer"]
    assert seen["answerStatus"] == 200
    assert [(e["name"], e["protocol"]) for e in answer["navigation"]] == [(base + "/submit", "h2")]
    assert (answer["scheme"], answer["protocol"]) == ("https", "HTTP/2")
    expected = [(name, sent_value("yes" if value is True else value)) for name, value in FIELDS.items()]
    got = [(f["name"], f["size"], f["sha256"]) for f in answer["fields"]]
    assert got == [(name, len(v.encode()), hashlib.sha256(v.encode()).hexdigest()) for name, v in expected]
    assert answer["fields"][0]["text"] == FIELDS["name"]
    assert [r["method"] for r in seen["requests"]].count("POST") == 1
