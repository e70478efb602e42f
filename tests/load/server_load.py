#!/usr/bin/env python3
# A bounded load test of `tarvix serve` on the loopback interface: a fixed
# number of requests at a fixed concurrency, mixing valid requests (plain and
# streamed calls, embeddings, tool ranking) with malformed and oversized
# ones, while one worker process is killed part-way. Every valid request
# must get the answer it gets alone or a clean 503/504 the client may retry;
# every bad one its 400 or 413; the server must be healthy afterwards. Prints
# throughput, latency percentiles, outcomes by kind and the server's memory.
#
#   python3 tests/load/server_load.py                 # 2,000 requests, concurrency 16
#   python3 tests/load/server_load.py --requests 100  # the smoke run CI does
import argparse
import asyncio
import json
import os
import random
import signal
import sys
import time

import httpx
import psutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
from local_server import LocalServer  # noqa: E402

MODEL = "tarvix-demo"
KEY = "load-test-key"


def fn(name, description, **props):
    return {"type": "function", "function": {
        "name": name, "description": description,
        "parameters": {"type": "object", "properties": {k: {"type": v} for k, v in props.items()},
                       "required": list(props)[:1]}}}


TOOLS = [
    fn("get_weather", "Get the current weather conditions for a city", city="string"),
    fn("send_email", "Send an email to a recipient", to="string", subject="string"),
    fn("set_timer", "Start a countdown timer", minutes="integer"),
    fn("play_music", "Play a song or an artist", song="string"),
]
QUERIES = ["what is the weather in Paris", "send an email to bob about the meeting",
           "set a timer for 10 minutes", "play some jazz", "is it raining in Oslo"]

# kind: (share of the requests, what it sends)
MIX = [("chat", 0.55), ("chat_stream", 0.15), ("embed", 0.05), ("retrieve", 0.05),
       ("malformed", 0.10), ("oversized", 0.10)]
MALFORMED = [b'{"model": "tarvix-demo", "messages": [', b"[]", b'{"model": "tarvix-demo"}',
             json.dumps({"model": MODEL, "messages": "hi", "tools": TOOLS}).encode()]


def request_for(kind, rng, max_body):
    q = rng.choice(QUERIES)
    if kind in ("chat", "chat_stream"):
        body = {"model": MODEL, "messages": [{"role": "user", "content": q}], "tools": TOOLS}
        if kind == "chat_stream":
            body["stream"] = True
        return "/v1/chat/completions", json.dumps(body).encode(), q
    if kind == "embed":
        return "/v1/embeddings", json.dumps({"model": MODEL, "input": q}).encode(), q
    if kind == "retrieve":
        return "/v1/tools/retrieve", json.dumps({"query": q, "tools": TOOLS, "k": 2}).encode(), q
    if kind == "malformed":
        return "/v1/chat/completions", rng.choice(MALFORMED), None
    pad = "x" * (max_body + 1024)
    return "/v1/chat/completions", json.dumps({"model": MODEL, "messages": [
        {"role": "user", "content": pad}], "tools": TOOLS}).encode(), None


def answer_of(kind, status, text):
    """What a 200 answer says, in a form two runs can compare."""
    if kind == "chat":
        m = json.loads(text)["choices"][0]["message"]
        return [(c["function"]["name"], c["function"]["arguments"]) for c in m.get("tool_calls") or []]
    if kind == "chat_stream":
        name, args = None, ""
        for line in text.splitlines():
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            event = json.loads(line[6:])
            if "error" in event:
                return ("error", event["error"].get("code"))
            for c in event["choices"]:
                for tc in c["delta"].get("tool_calls") or []:
                    name = tc["function"].get("name") or name
                    args += tc["function"].get("arguments") or ""
        return [(name, args)] if name else []
    if kind == "embed":
        return [round(x, 6) for x in json.loads(text)["data"][0]["embedding"]]
    if kind == "retrieve":
        return [d["name"] for d in json.loads(text)["data"]]


def tree_rss(pid):
    """Resident bytes of the server: (front process, all worker processes)."""
    front = psutil.Process(pid)
    kids = front.children(recursive=True)
    return front.memory_info().rss, sum(k.memory_info().rss for k in kids if k.is_running())


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


