"""Measure the demo model: exact match and tool-name accuracy of the engine's calls on the
held-out set, retrieval top-3 against the whole catalogue, and (optionally) the same
requests through the PyTorch reference with a port of the engine's constraint.

    python3 training/evaluate.py models/demo [--limit 400] [--reference 100] [--composed]
"""
import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import composed  # noqa: E402
import data  # noqa: E402
import reference as R  # noqa: E402
import vocab as V  # noqa: E402
from constraint import Constraint, parse_tool_params  # noqa: E402


def load_eval(model_dir, limit=None):
    with open(os.path.join(model_dir, "eval.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    return rows[:limit] if limit else rows


def load_catalogue(model_dir):
    with open(os.path.join(model_dir, "tools.json"), encoding="utf-8") as f:
        return json.load(f)


def call_name(text):
    try:
        return json.loads(text).get("name")
    except (ValueError, AttributeError):
        return None


def expected_text(target, tools_json):
    """The target as the engine prints it: the snake name turned back into the caller's name."""
    snake = json.loads(target)["name"]
    return data.replace_name_values(target, [(snake, caller_name(snake, tools_json))])


def same_call(got, target, tools_json):
    """Exact match of the whole call text."""
    return got == expected_text(target, tools_json)


def caller_name(snake, tools_json):
    for tool in json.loads(tools_json):
        if data.to_snake_case(tool["name"]) == snake:
            return tool["name"]
    return snake


def engine_figures(engine, rows, catalogue):
    outputs = engine.run_batch([(r["query"], r["tools_json"]) for r in rows])
    exact = sum(same_call(o, r["target"], r["tools_json"]) for o, r in zip(outputs, rows))
    names = sum(call_name(o) == caller_name(r["tool"], r["tools_json"]) for o, r in zip(outputs, rows))
    descriptions = [t["description"] for t in catalogue]
    snake = [t["name"] for t in catalogue]
    top3 = 0
    for r in rows:
        ranked = engine.retrieve_tools(r["query"], descriptions, 3)
        top3 += snake.index(r["tool"]) in [i for i, _ in ranked]
    n = len(rows)
    return dict(n=n, exact=exact / n, tool_name=names / n, retrieval_top3=top3 / n, outputs=outputs)


def reference_run(model, tok, query, tools_json):
    """The engine's request pipeline on the reference model: prompt, constrained greedy
    decode (incremental constraint), output text. Returns (ids, top-2 gaps, text)."""
    cfg = model.cfg
    tools = parse_tool_params(tools_json)
    q = tok.encode(query)
    t = tok.encode(data.prompt_tool_text(tools_json))
    nq = min(max(cfg.max_enc_len - 2, 0), len(q))
    nt = min(max(cfg.max_enc_len - (nq + 1), 0), len(t))
    prompt = q[:nq] + [5] + t[:nt]
    pieces = [tok.token_piece(i) for i in range(len(tok))]
    con = Constraint(tools, pieces)

    def bias(ids):
        if ids:
            con.advance_token(ids[-1])
        return con.bias(cfg.vocab_size)

    ids, gaps = model.greedy(prompt, bias, cfg.max_dec_len)
    text = tok.decode(ids)
    lead = tok.token_piece(4) if len(tok) >= 5 else ""
    if lead and text.startswith(lead):
        text = text[len(lead):]
    pairs = [(data.to_snake_case(x["name"]), x["name"]) for x in json.loads(tools_json)]
    pairs = [(a, b) for a, b in pairs if a != b]
    return ids, gaps, data.replace_name_values(text, pairs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model_dir")
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--reference", type=int, default=0, help="also run this many requests through the reference")
    ap.add_argument("--composed", action="store_true",
                    help="measure the hand-written composed requests instead of the held-out set")
    args = ap.parse_args()
    import tarvix_rs
    w, v = os.path.join(args.model_dir, "weights.safetensors"), os.path.join(args.model_dir, "vocab.txt")
    engine = tarvix_rs.TarvixEngine.load(w, v)
    rows = composed.rows() if args.composed else load_eval(args.model_dir, args.limit)
    figs = engine_figures(engine, rows, load_catalogue(args.model_dir))
    outputs = figs.pop("outputs")
    print(json.dumps(figs))
    for o, r in zip(outputs, rows):
        if not same_call(o, r["target"], r["tools_json"]):
            print("MISS", r["query"], "|", o, "| want", r["target"])
    if args.reference:
        torch.set_num_threads(1)
        model, tok = R.load(w), V.Tokenizer.load(v)
        agree = 0
        for r in rows[:args.reference]:
            got = []
            engine.run_stream(r["query"], r["tools_json"], lambda i, p: got.append(i))
            ids, gaps, _ = reference_run(model, tok, r["query"], r["tools_json"])
            agree += ids == got
        print("reference agreement %d/%d" % (agree, args.reference))


if __name__ == "__main__":
    main()
