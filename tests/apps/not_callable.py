"""Start-up failure fixtures: objects that cannot serve as applications."""
app = 42


def bad_factory():
    raise RuntimeError("the factory fails on purpose")


def non_callable_factory():
    return "not an application"


def good_factory():
    def application(environ, start_response):
        start_response("200 OK", [("Content-Length", "2")])
        return [b"ok"]
    return application
