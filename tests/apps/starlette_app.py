"""A Starlette application: routing, parameters, JSON, forms and uploads,
streaming, background tasks, lifespan state, exception handlers and a
WebSocket echo. Background tasks append a line to the file named by
AT_TEST_NOTES."""
import asyncio
import contextlib
import hashlib
import os

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.responses import HTMLResponse, JSONResponse, StreamingResponse
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocketDisconnect

from app_notes import note



class Teapot(Exception):
    pass


@contextlib.asynccontextmanager
async def lifespan(app):
    yield {"db": "starlette-db", "started_in": os.getpid()}
    note("starlette shutdown")


async def home(request):
    return HTMLResponse("<h1>starlette on the server</h1>")


async def item(request):
    return JSONResponse({"item_id": request.path_params["item_id"], "q": request.query_params.get("q"),
                         "tags": request.query_params.getlist("tag")})


async def echo_json(request):
    return JSONResponse({"received": await request.json(), "method": request.method})


async def form(request):
    data = await request.form()
    return JSONResponse({"name": data["name"], "tags": data.getlist("tag")})


async def upload(request):
    data = await request.form()
    f = data["file"]
    content = await f.read()
    return JSONResponse({"filename": f.filename, "size": len(content),
                         "sha256": hashlib.sha256(content).hexdigest(), "field": data.get("field")})


async def stream(request):
    count = int(request.query_params.get("n", "5"))

    async def parts():
        for i in range(count):
            await asyncio.sleep(0.01)
            yield f"part {i}\n".encode()

    return StreamingResponse(parts(), media_type="text/plain")


async def background(request):
    tag = request.query_params.get("tag", "bg")

    async def later():
        await asyncio.sleep(0.05)
        note(f"background {tag}")

    return JSONResponse({"scheduled": tag}, background=BackgroundTask(later))


async def state(request):
    seen = {"db": request.state.db, "leaked": getattr(request.state, "leaked", None)}
    request.state.leaked = "yes"
    return JSONResponse(seen)


async def loop_kind(request):
    return JSONResponse({"loop": type(asyncio.get_running_loop()).__module__})


async def teapot(request):
    raise Teapot("short and stout")


async def crash(request):
    raise RuntimeError("starlette crash")


async def ws_echo(websocket):
    # Text comes back prefixed, bytes as they are.
    await websocket.accept()
    try:
        while True:
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return
            if message.get("text") is not None:
                await websocket.send_text("echo: " + message["text"])
            else:
                await websocket.send_bytes(message["bytes"])
    except WebSocketDisconnect:
        pass


async def on_teapot(request, exc):
    return JSONResponse({"error": str(exc)}, status_code=418)


app = Starlette(
    routes=[
        Route("/", home),
        Route("/items/{item_id:int}", item),
        Route("/json", echo_json, methods=["POST"]),
        Route("/form", form, methods=["POST"]),
        Route("/upload", upload, methods=["POST"]),
        Route("/stream", stream),
        Route("/background", background),
        Route("/state", state),
        Route("/loop", loop_kind),
        Route("/teapot", teapot),
        Route("/crash", crash),
        WebSocketRoute("/ws", ws_echo),
    ],
    exception_handlers={Teapot: on_teapot},
    lifespan=lifespan,
)
