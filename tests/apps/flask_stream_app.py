"""A Flask application whose streamed response reads its request at every
step through stream_with_context.

/stream?id=X[&n=&size=]  n lines of `size` bytes, each starting with the
                         request's own "id" argument as read at that step
"""
from flask import Flask, Response, request, stream_with_context

app = Flask(__name__)


@app.route("/stream")
def stream():
    n = int(request.args.get("n", "256"))
    size = int(request.args.get("size", "16384"))

    @stream_with_context
    def lines():
        for _ in range(n):
            seen = request.args["id"].encode()
            yield seen + b" " * (size - len(seen) - 1) + b"\n"

    return Response(lines(), mimetype="text/plain")
