"""Retrieval, then a call, over a tool catalogue too large for one prompt.

    python3 examples/retrieve_then_run.py ["remind me to call mum tomorrow at 9"]

The demo model's catalogue (tools.json beside the weights) holds dozens of tools;
their JSON would overflow the encoder's prompt. The contrastive head ranks the
tool descriptions against the query, and only the best few go to run().
"""
import json
import os
import sys

import tarvix
import tarvix_rs

TOP_K = 5

model = tarvix.demo_dir()
if model is None:
    sys.exit("the demo model is not installed; see README.md")
engine = tarvix_rs.TarvixEngine.load(os.path.join(model, "weights.safetensors"),
                                     os.path.join(model, "vocab.txt"))
if engine.contrastive_dim() == 0:
    sys.exit("these weights have no contrastive head, so they cannot rank tools")

with open(os.path.join(model, "tools.json"), encoding="utf-8") as f:
    catalogue = json.load(f)
descriptions = [tool["description"] for tool in catalogue]

query = sys.argv[1] if len(sys.argv) > 1 else "remind me to call mum tomorrow at 9"
ranked = engine.retrieve_tools(query, descriptions, TOP_K)  # [(index, cosine score)], best first
print("%d tools in the catalogue; best %d for %r:" % (len(catalogue), TOP_K, query))
for index, score in ranked:
    print("  %.3f  %-22s %s" % (score, catalogue[index]["name"], descriptions[index]))

shortlist = [catalogue[index] for index, _ in ranked]
print("->", engine.run(query, json.dumps(shortlist, separators=(",", ":"))))
