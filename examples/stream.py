"""Streaming to a terminal: print each generated piece the moment it is decoded.

    python3 examples/stream.py ["set a timer for 10 minutes"]

run_stream calls the callback once per generated token, in order, with the token
id and its text piece (word starts carry a leading space); it returns the same
final text as run(). Exceptions raised in the callback are discarded.
"""
import json
import os
import sys
import time

import tarvix
import tarvix_rs

HERE = os.path.dirname(os.path.abspath(__file__))
model = tarvix.demo_dir()
if model is None:
    sys.exit("the demo model is not installed; see README.md")
engine = tarvix_rs.TarvixEngine.load(os.path.join(model, "weights.safetensors"),
                                     os.path.join(model, "vocab.txt"))
# Compact JSON: the engine recognises a tool's name only as "name":"..." with
# no space after the colon, which json.dumps gives with these separators.
with open(os.path.join(HERE, "tools.json"), encoding="utf-8") as f:
    tools_json = json.dumps(json.load(f), separators=(",", ":"))

query = sys.argv[1] if len(sys.argv) > 1 else "set a timer for 10 minutes"
count = 0
start = time.perf_counter()


def on_token(token_id, piece):
    global count
    count += 1
    sys.stdout.write(piece)
    sys.stdout.flush()


final = engine.run_stream(query, tools_json, on_token)
elapsed = time.perf_counter() - start
print()
print("final:", final)
print("%d tokens in %.3f s" % (count, elapsed))
