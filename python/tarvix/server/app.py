# The HTTP face of the server: a Starlette application that checks the API
# key and the body size, reads OpenAI-shaped requests through protocol.py,
# hands the work to the worker pool and answers with OpenAI-shaped objects,
# streams as server-sent events, and errors as OpenAI error objects.
import asyncio
import contextlib
import hmac
import os
import sys
import time
from dataclasses import dataclass
from typing import Optional

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.responses import FileResponse, JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from .. import models
from . import protocol as p
from .pool import Busy, JobFailed, JobTimeout, StartFailed, WorkerLost, WorkerPool

PLAYGROUND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "playground.html")
# Paths anyone may read without the API key: the page and the health probe.
OPEN_PATHS = ("/", "/health", "/playground/tools.json")


@dataclass
class Settings:
    model_dir: Optional[str] = None   # None: the shipped demo model
    model_name: str = "tarvix-demo"   # the id clients pass as "model"
    workers: int = 1
    api_key: Optional[str] = None
    timeout: float = 30.0             # seconds for one request, waiting included
    max_body: int = 1 << 20           # bytes
    max_queue: int = 256              # requests waiting for a worker
    threads: int = 1                  # threads each worker's request may use


def model_name_for(model_dir):
    d = model_dir or models.demo_dir() or "demo"
    return "tarvix-" + os.path.basename(os.path.normpath(d))


def _error(e: p.ApiError):
    return JSONResponse(e.body(), status_code=e.status, headers=e.headers)


def _pool_error(e):
    """The API error for a failure of the pool or the engine."""
    if isinstance(e, Busy):
        return p.server_error(503, "the server is busy; retry shortly", "server_busy", retry_after=1)
    if isinstance(e, JobTimeout):
        return p.server_error(504, "the request took longer than the server's time limit",
                              "timeout")
    if isinstance(e, WorkerLost):
        return p.server_error(503, str(e) + "; retry the request", "worker_lost", retry_after=1)
    if isinstance(e, JobFailed) and e.kind == "bad_request":
        return p.bad_request(str(e), param="tools", code="invalid_tools")
    return p.server_error(500, "the engine failed: %s" % e, "internal_error")


