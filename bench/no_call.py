"""How well Engine.call(allow_none=True) answers "no tool fits".

Runs the hand-written evaluation sets: training/eval/no_call.jsonl (requests no
listed tool serves: None is right) and training/eval/unseen_tools.jsonl
(requests one tool serves). Prints, for each retrieval floor tried, the
precision and recall of the None answers, and how many served requests keep
their expected call, with the model's own reserved choice (the no_call tool)
on its own and together with the floor.

    python3 bench/no_call.py [--model DIR] [--floors 0.2,0.3,...] [--unguided]
"""
import argparse
import json
import os
import sys

import tarvix

HERE = os.path.dirname(os.path.abspath(__file__))
EVAL = os.path.join(HERE, os.pardir, "training", "eval")


def rows(name):
    with open(os.path.join(EVAL, name), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--model", help="model directory (default: the demo model)")
    p.add_argument("--floors", default="0,0.2,0.25,0.3,0.35,0.4,0.45,0.5")
    p.add_argument("--unguided", action="store_true")
    args = p.parse_args()
    engine = tarvix.Engine.load(args.model)
    data = [(r, True) for r in rows("no_call.jsonl")] + \
           [(r, False) for r in rows("unseen_tools.jsonl") if r["expected"] is not None]
    best, picks, right = [], [], []
    for row, none_wanted in data:
        ranked = engine.retrieve(row["query"], row["tools"], 1)
        best.append(ranked[0].score)
        engine.none_threshold = -2.0  # the model's own choice only
        call = engine.call(row["query"], row["tools"], allow_none=True, check=False,
                           guided=not args.unguided)
        picks.append(call is None)
        want = row["expected"]
        right.append(call is not None and want is not None and call.name == want["name"]
                     and call.arguments == want["arguments"])
    n_none = sum(w for _, w in data)
    print("requests: %d that no tool serves, %d that one tool serves"
          % (n_none, len(data) - n_none))
    print("%-26s %9s %6s %10s %12s" % ("rule", "precision", "recall", "served->None",
                                        "exact calls"))

    def report(label, said_none):
        tp = sum(s and w for s, (_, w) in zip(said_none, data))
        fp = sum(s and not w for s, (_, w) in zip(said_none, data))
        precision = tp / (tp + fp) if tp + fp else float("nan")
        exact = sum(r and not s for r, s in zip(right, said_none))
        print("%-26s %9.2f %6.2f %10d %12d" % (label, precision, tp / n_none, fp, exact))

    report("model's no_call only", picks)
    for floor in [float(x) for x in args.floors.split(",")]:
        report("floor %.2f" % floor, [b < floor for b in best])
        report("floor %.2f + no_call" % floor, [b < floor or pk for b, pk in zip(best, picks)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
