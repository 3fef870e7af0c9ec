"""A FastAPI application: typed path and query parameters, pydantic bodies,
forms and uploads, streaming, background tasks, lifespan state, exception
handlers, validation errors and a WebSocket text echo. Background tasks append a
line to the file named by AT_TEST_NOTES."""
import asyncio
import contextlib
import hashlib
from typing import List, Optional

from fastapi import BackgroundTasks, FastAPI, File, Form, HTTPException, Query, Request, UploadFile, WebSocket
from fastapi.responses import JSONResponse, StreamingResponse
from pydantic import BaseModel

from app_notes import note



class Item(BaseModel):
    name: str
    price: float
    tags: List[str] = []


class Teapot(Exception):
    pass


@contextlib.asynccontextmanager
async def lifespan(app):
    yield {"db": "fastapi-db"}
    note("fastapi shutdown")


app = FastAPI()
# This FastAPI takes no lifespan argument yet; its Starlette router does.
app.router.lifespan_context = lifespan


@app.exception_handler(Teapot)
async def on_teapot(request: Request, exc: Teapot):
    return JSONResponse({"error": str(exc)}, status_code=418)


@app.get("/")
async def home():
    return {"hello": "fastapi"}


@app.get("/items/{item_id}")
async def read_item(item_id: int, q: Optional[str] = None, tag: List[str] = Query(default=[])):
    return {"item_id": item_id, "q": q, "tags": tag}


@app.post("/items", status_code=201)
async def create_item(item: Item):
    return {"item": item.dict(), "total": round(item.price * 1.25, 2)}


@app.put("/items/{item_id}")
def replace_item(item_id: int, item: Item):
    # A plain function: FastAPI runs it in its thread pool.
    return {"item_id": item_id, "name": item.name}


@app.post("/form")
async def form(name: str = Form(...), tag: List[str] = Form(default=[])):
    return {"name": name, "tags": tag}


@app.post("/upload")
async def upload(file: UploadFile = File(...), field: str = Form("")):
    content = await file.read()
    return {"filename": file.filename, "size": len(content), "sha256": hashlib.sha256(content).hexdigest(),
            "field": field}


@app.get("/stream")
async def stream(n: int = 5):
    async def parts():
        for i in range(n):
            await asyncio.sleep(0.01)
            yield f"part {i}\n".encode()

    return StreamingResponse(parts(), media_type="text/plain")


@app.get("/background")
async def background(tasks: BackgroundTasks, tag: str = "bg"):
    tasks.add_task(note, f"background {tag}")
    return {"scheduled": tag}


@app.get("/state")
async def state(request: Request):
    seen = {"db": request.state.db, "leaked": getattr(request.state, "leaked", None)}
    request.state.leaked = "yes"
    return seen


@app.get("/loop")
async def loop_kind():
    return {"loop": type(asyncio.get_running_loop()).__module__}


@app.get("/teapot")
async def teapot():
    raise Teapot("short and stout")


@app.get("/forbidden")
async def forbidden():
    raise HTTPException(status_code=403, detail="not yours")


@app.get("/crash")
async def crash():
    raise RuntimeError("fastapi crash")



@app.websocket("/ws")
async def ws_echo(websocket: WebSocket):
    await websocket.accept()
    async for text in websocket.iter_text():
        await websocket.send_text("echo: " + text)
