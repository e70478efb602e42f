"""Quickstart: load the shipped demo model and turn one request into a tool call.

    python3 examples/quickstart.py ["book a taxi to the airport"]

The tools are the caller's own JSON list (examples/tools.json, camelCase names);
the engine answers with compact JSON naming one of them.
"""
import json
import os
import sys

import tarvix
import tarvix_rs

HERE = os.path.dirname(os.path.abspath(__file__))

model = tarvix.demo_dir()  # the model installed with the package (or models/demo)
if model is None:
    sys.exit("the demo model is not installed; see README.md")
engine = tarvix_rs.TarvixEngine.load(os.path.join(model, "weights.safetensors"),
                                     os.path.join(model, "vocab.txt"))

# Compact JSON: the engine recognises a tool's name only as "name":"..." with
# no space after the colon, which json.dumps gives with these separators.
with open(os.path.join(HERE, "tools.json"), encoding="utf-8") as f:
    tools_json = json.dumps(json.load(f), separators=(",", ":"))

query = sys.argv[1] if len(sys.argv) > 1 else "what's the weather in Paris in celsius"
call = engine.run(query, tools_json)
print(query)
print("->", call)

# The result is JSON text; a caller would now dispatch on it.
try:
    parsed = json.loads(call)
    print("tool:", parsed["name"], " arguments:", parsed.get("arguments"))
except (ValueError, KeyError, TypeError):
    print("(not a complete call)")
