"""Batch evaluation of a JSONL file: one request per line, accuracy printed.

    python3 examples/evaluate_jsonl.py [FILE.jsonl] [--limit N]

Each line is an object with "query", "tools_json" (the tool list as JSON text)
and the expected call as JSON text under "target" (or "expected"). Defaults to
the demo model's held-out set (eval.jsonl beside the weights). All requests go
through one run_batch call. A call counts as exact when its JSON equals the
expected JSON; tool names are compared ignoring case, "_" and "-", since the
engine restores the caller's spelling of a name the model writes in snake case.
"""
import argparse
import json
import os
import sys
import time

import tarvix
import tarvix_rs


def name_key(name):
    return str(name).replace("_", "").replace("-", "").lower()


def parse_call(text):
    try:
        call = json.loads(text)
    except ValueError:
        return None
    return call if isinstance(call, dict) and "name" in call else None


def main():
    model = tarvix.demo_dir()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file", nargs="?", default=model and os.path.join(model, "eval.jsonl"))
    ap.add_argument("--model", default=model, help="model directory (default: the demo)")
    ap.add_argument("--limit", type=int, default=None, help="evaluate only the first N lines")
    args = ap.parse_args()
    if args.model is None or args.file is None:
        sys.exit("no model or file; see README.md")

    engine = tarvix_rs.TarvixEngine.load(os.path.join(args.model, "weights.safetensors"),
                                         os.path.join(args.model, "vocab.txt"))
    with open(args.file, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()][:args.limit]

    start = time.perf_counter()
    outputs = engine.run_batch([(r["query"], r["tools_json"]) for r in rows])
    elapsed = time.perf_counter() - start

    exact = names = valid = 0
    for row, out in zip(rows, outputs):
        got, want = parse_call(out), parse_call(row.get("target", row.get("expected", "")))
        if got is None:
            continue
        valid += 1
        if want is not None and name_key(got["name"]) == name_key(want["name"]):
            names += 1
            if got.get("arguments") == want.get("arguments"):
                exact += 1
    n = len(rows)
    print("%d requests in %.2f s (%.1f ms each)" % (n, elapsed, 1000 * elapsed / max(n, 1)))
    print("valid JSON calls: %5.1f%%" % (100 * valid / max(n, 1)))
    print("right tool:       %5.1f%%" % (100 * names / max(n, 1)))
    print("exact call:       %5.1f%%" % (100 * exact / max(n, 1)))


if __name__ == "__main__":
    main()
