# A worker process: one engine, answering the jobs that the server sends as
# JSON lines on standard input, one job at a time, with JSON lines on the
# standard output it started with. A second thread reads the input, so that
# a cancel reaches the job being generated and stops it between tokens.
#
# Messages in:  {"id", "op": "chat" | "embed" | "retrieve", ...}, {"id", "op": "cancel"}
# Messages out: {"ready": pid} once loaded, or {"fatal": text};
#               {"id", "delta": {...}} while a streamed call is generated;
#               {"id", "result": {...}} or {"id", "error": {"kind", "message"}}.
import contextlib
import json
import os
import queue
import sys
import threading

from ..engine import Engine
from .callstream import CallStreamer, arguments_text
from .protocol import tool_name


class Cancelled(Exception):
    pass


class Worker:
    def __init__(self, engine, send):
        self.engine, self.send = engine, send
        self.cancelled = set()  # ids of jobs to stop; written by the reader thread

    def chat(self, job):
        streamer = None
        if job.get("stream"):
            names = [tool_name(t) for t in job["tools"]]
            streamer = CallStreamer(job["call_id"], [n for n in names if n], job["reply_text"])
        call, finished = None, False
        # check=False: a call the tool's schema refuses still goes back as
        # the model made it, as an OpenAI server returns what its model wrote.
        pieces = self.engine.stream(job["query"], job["tools"], allow_none=job["allow_none"],
                                    shortlist=job["shortlist"], check=False)
        with contextlib.closing(pieces):  # leaving the loop early stops generation
            for item in pieces:
                if job["id"] in self.cancelled:
                    raise Cancelled()
                if isinstance(item, str):
                    for delta in streamer.feed(item) if streamer else ():
                        self.send({"id": job["id"], "delta": delta})
                else:
                    call, finished = item, True
        if not finished:
            raise RuntimeError("the engine ended without a result")
        if streamer:
            for delta in streamer.finish(call):
                self.send({"id": job["id"], "delta": delta})
        if call is None:
            return {"call": None, "prompt_tokens": 0, "completion_tokens": 0}
        return {"call": {"name": call.name, "arguments": arguments_text(call),
                         "complete": call.complete},
                "prompt_tokens": call.prompt_tokens, "completion_tokens": call.generated_tokens}

    def embed(self, job):
        vectors = []
        for text in job["texts"]:
            if job["id"] in self.cancelled:
                raise Cancelled()
            vectors.append(list(self.engine.embed(text)))
        return {"vectors": vectors, "prompt_tokens": 0}

    def retrieve(self, job):
        ranked = self.engine.retrieve(job["query"], job["tools"], job["k"])
        return {"ranked": [{"index": position, "name": name, "score": score}
                           for name, score, position in ranked]}

    def answer(self, job):
        op = {"chat": self.chat, "embed": self.embed, "retrieve": self.retrieve}.get(job.get("op"))
        try:
            if op is None:
                raise RuntimeError("unknown job %r" % job.get("op"))
            self.send({"id": job["id"], "result": op(job)})
        except Cancelled:
            self.send({"id": job["id"], "error": {"kind": "cancelled", "message": "cancelled"}})
        except (ValueError, TypeError) as e:  # ToolListError, ModelError, an empty query
            self.send({"id": job["id"], "error": {"kind": "bad_request", "message": str(e)}})
        except Exception as e:
            self.send({"id": job["id"], "error": {"kind": "internal",
                                                  "message": "%s: %s" % (type(e).__name__, e)}})
        finally:
            # Ids only grow: a cancel that came too late for this job or an
            # earlier one has nothing left to stop.
            for i in list(self.cancelled):
                if i <= job["id"]:
                    self.cancelled.discard(i)


def main(argv):
    # The protocol keeps the standard output it was given; anything else
    # written to file descriptor 1 (the engine's or a library's) goes to
    # standard error instead of into the protocol.
    channel = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def send(message):
        channel.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
        channel.flush()

    try:
        threads = int(argv[1]) if len(argv) > 1 else 1
        engine = Engine.load(argv[0] if argv and argv[0] else None, threads=threads)
    except Exception as e:
        send({"fatal": "cannot load the model: %s" % e})
        return 1
    worker = Worker(engine, send)
    jobs = queue.Queue()

    def read():
        for line in sys.stdin:
            message = json.loads(line)
            if message.get("op") == "cancel":
                worker.cancelled.add(message["id"])
            else:
                jobs.put(message)
        jobs.put(None)  # the server has gone: stop

    threading.Thread(target=read, daemon=True).start()
    send({"ready": os.getpid()})
    while True:
        job = jobs.get()
        if job is None:
            return 0
        worker.answer(job)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
