"""What the server answers to every kind of bad frame, as raw frames on one
server: the close code it sends, that it then ends the connection, and the
code the application sees in websocket.disconnect. Well-formed edge cases
(a character split between fragments, an empty close, control frames inside
a fragmented message) sit in the same table."""
import pytest

from asgi_client import noted
from server import Server
from ws_client import BINARY, CLOSE, CONT, PING, PONG, TEXT, RawWebSocket, close_payload, frame

MAX_MESSAGE = 1024  # --ws-max-message of the server below

CASES = [
    # (name, frames sent, close code the server sends, code the application sees)
    ("unmasked frame", [frame(TEXT, b"hi", mask=False)], 1002, 1002),
    ("RSV1 set", [frame(TEXT, b"hi", rsv=4)], 1002, 1002),
    ("RSV3 set", [frame(BINARY, b"hi", rsv=1)], 1002, 1002),
    ("reserved data opcode 3", [frame(0x3, b"hi")], 1002, 1002),
    ("reserved control opcode 0xB", [frame(0xB, b"hi")], 1002, 1002),
    ("invalid UTF-8 text", [frame(TEXT, b"ok\xff")], 1007, 1007),
    ("UTF-8 broken across fragments", [frame(TEXT, b"a\xc3", fin=False), frame(CONT, b"\x28")], 1007, 1007),
    ("text ending inside a character", [frame(TEXT, b"a\xe2\x98")], 1007, 1007),
    ("surrogate encoded in text", [frame(TEXT, b"\xed\xa0\x80")], 1007, 1007),
    ("invalid UTF-8 in the close reason", [frame(CLOSE, close_payload(1000, b"\xc3"))], 1007, 1007),
    # Only the header: the length alone is refused, before any payload.
    ("frame declaring more than the limit", [frame(BINARY, length=MAX_MESSAGE + 1)], 1009, 1009),
    ("fragments adding up to more than the limit",
     [frame(BINARY, b"x" * 600, fin=False), frame(CONT, b"x" * (MAX_MESSAGE - 600 + 1))], 1009, 1009),
    ("close payload of 1 byte", [frame(CLOSE, b"\x03")], 1002, 1002),
    ("close code 1005", [frame(CLOSE, close_payload(1005))], 1002, 1002),
    ("close code 1006", [frame(CLOSE, close_payload(1006))], 1002, 1002),
    ("close code 1015", [frame(CLOSE, close_payload(1015))], 1002, 1002),
    ("close code 999", [frame(CLOSE, close_payload(999))], 1002, 1002),
    ("close code 2999", [frame(CLOSE, close_payload(2999))], 1002, 1002),
    ("close code 5000", [frame(CLOSE, close_payload(5000))], 1002, 1002),
    ("lone continuation", [frame(CONT, b"x")], 1002, 1002),
    ("new message inside a fragmented one", [frame(TEXT, b"a", fin=False), frame(TEXT, b"b")], 1002, 1002),
    ("ping of 126 bytes", [frame(PING, b"p" * 126)], 1002, 1002),
    ("fragmented ping", [frame(PING, b"p", fin=False)], 1002, 1002),
    ("fragmented close", [frame(CLOSE, close_payload(1000), fin=False)], 1002, 1002),
    # Well-formed closes are echoed with the client's code (1000 for an empty one).
    ("empty close", [frame(CLOSE)], 1000, 1005),
    ("close 1000 with a reason", [frame(CLOSE, close_payload(1000, "fin ☕".encode()))], 1000, 1000),
    ("close 3000", [frame(CLOSE, close_payload(3000))], 3000, 3000),
    ("close 4999", [frame(CLOSE, close_payload(4999))], 4999, 4999),
]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    notes = tmp_path_factory.mktemp("ws-frames") / "notes"
    s = Server("ws_app:app", "--ws-max-message", str(MAX_MESSAGE), env={"AT_TEST_NOTES": str(notes)})
    try:
        yield s.wait_ready(), notes
    finally:
        s.stop()


def test_close_codes(server):
    s, notes = server
    failures = []
    for i, (name, frames, sent, seen) in enumerate(CASES):
        c = RawWebSocket(s.port, f"/echo?tag=case{i}")
        try:
            assert c.status == 101, c.head
            c.send(*frames)
            try:
                got = c.recv_close()[0]
                ended = c.closed_by_server()
            except (ConnectionError, TimeoutError) as e:
                got, ended = repr(e), None
        finally:
            c.close()
        reported = [line for line in noted(notes, f"case{i} disconnect") if line.startswith(f"case{i} ")]
        if (got, ended, reported) != (sent, True, [f"case{i} disconnect {seen}"]):
            failures.append(f"{name}: close {got} (want {sent}), connection ended {ended}, "
                            f"application saw {reported} (want {seen})")
    assert not failures, "\n".join(failures)


def test_well_formed_fragments_and_interleaved_controls(server):
    """A text message in three fragments that split "é" and "☕", with a ping
    between them; a binary message of exactly --ws-max-message bytes in
    fragments of 0, 1 and the rest."""
    s, _ = server
    c = RawWebSocket(s.port, "/echo")
    try:
        c.send(frame(TEXT, b"a\xc3", fin=False), frame(CONT, b"\xa9\xe2", fin=False), frame(PING, b"mid"),
               frame(CONT, b"\x98\x95b"))
        assert c.recv_frame() == (True, PONG, b"mid")
        assert c.recv_frame() == (True, TEXT, "aé☕b".encode())
        rest = b"\xff" * (MAX_MESSAGE - 1)
        c.send(frame(BINARY, b"", fin=False), frame(CONT, b"\x00", fin=False), frame(CONT, rest))
        assert c.recv_frame() == (True, BINARY, b"\x00" + rest)
    finally:
        c.close()
