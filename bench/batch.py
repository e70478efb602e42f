"""Throughput of Engine.call_batch: requests per second with 1, 2, ... worker
processes over the demo model's held-out rows (models/demo/eval.jsonl), and a
check that every process count gives the same results as one process.

    python3 bench/batch.py [--processes 1,2] [--requests N] [--model DIR]
"""
import argparse
import json
import os
import sys
import time

import tarvix


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--model", help="model directory (default: the demo model)")
    p.add_argument("--processes", default="1,2")
    p.add_argument("--requests", type=int, default=200)
    args = p.parse_args()
    engine = tarvix.Engine.load(args.model)
    model_dir = args.model or tarvix.demo_dir()
    with open(os.path.join(model_dir, "eval.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    requests = [(r["query"], r["tools_json"]) for r in rows]
    requests = (requests * (args.requests // len(requests) + 1))[:args.requests]
    print("%d requests (demo eval rows), load average before: %.2f"
          % (len(requests), os.getloadavg()[0]))
    reference = None
    for n in [int(x) for x in args.processes.split(",")]:
        start = time.perf_counter()
        calls = engine.call_batch(requests, processes=n, progress=False, guided=False)
        seconds = time.perf_counter() - start
        same = reference is None or calls == reference
        reference = reference or calls
        print("processes %d: %.1f requests/s (%.2f s, worker start-up included)%s"
              % (n, len(requests) / seconds, seconds, "" if same else "  RESULTS DIFFER"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
