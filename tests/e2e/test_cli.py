"""The command line: every message class, exit statuses, help and version."""
import re
import signal
import subprocess

import pytest

USAGE = object()     # stdout must be the usage text
VERSION = object()   # stdout must be the version line
ACCEPTED = object()  # the parser accepted the line: no usage error, whatever run() does next

# An application that cannot be imported, so an accepted line ends quickly
# once the server really boots.
APP = "no_such_module_for_cli_tests:app"

# (arguments, expected stdout, expected stderr lines, exit status)
CASES = [
    # Help and version win as soon as they are met.
    ([], USAGE, ["no application given"], 2),
    (["--port", "9000"], USAGE, ["no application given"], 2),
    (["-h"], USAGE, [], 0),
    (["--help"], USAGE, [], 0),
    (["-h", "--bogus"], USAGE, [], 0),
    (["--help", "--port", "0"], USAGE, [], 0),
    (["--version"], VERSION, [], 0),
    (["--version", "--bogus"], VERSION, [], 0),
    (["-hx"], "", ["unknown option: -hx"], 2),
    (["--helpme"], "", ["unknown option: --helpme"], 2),
    # Unknown options, including the joined and bundled forms.
    (["--bogus", APP], "", ["unknown option: --bogus"], 2),
    (["--port=8080", APP], "", ["unknown option: --port=8080"], 2),
    (["-"], "", ["unknown option: -"], 2),
    (["--PORT", "80"], "", ["unknown option: --PORT"], 2),
    # An earlier error wins; a value is taken whatever it looks like.
    (["--bogus", "--help"], "", ["unknown option: --bogus"], 2),
    (["--port", "0", "--bogus"], "", ["--port must be between 1 and 65535"], 2),
    (["--port", "--help"], "", ["--port needs a whole number"], 2),
    (["--bogus", "--port"], "", ["unknown option: --bogus"], 2),
    # Missing values.
    (["--host"], "", ["--host needs a value"], 2),
    (["--port"], "", ["--port needs a value"], 2),
    (["--unix"], "", ["--unix needs a path"], 2),
    (["--workers"], "", ["--workers needs a value"], 2),
    (["--protocol"], "", ["--protocol needs wsgi or asgi"], 2),
    (["--root-path"], "", ["--root-path needs a value"], 2),
    (["--scheme"], "", ["--scheme needs a value"], 2),
    (["--tls-cert"], "", ["--tls-cert needs a path"], 2),
    (["--tls-key"], "", ["--tls-key needs a path"], 2),
    (["--tls-ciphers"], "", ["--tls-ciphers needs an OpenSSL cipher list"], 2),
    (["--backlog"], "", ["--backlog needs a value"], 2),
    (["--max-connections"], "", ["--max-connections needs a value"], 2),
    (["--max-body"], "", ["--max-body needs a value"], 2),
    (["--max-header-size"], "", ["--max-header-size needs a value"], 2),
    (["--keep-alive"], "", ["--keep-alive needs milliseconds"], 2),
    (["--request-timeout"], "", ["--request-timeout needs milliseconds"], 2),
    (["--graceful-timeout"], "", ["--graceful-timeout needs milliseconds"], 2),
    (["--wsgi-threads"], "", ["--wsgi-threads needs a value"], 2),
    (["--reload-interval"], "", ["--reload-interval needs milliseconds"], 2),
    (["--forwarded-allow-ips"], "", ["--forwarded-allow-ips needs a list"], 2),
    (["--venv"], "", ["--venv needs a directory"], 2),
    (["--quic-port"], "", ["--quic-port needs a port"], 2),
    (["--ws-max-message"], "", ["--ws-max-message needs a byte count"], 2),
    (["--ws-ping-interval"], "", ["--ws-ping-interval needs milliseconds"], 2),
    (["--ws-ping-timeout"], "", ["--ws-ping-timeout needs milliseconds"], 2),
    (["--ws-max-queue"], "", ["--ws-max-queue needs a message count"], 2),
    (["--ws-max-queue-bytes"], "", ["--ws-max-queue-bytes needs a byte count"], 2),
    (["--python-path"], "", ["--python-path needs a directory"], 2),
    (["--python-home"], "", ["--python-home needs a directory"], 2),
    (["--lifespan-scope"], "", ["--lifespan-scope needs worker or process"], 2),
    (["--metrics-port"], "", ["--metrics-port needs a value"], 2),
    (["--metrics-host"], "", ["--metrics-host needs a value"], 2),
    (["--access-log-format"], "", ["--access-log-format needs a value"], 2),
    (["--log-level"], "", ["--log-level needs a value"], 2),
    (["--log-level", "silent", "--port"], "", ["--port needs a value"], 2),
    # Bad values.
    (["--port", "0", APP], "", ["--port must be between 1 and 65535"], 2),
    (["--port", "65536", APP], "", ["--port must be between 1 and 65535"], 2),
    (["--port", "abc", APP], "", ["--port needs a whole number"], 2),
    (["--port", "8080abc", APP], "", ["--port needs a whole number"], 2),
    (["--quic-port", "-1", APP], "", ["--quic-port must be between 1 and 65535"], 2),
    (["--metrics-port", "70000", APP], "", ["--metrics-port must be between 1 and 65535"], 2),
    (["--protocol", "WSGI", APP], "", ["--protocol must be wsgi or asgi"], 2),
    (["--lifespan-scope", "thread", APP], "", ["unknown --lifespan-scope; use worker or process"], 2),
    (["--access-log-format", "JSON", APP], "", ["unknown --access-log-format; use text or json"], 2),
    (["--log-level", "verbose", APP], "", ["unknown --log-level"], 2),
    (["--forwarded-allow-ips", "10.0.0.0/33", APP], "",
     ["--forwarded-allow-ips contains an address that is not valid"], 2),
    (["--forwarded-allow-ips", "10.0.0.0/8,host.example", APP], "",
     ["--forwarded-allow-ips contains an address that is not valid"], 2),
    (["--backlog", "2147483648", APP], "", ["--backlog must be at most 2147483647"], 2),
    (["--backlog", "99999999999999999999", APP], "", ["--backlog needs a whole number"], 2),
    (["--max-connections", "16777216", APP], "", ["--max-connections must be at most 16777215"], 2),
    # Numbers are whole decimal numbers: no units, no spaces, no other bases.
    (["--max-body", "10MB", APP], "", ["--max-body needs a whole number"], 2),
    (["--workers", "abc", APP], "", ["--workers needs a whole number"], 2),
    (["--keep-alive", "5s", APP], "", ["--keep-alive needs a whole number"], 2),
    (["--request-timeout", " 30000", APP], "", ["--request-timeout needs a whole number"], 2),
    (["--graceful-timeout", "", APP], "", ["--graceful-timeout needs a whole number"], 2),
    (["--max-header-size", "0x8000", APP], "", ["--max-header-size needs a whole number"], 2),
    (["--ws-max-queue", "99999999999999999999", APP], "", ["--ws-max-queue needs a whole number"], 2),
    (["--workers", "3000000000", APP], "", ["--workers must be at most 1024"], 2),
    (["--workers", "1025", APP], "", ["--workers must be at most 1024"], 2),
    # Cross-option checks, in their order.
    (["--free-threaded", APP], "",
     ["--free-threaded needs a CPython built without the GIL (PEP 703):",
      "python3.13t or newer. This binary is linked against a standard build."], 2),
    (["--free-threaded", "--tls-cert", "c.pem"], "",
     ["--free-threaded needs a CPython built without the GIL (PEP 703):",
      "python3.13t or newer. This binary is linked against a standard build."], 2),
    (["--tls-cert", "c.pem", APP], "", ["--tls-cert and --tls-key go together"], 2),
    (["--tls-key", "k.pem", "--http3"], "", ["--tls-cert and --tls-key go together"], 2),
    (["--http3", APP], "", ["--http3 needs --tls-cert and --tls-key"], 2),
    (["--http3", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--unix", "/tmp/x.sock", APP], "",
     ["--http3 cannot be served over a unix socket"], 2),
    (["--http3", "--tls-cert", "c.pem", "--tls-key", "k.pem"], USAGE, ["no application given"], 2),
    # Accepted lines: values below an option's floor are raised to it.
    ([APP], ACCEPTED, None, None),
    (["--max-header-size", "10", APP], ACCEPTED, None, None),
    (["--ws-ping-timeout", "5", "--reload-interval", "1", "--wsgi-threads", "-4", APP], ACCEPTED, None, None),
    (["--keep-alive", "+5000", "--max-body", "-1", "--workers", "-3", APP], ACCEPTED, None, None),
    (["--backlog", "2147483647", "--max-connections", "16777215", APP], ACCEPTED, None, None),
    (["--http2-only", "--no-http2", "--access-log-format", "json", APP], ACCEPTED, None, None),
    (["first:app", APP], ACCEPTED, None, None),
    (["--forwarded-allow-ips", "unix, UNIX, *, 10.0.0.0/8, ::1, fe80::1%eth0/64", APP], ACCEPTED, None, None),
    (["--http3", "--tls-cert", "missing-cert.pem", "--tls-key", "missing-key.pem", "--port", "8443", APP],
     ACCEPTED, None, None),
]

VERSION_LINE = re.compile(r"ambertail 1\.0\.0 \(CPython 3\.\d+\.\d+\S*( free-threaded)?\)\n")
USAGE_ERRORS = {line for _, _, lines, _ in CASES if lines for line in lines}


def run_cli(binary, args, timeout=20):
    """Runs the binary; a line that is still running at the timeout was
    accepted, and is stopped like an operator would stop it."""
    proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    return proc.returncode, out, err


@pytest.fixture(scope="module")
def usage(binary):
    status, out, err = run_cli(binary, ["--help"])
    assert status == 0 and err == ""
    return out


@pytest.mark.parametrize("args,stdout,stderr,status", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(binary, usage, tmp_path, args, stdout, stderr, status):
    if stdout is ACCEPTED:
        # Listen on a Unix socket so an accepted line never takes a TCP port
        # (--http3 refuses Unix sockets; its missing certificate stops it first).
        extra = [] if "--http3" in args else ["--unix", str(tmp_path / "cli.sock")]
        code, out, err = run_cli(binary, extra + args)
        assert code != 2, err
        assert out == ""
        assert not any(line.removeprefix("[error] ") in USAGE_ERRORS for line in err.splitlines()), err
        return
    code, out, err = run_cli(binary, args)
    assert code == status
    if stdout is USAGE:
        assert out == usage
    elif stdout is VERSION:
        assert VERSION_LINE.fullmatch(out), out
    else:
        assert out == stdout
    # Parse errors are plain error lines: no process id before run() starts.
    assert err == "".join(f"[error] {line}\n" for line in stderr)


# The option blocks of the usage text: option column, then the help lines.
USAGE_BLOCKS = [
    ("--host HOST", ["interface to bind (default 127.0.0.1)"]),
    ("--port PORT", ["port to bind (default 8000)"]),
    ("--unix PATH", ["listen on a unix socket instead"]),
    ("--workers N", ["worker processes, 0 = one per CPU (default 1)"]),
    ("--free-threaded", ["run the workers as threads of one process",
                         "instead of as processes; needs a free-threaded", "CPython (python3.13t or newer)"]),
    ("--protocol wsgi|asgi", ["force the application protocol (default: detect)"]),
    ("--factory", ["the target is a factory returning the application"]),
    ("--root-path PATH", ["SCRIPT_NAME / ASGI root_path prefix"]),
    ("--scheme http|https", ["scheme reported to the application"]),
    ("--backlog N", ["listen backlog (default 2048)"]),
    ("--max-connections N", ["concurrent connections per worker (default 4096)"]),
    ("--max-body BYTES", ["largest accepted request body (default 16 MiB)"]),
    ("--max-header-size BYTES", ["largest accepted request head (default 32 KiB)"]),
    ("--keep-alive MS", ["idle keep-alive timeout (default 5000)"]),
    ("--request-timeout MS", ["how long a request may stall mid-message (30000)"]),
    ("--graceful-timeout MS", ["time in-flight requests get on shutdown (10000)"]),
    ("--wsgi-threads N", ["WSGI application threads per worker (default 1)"]),
    ("--forwarded-allow-ips L", ["proxies whose X-Forwarded-* headers are trusted:",
                                 "a comma-separated list of addresses or CIDR", None]),
    ("--venv DIR", ["virtualenv whose packages the app should import"]),
    ("--no-auto-venv", ["ignore VIRTUAL_ENV from the environment"]),
    ("--python-path DIR", ["directory to prepend to sys.path (repeatable)"]),
    ("--python-home DIR", ["PYTHONHOME for the embedded interpreter"]),
    ("--reload", ["restart workers when source files change"]),
    ("--no-uvloop", ["do not use uvloop even when installed"]),
    ("--no-lifespan", ["skip the ASGI lifespan protocol"]),
    ("--lifespan-scope WHICH", ["with --free-threaded, whether the lifespan runs",
                                "per worker thread (worker, the default, so that",
                                "what startup opens belongs to the loop that",
                                "awaits it) or exactly once for the process",
                                "(process, for start-up that opens nothing", "loop-bound)"]),
    ("--tls-cert PATH", ["PEM certificate chain; enables TLS with ALPN"]),
    ("--tls-key PATH", ["PEM private key for it"]),
    ("--tls-ciphers LIST", ["OpenSSL cipher list for TLS 1.2"]),
    ("--no-http2", ["refuse HTTP/2 and answer HTTP/1.1 only"]),
    ("--http2-only", ["serve only HTTP/2 (h2c), with no HTTP/1 fallback"]),
    ("--http3", ["also serve HTTP/3 over QUIC (needs TLS)"]),
    ("--quic-port PORT", ["UDP port for HTTP/3 (default: the TCP port)"]),
    ("--no-websockets", ["reject WebSocket upgrades with 501"]),
    ("--ws-max-message BYTES", ["largest accepted WebSocket message (16 MiB)"]),
    ("--ws-ping-interval MS", ["keepalive ping period, 0 to disable (20000)"]),
    ("--ws-ping-timeout MS", ["how long an unanswered ping may go (20000)"]),
    ("--ws-max-queue N", ["messages buffered for a slow app (default 32)"]),
    ("--ws-max-queue-bytes N", ["bytes buffered for a slow app (default 4 MiB)"]),
    ("--access-log", ["log one line per request"]),
    ("--access-log-format F", ["text (default) or json; implies --access-log"]),
    ("--metrics-port PORT", ["serve Prometheus metrics on this port"]),
    ("--metrics-host HOST", ["what the metrics port binds (default --host)"]),
    ("--log-level LEVEL", ["debug, info, warning, error, silent"]),
    ("--version", ["print the version and exit"]),
    ("-h, --help", ["print this message"]),
]


def test_usage_layout(usage):
    lines = usage.split("\n")
    assert lines[-1] == "", "the text ends with a line feed"
    lines = lines[:-1]
    assert "ambertail" in lines[0] and "ASGI" in lines[0] and "WSGI" in lines[0]
    assert lines[1:4] == ["", "usage: ambertail [options] MODULE:ATTRIBUTE", ""]

    at = 4
    for option, helps in USAGE_BLOCKS:
        first = lines[at]
        # Two spaces, the option left-justified in 25 columns, then the help.
        assert first[:2] == "  " and first[2:27].rstrip() == option and first[27] != " ", first
        assert first[27:] == helps[0]
        for offset, help_line in enumerate(helps[1:], 1):
            line = lines[at + offset]
            assert line[:27] == " " * 27 and line[27] != " ", line
            if help_line is not None:
                assert line[27:] == help_line
            else:  # free wording: blocks, "unix", or "*" for every peer
                assert '"unix"' in line and '"*"' in line and "every peer" in line
        at += len(helps)

    assert lines[at:at + 2] == ["", "examples:"]
    examples = lines[at + 2:]
    commands, continued = [], False
    for line in examples:
        if continued:
            commands[-1] += " " + line.strip()
        else:
            assert line.startswith("  ambertail "), line
            commands.append(line.strip())
        continued = line.endswith("\\")
        if continued:
            commands[-1] = commands[-1][:-1].rstrip()
    assert len(commands) == 5
    assert not continued
    expected_words = [
        ["--port", "8080", "myapp:application"],
        ["--workers", "0", "--host", "0.0.0.0", "myapp.asgi:app"],
        ["--unix", "/run/app.sock", "--workers", "4", "--forwarded-allow-ips", "10.0.0.0/8", "myapp:app"],
        ["--wsgi-threads", "8", "django_project.wsgi:application"],
        ["--workers", "0", "--free-threaded", "myapp.asgi:app"],
    ]
    for command, words in zip(commands, expected_words):
        parts = command.split()
        assert parts[0] == "ambertail" and sorted(parts[1:]) == sorted(words), command
    assert examples[2].endswith("\\"), "the third example continues on a second line"


# What an accepted line means once the server runs.

def test_the_last_application_named_is_served(serve):
    from wsgi_client import still_serving
    # The unimportable first name would stop the worker if it were the one used.
    s = serve("wsgi_app:app", "no_such_module_for_cli_tests:app")
    assert still_serving(s)


def test_a_tiny_head_limit_is_raised_to_1024_bytes(serve):
    from wsgi_client import ask, get
    s = serve("wsgi_app:app", "--max-header-size", "10")

    def status_for(head_size):
        pad = head_size - len(get("/hello", headers=[("X-Pad", "")]))
        raw = get("/hello", headers=[("X-Pad", "p" * pad)])
        assert len(raw) == head_size
        status, _, _, _, c = ask(s, raw)
        c.close()
        return status

    # Neither the 10 bytes asked for nor the 32 KiB default.
    assert status_for(900) == 200
    assert status_for(1200) == 431