class Server:
    def __init__(self, settings: Settings):
        self.settings = settings
        self.pool = WorkerPool(settings.workers, settings.model_dir, settings.max_queue,
                               settings.threads)
        self.created = int(time.time())

    # ------------------------------------------------------------ guards

    def check_key(self, request):
        key = self.settings.api_key
        if not key:
            return
        given = request.headers.get("authorization", "")
        scheme, _, token = given.partition(" ")
        if scheme.lower() != "bearer" or not hmac.compare_digest(token.strip().encode(), key.encode()):
            raise p.ApiError(401, "invalid or missing API key (send 'Authorization: Bearer KEY')",
                             type="authentication_error", code="invalid_api_key")

    async def read_json(self, request):
        limit = self.settings.max_body
        too_big = p.ApiError(413, "the request body is larger than %d bytes" % limit,
                             code="request_too_large")
        declared = request.headers.get("content-length")
        if declared is not None and declared.isdigit() and int(declared) > limit:
            raise too_big
        body = bytearray()
        async for piece in request.stream():
            body += piece
            if len(body) > limit:
                raise too_big
        return p.parse_json(bytes(body))

    # ------------------------------------------------------------ endpoints

    async def chat(self, request):
        body = await self.read_json(request)
        req = p.parse_chat(body, self.settings.model_name)
        cid, call_id = p.new_completion_id(), p.new_call_id()
        if not req.run:
            if req.stream:
                return self._stream_plain(req, cid)
            return JSONResponse(p.completion(cid, req.model, None, None, 0, 0, req.reply_text))
        message = {"op": "chat", "query": req.query, "tools": req.tools,
                   "allow_none": req.allow_none, "shortlist": req.shortlist,
                   "stream": req.stream, "call_id": call_id, "reply_text": req.reply_text}
        if req.stream:
            return self._stream_call(req, cid, message)
        try:
            r = await self.pool.run(message, self.settings.timeout)
        except (Busy, JobTimeout, WorkerLost, JobFailed) as e:
            raise _pool_error(e) from None
        return JSONResponse(p.completion(cid, req.model, r["call"], call_id, r["prompt_tokens"],
                                         r["completion_tokens"], req.reply_text))

    def _stream_plain(self, req, cid):
        created = int(time.time())

        async def events():
            yield p.sse(p.chunk(cid, req.model, created, {"role": "assistant", "content": ""}))
            yield p.sse(p.chunk(cid, req.model, created, {"content": req.reply_text}))
            yield p.sse(p.chunk(cid, req.model, created, {}, "stop"))
            if req.include_usage:
                yield p.sse(p.usage_chunk(cid, req.model, created, 0, 0))
            yield p.SSE_DONE
        return StreamingResponse(events(), media_type="text/event-stream")

    def _stream_call(self, req, cid, message):
        created = int(time.time())
        deltas = asyncio.Queue()
        try:
            job = self.pool.submit(message, deltas.put_nowait)
        except Busy as e:
            raise _pool_error(e) from None
        waiting = asyncio.ensure_future(self.pool.result(job, self.settings.timeout))

        async def events():
            try:
                yield p.sse(p.chunk(cid, req.model, created, {"role": "assistant", "content": None}))
                finish = "stop"
                while True:
                    get = asyncio.ensure_future(deltas.get())
                    await asyncio.wait([get, waiting], return_when=asyncio.FIRST_COMPLETED)
                    if not get.done():
                        get.cancel()
                        break
                    delta = get.result()
                    if "tool_calls" in delta:
                        finish = "tool_calls"
                    yield p.sse(p.chunk(cid, req.model, created, delta))
                while not deltas.empty():
                    delta = deltas.get_nowait()
                    if "tool_calls" in delta:
                        finish = "tool_calls"
                    yield p.sse(p.chunk(cid, req.model, created, delta))
                try:
                    r = waiting.result()
                except (JobTimeout, WorkerLost, JobFailed) as e:
                    # The status line has gone out: the error travels as an event.
                    yield p.sse(_pool_error(e).body())
                    return
                if r["call"] is not None and not r["call"]["complete"]:
                    finish = "length"
                yield p.sse(p.chunk(cid, req.model, created, {}, finish))
                if req.include_usage:
                    yield p.sse(p.usage_chunk(cid, req.model, created, r["prompt_tokens"],
                                              r["completion_tokens"]))
                yield p.SSE_DONE
            finally:
                if not waiting.done():  # the client went away: stop the job
                    waiting.cancel()
        return StreamingResponse(events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache"})

    async def embeddings(self, request):
        body = await self.read_json(request)
        model, texts, fmt = p.parse_embeddings(body, self.settings.model_name)
        try:
            r = await self.pool.run({"op": "embed", "texts": texts}, self.settings.timeout)
        except (Busy, JobTimeout, WorkerLost, JobFailed) as e:
            error = _pool_error(e)
            if isinstance(e, JobFailed) and e.kind == "bad_request":
                error.param, error.code = "model", "unsupported"
            raise error from None
        return JSONResponse(p.embedding_list(model, r["vectors"], fmt, r["prompt_tokens"]))

    async def retrieve(self, request):
        body = await self.read_json(request)
        model, query, tools, k = p.parse_retrieve(body, self.settings.model_name)
        message = {"op": "retrieve", "query": query, "tools": tools, "k": k}
        try:
            r = await self.pool.run(message, self.settings.timeout)
        except (Busy, JobTimeout, WorkerLost, JobFailed) as e:
            raise _pool_error(e) from None
        return JSONResponse(p.ranking(model, r["ranked"]))

    async def list_models(self, request):
        return JSONResponse(p.model_list(self.settings.model_name, self.created))

    async def get_model(self, request):
        name = request.path_params["name"]
        if name != self.settings.model_name:
            raise p.ApiError(404, "the model '%s' does not exist" % name, param="model",
                             code="model_not_found")
        return JSONResponse(p.model_card(name, self.created))

    async def health(self, request):
        ready = self.pool.ready_count()
        status = "ok" if ready == self.settings.workers else "degraded" if ready else "unavailable"
        return JSONResponse({"status": status, "model": self.settings.model_name,
                             "workers": self.pool.status()},
                            status_code=200 if ready else 503)

    async def playground(self, request):
        return FileResponse(PLAYGROUND, media_type="text/html")

    async def catalogue(self, request):
        files = models.resolve(self.settings.model_dir)
        if files.catalogue is None:
            return JSONResponse([])
        return FileResponse(files.catalogue, media_type="application/json")

    # ------------------------------------------------------------ wiring

    def endpoint(self, handler):
        async def run(request):
            try:
                if request.url.path not in OPEN_PATHS:
                    self.check_key(request)
                return await handler(request)
            except p.ApiError as e:
                return _error(e)
        return run

    @contextlib.asynccontextmanager
    async def lifespan(self, app):
        if not self.pool.started:
            await self.pool.start()
        print("tarvix: %s loaded in %d worker process%s" % (
            self.settings.model_name, self.settings.workers,
            "" if self.settings.workers == 1 else "es"), file=sys.stderr, flush=True)
        try:
            yield
        finally:
            await self.pool.close()

    def app(self):
        e = self.endpoint
        routes = [
            Route("/v1/chat/completions", e(self.chat), methods=["POST"]),
            Route("/v1/embeddings", e(self.embeddings), methods=["POST"]),
            Route("/v1/tools/retrieve", e(self.retrieve), methods=["POST"]),
            Route("/v1/models", e(self.list_models), methods=["GET"]),
            Route("/v1/models/{name:path}", e(self.get_model), methods=["GET"]),
            Route("/health", e(self.health), methods=["GET"]),
            Route("/", e(self.playground), methods=["GET"]),
            Route("/playground/tools.json", e(self.catalogue), methods=["GET"]),
        ]

        async def http_error(request, exc):
            code = {404: "not_found", 405: "method_not_allowed"}.get(exc.status_code)
            return _error(p.ApiError(exc.status_code, "%s %s: %s" % (
                request.method, request.url.path, exc.detail), code=code))

        async def crash(request, exc):
            return _error(p.server_error(500, "internal error: %s" % type(exc).__name__,
                                         "internal_error"))

        return Starlette(routes=routes, lifespan=self.lifespan,
                         exception_handlers={HTTPException: http_error, Exception: crash})


def create_app(settings: Settings):
    return Server(settings).app()


def serve(settings: Settings, host="127.0.0.1", port=8000):
    """Runs the server until SIGINT or SIGTERM; the exit status."""
    import uvicorn
    server = Server(settings)

    async def main():
        try:  # before listening, so that a model that cannot load is one clear line
            await server.pool.start()
        except StartFailed as e:
            print("tarvix: error: %s" % e, file=sys.stderr)
            return 1
        config = uvicorn.Config(server.app(), host=host, port=port, log_level="warning",
                                timeout_graceful_shutdown=5, lifespan="on")
        web = uvicorn.Server(config)
        try:
            await web.serve()
        except SystemExit:  # uvicorn's way out when it cannot listen; it said why
            return 1
        finally:
            await server.pool.close()
        return 0 if web.started else 1
    return asyncio.run(main())
