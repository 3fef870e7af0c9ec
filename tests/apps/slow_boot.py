"""An application whose import takes a while, to test signals during start-up."""
import time

time.sleep(2.0)


def app(environ, start_response):
    start_response("200 OK", [("Content-Length", "2")])
    return [b"ok"]
