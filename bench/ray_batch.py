"""Requests per second of tarvix.ray with 1 and 2 actors, next to the local batch path.

    python3 bench/ray_batch.py [--rows 400] [--batch-size 32] [--rounds 3]

Runs the demo model's evaluation requests (cycled to --rows) five ways, each measured from
the first row in to the last row out, engines' start included, once on two batches' worth
of rows and once on all: the difference gives the steady rate (the cost of rows alone), the
rest is the path's start-up (processes or actors, loading the model). The paths take turns
for --rounds rounds and each keeps its best times:

- one engine in this process, request after request (the floor every path pays per row);
- Engine.call_batch on 1 and on 2 local processes;
- tarvix.ray.map_calls on a local Ray instance (ray.init(num_cpus=2), addressed on
  127.0.0.1) with a pool of 1 and of 2 actors; Ray's own start-up is timed apart.

It prints rows per second overall and steady, the start-up, the speed-up of 2 workers over
1 and the overhead per row of each path over the in-process floor, and checks that every
path gives the same rows. The machine's load average is printed before and after: other
work on the cores shows up in every figure.
"""
import argparse
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def requests(n):
    from tarvix import models
    path = os.path.join(models.demo_dir(), "eval.jsonl")
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    return [{"id": i, "query": rows[i % len(rows)]["query"],
             "tools": rows[i % len(rows)]["tools_json"]} for i in range(n)]


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=400)
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3, help="turns of every path; best kept (3)")
    args = ap.parse_args()

    import ray
    import tarvix
    import tarvix.ray
    from tarvix import batchfile

    reqs = requests(args.rows)
    pairs = [(r["query"], r["tools"]) for r in reqs]
    print("machine: %d CPUs, load average %s" % (os.cpu_count(), load_average()))
    print("rows: %d demo evaluation requests, Ray batches of %d" % (len(reqs), args.batch_size))

    engine = tarvix.Engine.load()
    small = args.batch_size * 2

    def serial(n):
        return [batchfile.result_row(engine.call(q, t, check=False)) for q, t in pairs[:n]]

    def local(workers):
        def run(n):
            return [batchfile.result_row(c) for c in
                    engine.call_batch(pairs[:n], processes=workers, progress=False)]
        return run

    def on_ray(actors):
        def run(n):
            ds = ray.data.from_items([dict(r) for r in reqs[:n]]).materialize()
            out = tarvix.ray.map_calls(ds, actors=actors, batch_size=args.batch_size).take_all()
            out.sort(key=lambda r: r["id"])
            return [{f: r[f] for f in batchfile.RESULT_FIELDS} for r in out]
        return run

    paths = [("in-process, 1 engine", serial), ("call_batch, 1 process", local(1)),
             ("call_batch, 2 processes", local(2))]
    init, _ = timed(lambda: ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
                                     _node_ip_address="127.0.0.1"))
    ray.data.DataContext.get_current().enable_progress_bars = False
    paths += [("Ray, 1 actor", on_ray(1)), ("Ray, 2 actors", on_ray(2))]

    # Each path runs `small` rows and then every row: the difference is the
    # cost of the extra rows alone (steady rate), the rest is its start-up.
    # The paths take turns, round after round, and each keeps its best time:
    # other work on the machine only ever adds time.
    best = {name: [float("inf"), float("inf")] for name, _ in paths}
    want = serial(len(reqs))
    same = True
    for _ in range(args.rounds):
        for name, run in paths:
            t_small, _ = timed(lambda: run(small))
            t_full, got = timed(lambda: run(len(reqs)))
            same = same and got == want
            best[name] = [min(best[name][0], t_small), min(best[name][1], t_full)]
    ray.shutdown()
    figures = {}
    for name, (t_small, t_full) in best.items():
        per_row = (t_full - t_small) / (len(reqs) - small)
        figures[name] = (t_full, per_row, max(0.0, t_small - small * per_row))

    floor = figures["in-process, 1 engine"][1]
    print()
    print("%-24s %8s %8s %12s %10s %16s" % ("path", "seconds", "rows/s", "steady rows/s",
                                           "start s", "overhead/row ms"))
    for name, (seconds, per_row, start) in figures.items():
        print("%-24s %8.2f %8.1f %12.1f %10.2f %16.2f"
              % (name, seconds, len(reqs) / seconds, 1 / per_row, start,
                 1000 * (per_row - floor)))
    print()
    print("steady speed-up of 2 over 1: call_batch %.2fx, Ray %.2fx"
          % (figures["call_batch, 1 process"][1] / figures["call_batch, 2 processes"][1],
             figures["Ray, 1 actor"][1] / figures["Ray, 2 actors"][1]))
    print("Ray start-up (ray.init, not in the figures above): %.2f s" % init)
    print("every path gives the same rows: %s" % ("yes" if same else "NO"))
    print("load average after: %s" % load_average())
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
