# The worker processes behind the server: N processes with one engine each,
# a queue of jobs they take one at a time, and a supervisor per process slot
# that starts a new process when one dies. A job cut off by a dying process
# runs again on another one if nothing of it was sent yet, and otherwise
# fails with WorkerLost (answered 503: the client may retry). A job past
# its deadline is cancelled: dropped from the queue, or stopped between two
# tokens by its process, which a process that does not answer in time is
# killed for.
import asyncio
import itertools
import json
import sys
import time

START_TIMEOUT = 120.0   # seconds for a new process to load its engine
CANCEL_GRACE = 5.0      # seconds for a process to answer a cancel
MAX_RESTART_DELAY = 30.0
LINE_LIMIT = 64 << 20   # longest message line read from a process


class WorkerLost(Exception):
    """The process running a job died after part of its answer was sent."""


class Busy(Exception):
    """The queue of waiting jobs is full."""


class JobTimeout(Exception):
    pass


class JobFailed(Exception):
    """The engine refused the job: kind "bad_request" or "internal"."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


class StartFailed(Exception):
    pass


class _Job:
    def __init__(self, job_id, message, on_delta):
        self.id, self.message, self.on_delta = job_id, dict(message, id=job_id), on_delta
        self.future = asyncio.get_running_loop().create_future()
        self.abandoned = asyncio.Event()  # timed out or the client went away
        self.sent_any = False             # a delta has gone to the client
        self.tries = 0

    def settle(self, result=None, error=None):
        if self.abandoned.is_set():
            self.future.cancel()  # nobody waits for it any more
        elif not self.future.done():
            if error is not None:
                self.future.set_exception(error)
            else:
                self.future.set_result(result)


class _Slot:
    """One place for a worker process; its process is replaced when it dies."""

    def __init__(self, number):
        self.number = number
        self.proc = None
        self.state = "starting"  # starting, idle, busy, stopped
        self.restarts = 0
        self.jobs_done = 0


class WorkerPool:
    def __init__(self, size, model_dir=None, max_queue=256, threads=1):
        self.size, self.model_dir, self.max_queue, self.threads = size, model_dir, max_queue, threads
        self.slots = [_Slot(n) for n in range(size)]
        self.queue = None
        self.tasks = []
        self.ids = itertools.count(1)
        self.started = self.closing = False

    # ------------------------------------------------------------ lifecycle

    async def start(self):
        """Start every process; StartFailed when the model cannot be loaded."""
        self.queue = asyncio.Queue()
        first = await asyncio.gather(*(self._spawn(s) for s in self.slots), return_exceptions=True)
        failed = [e for e in first if isinstance(e, BaseException)]
        if failed:
            await self.close()
            raise failed[0] if isinstance(failed[0], StartFailed) else StartFailed(str(failed[0]))
        self.tasks = [asyncio.create_task(self._supervise(s)) for s in self.slots]
        self.started = True

    async def close(self):
        if self.closing:
            return
        self.closing = True
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await asyncio.gather(*(self._stop(s) for s in self.slots), return_exceptions=True)

    async def _stop(self, slot):
        slot.state = "stopped"
        proc = slot.proc
        if proc is None or proc.returncode is not None:
            return
        try:
            proc.stdin.close()  # the worker ends on end of input
            await asyncio.wait_for(proc.wait(), 3.0)
        except (asyncio.TimeoutError, OSError):
            proc.kill()
            await proc.wait()

    async def _spawn(self, slot):
        slot.state = "starting"
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-m", "tarvix.server.worker", self.model_dir or "", str(self.threads),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=LINE_LIMIT)
        slot.proc = proc
        try:
            line = await asyncio.wait_for(proc.stdout.readline(), START_TIMEOUT)
        except asyncio.TimeoutError:
            line = b""
        try:
            message = json.loads(line) if line.strip() else {}
        except ValueError:
            message = {"fatal": "the worker process wrote %r" % line[:200]}
        if "ready" not in message:
            if proc.returncode is None:
                proc.kill()
            await proc.wait()
            raise StartFailed(message.get("fatal") or
                              "worker process exited with status %s" % proc.returncode)
        slot.state = "idle"

    async def _supervise(self, slot):
        delay = 0.5
        while not self.closing:
            if slot.proc is None or slot.proc.returncode is not None or slot.state == "starting":
                try:
                    await self._spawn(slot)
                    delay = 0.5
                except (StartFailed, OSError) as e:  # OSError: no process could be made
                    print("tarvix serve: worker %d: %s" % (slot.number, e), file=sys.stderr)
                    await asyncio.sleep(delay)
                    delay = min(delay * 2, MAX_RESTART_DELAY)
                    continue
            job = await self._next_job(slot)
            if job is None:  # the process died while idle
                self._lost(slot)
                continue
            slot.state = "busy"
            try:
                await self._run(slot, job)
                slot.jobs_done += 1
                slot.state = "idle"
            except (ConnectionError, EOFError, OSError, ValueError):  # ValueError: a garbled line
                self._lost(slot)
                job.tries += 1
                if job.sent_any or job.tries > 1:
                    job.settle(error=WorkerLost("the worker process running the request died"))
                else:
                    self.queue.put_nowait(job)  # nothing of it went out: run it again

    def _lost(self, slot):
        slot.restarts += 1
        slot.state = "starting"
        if slot.proc.returncode is None:
            slot.proc.kill()

    async def _next_job(self, slot):
        """The next job not yet abandoned, or None when the process dies first."""
        died = asyncio.ensure_future(slot.proc.wait())
        try:
            while True:
                get = asyncio.ensure_future(self.queue.get())
                await asyncio.wait([get, died], return_when=asyncio.FIRST_COMPLETED)
                if not get.done():
                    get.cancel()
                    return None
                job = get.result()
                if died.done():
                    self.queue.put_nowait(job)
                    return None
                if not job.abandoned.is_set():
                    return job
        finally:
            died.cancel()

    async def _run(self, slot, job):
        proc = slot.proc
        proc.stdin.write((json.dumps(job.message, ensure_ascii=False) + "\n").encode("utf-8"))
        await proc.stdin.drain()
        stop = asyncio.ensure_future(job.abandoned.wait())
        read, grace_until = None, None
        try:
            while True:
                if read is None:
                    read = asyncio.ensure_future(proc.stdout.readline())
                if grace_until is None:
                    done, _ = await asyncio.wait([read, stop], return_when=asyncio.FIRST_COMPLETED)
                else:
                    done, _ = await asyncio.wait([read], timeout=max(0.0, grace_until - time.monotonic()))
                    if not done:
                        raise ConnectionError("the worker did not answer a cancel in time")
                if grace_until is None and stop.done():
                    grace_until = time.monotonic() + CANCEL_GRACE
                    proc.stdin.write(b'{"op":"cancel","id":%d}\n' % job.id)
                    await proc.stdin.drain()
                if not read.done():
                    continue
                line, read = read.result(), None
                if not line:
                    raise EOFError("the worker process ended")
                message = json.loads(line)
                if message.get("id") != job.id:
                    continue
                if "delta" in message:
                    if not job.abandoned.is_set() and job.on_delta is not None:
                        job.sent_any = True
                        job.on_delta(message["delta"])
                elif "result" in message:
                    job.settle(result=message["result"])
                    return
                elif "error" in message:
                    err = message["error"]
                    job.settle(error=JobFailed(err.get("kind", "internal"), err.get("message", "")))
                    return
        finally:
            stop.cancel()
            if read is not None:
                read.cancel()

    # ------------------------------------------------------------ use

    def submit(self, message, on_delta=None):
        """Queue a job message; Busy when the queue is full. on_delta(delta)
        gets a streamed call's deltas as they come."""
        if self.queue.qsize() >= self.max_queue:
            raise Busy()
        job = _Job(next(self.ids), message, on_delta)
        self.queue.put_nowait(job)
        return job

    async def result(self, job, timeout):
        """The worker's result for a submitted job; JobTimeout past the
        timeout (seconds from now), JobFailed or WorkerLost."""
        try:
            return await asyncio.wait_for(asyncio.shield(job.future), timeout)
        except asyncio.TimeoutError:
            job.abandoned.set()
            raise JobTimeout() from None
        except asyncio.CancelledError:
            job.abandoned.set()
            raise

    async def run(self, message, timeout):
        return await self.result(self.submit(message), timeout)

    def status(self):
        return [{"pid": s.proc.pid if s.proc is not None else None, "state": s.state,
                 "restarts": s.restarts, "jobs": s.jobs_done} for s in self.slots]

    def ready_count(self):
        return sum(1 for s in self.slots if s.state in ("idle", "busy"))
