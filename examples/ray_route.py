"""Route the demo model's evaluation requests on Ray: one engine per actor.

    pip install 'tarvix[ray]'
    python3 examples/ray_route.py [--actors 2]

Starts a Ray instance on this machine (or joins the one RAY_ADDRESS names),
maps every request to a tool call with tarvix.ray.map_calls and counts how
often the model picked the expected tool.
"""
import argparse
import json
import os

import ray

import tarvix
import tarvix.ray


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--actors", type=int, default=2)
    args = ap.parse_args()

    with open(os.path.join(tarvix.demo_dir(), "eval.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    requests = [{"query": r["query"], "tools": r["tools_json"], "expected": r["tool"]}
                for r in rows]

    if "RAY_ADDRESS" in os.environ:
        ray.init()  # joins that cluster
    else:
        ray.init(num_cpus=args.actors)
    calls = tarvix.ray.map_calls(ray.data.from_items(requests), actors=args.actors).take_all()

    calls.sort(key=lambda r: r["query"])
    for row in calls[:3]:
        print("%s\n  -> %s %s" % (row["query"], row["name"], row["arguments"]))
    # The evaluation set names tools in one spelling and the tool lists in
    # others (get_weather, get-weather, getWeather): compare them plainly.
    def plain(name):
        return (name or "").replace("_", "").replace("-", "").lower()
    right = sum(plain(r["name"]) == plain(r["expected"]) for r in calls)
    print("%d of %d requests routed to the expected tool" % (right, len(calls)))


if __name__ == "__main__":
    main()
