"""Start-up with TLS files that cannot serve: one "tls: ..." error line (with
OpenSSL's reason after ": " when it gives one), exit status 1, no worker.
The server runs with a terminal as its controlling terminal and standard
input, so that a passphrase prompt would show and block instead of failing."""
import os
import re
import select
import subprocess
import time

import pytest

from server import Server
from tls_client import make_certificate


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory, tls_cert):
    d = tmp_path_factory.mktemp("tls-bad")
    cert, key = tls_cert
    _, other_key = make_certificate(str(d), "other")
    encrypted = str(d / "encrypted.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-aes256", "-pass", "pass:x", "-out", encrypted], check=True, capture_output=True, timeout=30)
    encrypted_cert, _ = make_certificate(str(d), "for-encrypted")
    # The certificate of the encrypted key, so that only the passphrase stands in the way.
    subprocess.run(["openssl", "req", "-x509", "-key", encrypted, "-passin", "pass:x", "-out", encrypted_cert,
                    "-days", "10", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=30)
    text = d / "not-pem.txt"
    text.write_text("this is not a certificate\n")
    der = str(d / "cert.der")
    subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER", "-out", der], check=True, timeout=30)
    return {"cert": cert, "key": key, "other_key": other_key, "encrypted": encrypted,
            "encrypted_cert": encrypted_cert, "text": str(text), "der": der, "missing": str(d / "missing.pem")}


def start_on_a_terminal(args):
    """Starts the server in a session of its own whose controlling terminal
    (and standard input) is a new pseudo-terminal; returns (server, master fd)."""
    master, slave = os.openpty()
    slave_name = os.ttyname(slave)

    def take_terminal():
        os.setsid()
        fd = os.open(slave_name, os.O_RDWR)  # the first terminal opened becomes the controlling one
        os.dup2(fd, 0)

    try:
        return Server("h2_app:wsgi", *args, preexec=take_terminal), master
    finally:
        os.close(slave)


def terminal_output(master, seconds=0.2):
    out = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    return out


@pytest.mark.parametrize("cert, key, extra, message", [
    ("text", "key", [], "cannot load the certificate"),
    ("der", "key", [], "cannot load the certificate"),
    ("missing", "key", [], "cannot load the certificate"),
    ("cert", "missing", [], "cannot load the private key"),
    ("cert", "text", [], "cannot load the private key"),
    ("cert", "cert", [], "cannot load the private key"),
    ("encrypted_cert", "encrypted", [], "cannot load the private key"),
    ("cert", "other_key", [], "the private key does not match the certificate"),
    ("cert", "key", ["--tls-ciphers", "NOPE"], "no usable ciphers in the list given"),
], ids=["cert-not-pem", "cert-der", "cert-missing", "key-missing", "key-not-pem", "key-is-a-cert",
        "key-encrypted", "key-mismatch", "ciphers-unknown"])
def test_unusable_tls_files_stop_start_up(bad_files, cert, key, extra, message):
    s, master = start_on_a_terminal(["--tls-cert", bad_files[cert], "--tls-key", bad_files[key], *extra])
    try:
        try:
            status = s.wait_exit(timeout=15)
        except subprocess.TimeoutExpired:
            prompt = terminal_output(master)
            pytest.fail(f"still running after 15 s; terminal shows {prompt!r}; log:\n{s.log}")
        assert status == 1, s.log
        tls_lines = [line for line in s.lines if "tls:" in line]
        assert len(tls_lines) == 1, s.log
        assert re.fullmatch(r"\[error\] pid=\d+ tls: " + re.escape(message) + r"(: \S.*)?", tls_lines[0]), s.log
        assert s.count("worker ready") == 0
        assert b"pass phrase" not in terminal_output(master).lower()
    finally:
        s.stop()
        os.close(master)

