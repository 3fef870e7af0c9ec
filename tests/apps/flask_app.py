"""A small Flask application served unmodified."""
from flask import Flask, jsonify, request

app = Flask(__name__)


@app.route("/")
def index():
    return "<h1>flask on the server</h1>"


@app.route("/form", methods=["POST"])
def form():
    return f"name={request.form.get('name', '')}; tags={','.join(request.form.getlist('tag'))}"


@app.route("/json", methods=["POST"])
def echo_json():
    data = request.get_json(force=True)
    return jsonify(received=data, method=request.method, path=request.path)


@app.route("/upload", methods=["POST"])
def upload():
    f = request.files["file"]
    content = f.read()
    return jsonify(filename=f.filename, size=len(content))