async def load(url, n, concurrency, rng, max_body, references, kill_after, server):
    outcomes, latencies, killed = {}, [], []
    kinds = [k for k, _ in MIX]
    weights = [w for _, w in MIX]
    plan = [rng.choices(kinds, weights)[0] for _ in range(n)]
    done = 0
    headers = {"Authorization": "Bearer " + KEY, "Content-Type": "application/json"}
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    queue = asyncio.Queue()
    for k in plan:
        queue.put_nowait(k)

    async with httpx.AsyncClient(base_url=url, headers=headers, limits=limits,
                                 timeout=httpx.Timeout(60.0)) as client:
        async def one(kind):
            nonlocal done
            path, body, key = request_for(kind, rng, max_body)
            t = time.perf_counter()
            try:
                r = await client.post(path, content=body)
                status, text = r.status_code, r.text
            except httpx.HTTPError as e:
                status, text = None, type(e).__name__
            latencies.append(time.perf_counter() - t)
            if kind in ("malformed", "oversized"):
                want = 400 if kind == "malformed" else 413
                result = "refused as expected" if status == want else "unexpected %s" % status
            elif status == 200:
                got = answer_of(kind, status, text)
                if isinstance(got, tuple) and got[0] == "error":  # error event in a stream
                    result = "retryable error event (%s)" % got[1]
                else:
                    result = "answered correctly" if got == references[(kind, key)] else "WRONG answer"
            elif status in (503, 504):
                result = "retryable %d" % status
            else:
                result = "unexpected %s" % status
            outcomes.setdefault(kind, {}).setdefault(result, 0)
            outcomes[kind][result] += 1
            done += 1
            if kill_after is not None and done >= kill_after and not killed:
                pid = server.worker_pids()[0]
                os.kill(pid, signal.SIGKILL)
                killed.append((done, pid))

        async def runner():
            while not queue.empty():
                await one(queue.get_nowait())

        t0 = time.perf_counter()
        await asyncio.gather(*(runner() for _ in range(concurrency)))
        wall = time.perf_counter() - t0
    return outcomes, latencies, wall, killed


async def references_for(url, max_body):
    """Each valid request's answer when it runs alone."""
    rng = random.Random(0)
    refs = {}
    headers = {"Authorization": "Bearer " + KEY}
    async with httpx.AsyncClient(base_url=url, headers=headers, timeout=60) as client:
        for kind in ("chat", "chat_stream", "embed", "retrieve"):
            for q in QUERIES:
                while True:
                    path, body, key = request_for(kind, rng, max_body)
                    if key == q:
                        break
                r = await client.post(path, content=body)
                r.raise_for_status()
                refs[(kind, q)] = answer_of(kind, r.status_code, r.text)
    return refs


def run(requests=2000, concurrency=16, workers=2, kill=True, seed=1, max_body=64 << 10, out=print):
    """Runs the whole test; returns a report dict. ok is False when a valid
    request got a wrong answer or an unclean failure, a bad one was not
    refused as it should be, or the server was unhealthy afterwards."""
    with LocalServer("--max-body", max_body, workers=workers, api_key=KEY) as server:
        refs = asyncio.run(references_for(server.url, max_body))
        rss_before = tree_rss(server.proc.pid)
        outcomes, latencies, wall, killed = asyncio.run(load(
            server.url, requests, concurrency, random.Random(seed), max_body, refs,
            requests // 2 if kill else None, server))
        health = server.wait_healthy()
        # The same load once more, with no kill, shows whether memory grows.
        rss_mid = tree_rss(server.proc.pid)
        asyncio.run(load(server.url, requests // 4, concurrency, random.Random(seed + 1),
                         max_body, refs, None, server))
        rss_after = tree_rss(server.proc.pid)
        health = server.wait_healthy()
    bad = sum(c for kind in outcomes.values() for r, c in kind.items()
              if r.startswith("WRONG") or r.startswith("unexpected"))
    report = {
        "requests": requests, "concurrency": concurrency, "workers": workers,
        "seconds": wall, "throughput": requests / wall,
        "p50_ms": 1000 * percentile(latencies, 50), "p95_ms": 1000 * percentile(latencies, 95),
        "p99_ms": 1000 * percentile(latencies, 99), "outcomes": outcomes, "killed": killed,
        "health": health["status"], "restarts": sum(w["restarts"] for w in health["workers"]),
        "rss_before": rss_before, "rss_mid": rss_mid, "rss_after": rss_after,
    }
    report["ok"] = bad == 0 and health["status"] == "ok" and (not kill or len(killed) == 1)
    mb = lambda b: b / (1 << 20)  # noqa: E731
    out("%d requests, concurrency %d, %d workers, one worker killed after %s: %.1f s" % (
        requests, concurrency, workers, killed[0][0] if killed else "-", wall))
    out("throughput %.1f requests/s; latency p50 %.1f ms, p95 %.1f ms, p99 %.1f ms" % (
        report["throughput"], report["p50_ms"], report["p95_ms"], report["p99_ms"]))
    for kind in sorted(outcomes):
        out("  %-12s %s" % (kind, ", ".join("%s %d" % (r, c) for r, c in sorted(outcomes[kind].items()))))
    out("health afterwards: %s, worker restarts %d" % (report["health"], report["restarts"]))
    out("resident memory, front / workers (MiB): before %.1f / %.1f, after the run %.1f / %.1f, "
        "after %d more requests %.1f / %.1f" % (
            mb(rss_before[0]), mb(rss_before[1]), mb(rss_mid[0]), mb(rss_mid[1]),
            requests // 4, mb(rss_after[0]), mb(rss_after[1])))
    out("verdict: %s" % ("ok" if report["ok"] else "FAILED"))
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--concurrency", type=int, default=16)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--no-kill", action="store_true", help="do not kill a worker")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if not 1 <= a.requests <= 20000 or not 1 <= a.concurrency <= 64:
        ap.error("--requests must be 1..20000 and --concurrency 1..64")
    return 0 if run(a.requests, a.concurrency, a.workers, not a.no_kill, a.seed)["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
