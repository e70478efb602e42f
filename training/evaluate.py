"""Measure the demo model through the engine.

    python3 training/evaluate.py models/demo [--limit 400] [--reference 100] [--composed]
    python3 training/evaluate.py models/demo --sets [--json figures.json]

Without --sets: exact match and tool-name accuracy on the catalogue's held-out set,
retrieval top-3 against the whole catalogue, and (optionally) the same requests through
the PyTorch reference with the engine's constraint.

With --sets, the figures of the real job, per set (exact call, right tool, valid JSON and
the misses by kind):
- open: generated requests over the held-out half of the tool universe (universe.py);
- unseen: training/eval/unseen_tools.jsonl, hand-written requests for tools training never saw;
- catalogue: training/eval/catalogue.jsonl, run the command line's way: a retrieval
  shortlist of 3 from models/demo/tools.json, then the call;
- no_call: training/eval/no_call.jsonl and the unseen set, each list ending with the no-call
  tool: precision and recall of "no call";
- retrieval: top-3 among 50 held-out universe tools, and among 50 hand-written unseen tools.
"""
import argparse
import json
import os
import random
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import composed  # noqa: E402
import data  # noqa: E402
import user_requests as Q  # noqa: E402
import reference as R  # noqa: E402
import vocab as V  # noqa: E402
from constraint import Constraint  # noqa: E402
from tarvix import _native  # noqa: E402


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
    return _native.replace_name_values(target, [(snake, caller_name(snake, tools_json))])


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
    prompt = tok.native.prompt(query, tools_json, cfg.max_enc_len)
    con = Constraint(tok, tools_json)

    def bias(ids):
        if ids:
            con.advance_token(ids[-1])
        return con.bias(cfg.vocab_size)

    ids, gaps = model.greedy(prompt, bias, cfg.max_dec_len)
    return ids, gaps, tok.native.call_text(ids, tools_json)


EVAL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "eval")


def load_set(name, limit=None):
    """Rows of a hand-written set (training/eval/NAME.jsonl), or [] when it is not there."""
    path = os.path.join(EVAL_DIR, name + ".jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    return rows[:limit] if limit else rows


def compact(tools):
    return json.dumps(tools, separators=(",", ":"), ensure_ascii=False)


def parse_call(text):
    """The call as a dict with a string name and an arguments object, or None."""
    try:
        call = json.loads(text)
    except ValueError:
        return None
    if not isinstance(call, dict) or not isinstance(call.get("name"), str) or not isinstance(call.get("arguments"), dict):
        return None
    return call


def miss_kind(call, expected):
    """What went wrong in one call: None when it is exactly right."""
    if call is None:
        return "invalid JSON"
    if expected is None:
        return None if call["name"] == Q.NO_CALL_NAME else "call instead of no call"
    if call["name"] == Q.NO_CALL_NAME:
        return "no call instead of a call"
    if call["name"] != expected["name"]:
        return "wrong tool"
    got, want = call["arguments"], expected["arguments"]
    if got == want:
        return None
    if set(got) - set(want):
        return "extra argument"
    if set(want) - set(got):
        return "missing argument"
    return "wrong value"


def score(outputs, rows):
    """Exact call, right tool and valid JSON over rows with "expected" (None: no call),
    and the misses by kind of request and kind of miss."""
    n = len(rows)
    exact = tool = valid = 0
    by_kind, by_miss, misses = {}, {}, []
    for out, r in zip(outputs, rows):
        call = parse_call(out)
        want = r["expected"]
        miss = miss_kind(call, want)
        valid += call is not None
        exact += miss is None
        tool += call is not None and call["name"] == (want["name"] if want else Q.NO_CALL_NAME)
        k = by_kind.setdefault(r.get("kind", "-"), [0, 0])
        k[0] += miss is None
        k[1] += 1
        if miss:
            by_miss[miss] = by_miss.get(miss, 0) + 1
            misses.append(dict(query=r["query"], got=out, want=want, kind=r.get("kind"), miss=miss))
    return dict(n=n, exact=exact / max(n, 1), right_tool=tool / max(n, 1), valid_json=valid / max(n, 1),
                by_kind={k: round(a / b, 4) for k, (a, b) in sorted(by_kind.items())},
                n_by_kind={k: b for k, (a, b) in sorted(by_kind.items())}, misses_by_kind=by_miss), misses


def open_rows(n=400, seed=4321):
    """Generated held-out requests over the held-out half of the universe."""
    gen = Q.Generator("eval", mask_share=0.0, no_call_share=0.0)
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        e = gen.example(rng)
        rows.append(dict(query=e["query"], tools=json.loads(e["tools_json"]), kind=e["kind"],
                         expected=caller_call(e["target"], e["tools_json"])))
    return rows


def caller_call(target, tools_json):
    call = json.loads(target)
    call["name"] = caller_name(call["name"], tools_json)
    return call


def run_rows(engine, rows, none_tool=False):
    pairs = [(r["query"], compact(r["tools"] + ([Q.NO_CALL_TOOL] if none_tool else []))) for r in rows]
    return engine.run_batch(pairs)


def catalogue_outputs(engine, rows, catalogue, k=3):
    """The command line's path: shortlist k tools by retrieval, then run on them in rank order."""
    descriptions = [t.get("description") or t["name"] for t in catalogue]
    outs = []
    for r in rows:
        picked = engine.retrieve_tools(r["query"], descriptions, k)
        outs.append(engine.run(r["query"], compact([catalogue[i] for i, _ in picked])))
    return outs


def retrieval_top3(engine, tools, rows):
    """Share of rows whose tool (by name) is among the top 3 of the given tools' descriptions."""
    names = [t["name"] for t in tools]
    descriptions = [t["description"] for t in tools]
    hits = 0
    for r in rows:
        ranked = engine.retrieve_tools(r["query"], descriptions, 3)
        hits += names.index(r["expected"]["name"]) in [i for i, _ in ranked]
    return hits / max(len(rows), 1)


def open_retrieval_rows(n_tools=50, seed=99):
    """50 held-out universe tools (distinct concepts first) and one request for each."""
    gen = Q.Generator("eval", mask_share=0.0, no_call_share=0.0)
    rng = random.Random(seed)
    concepts = list(gen.concepts)
    rng.shuffle(concepts)
    tools, rows, seen = [], [], set()
    while len(tools) < n_tools:
        obj, action = concepts[len(tools) % len(concepts)]
        tool = Q.U.make_tool(rng, obj, action, "eval")
        if tool.name in seen:
            continue
        seen.add(tool.name)
        body, args, _ = Q.render(rng, tool, gen.pools)
        tools.append(tool.schema)
        rows.append(dict(query=Q.wrap(rng, body, "eval"), expected={"name": tool.name, "arguments": args}))
    return tools, rows


def unseen_retrieval(rows, n_tools=50):
    tools, seen = [], set()
    for r in rows:
        for t in r["tools"]:
            if t["name"] not in seen and len(tools) < n_tools:
                seen.add(t["name"])
                tools.append(t)
    names = {t["name"] for t in tools}
    return tools, [r for r in rows if r["expected"] and r["expected"]["name"] in names]


def set_figures(engine, model_dir, limit=None):
    """Every figure of the real job; returns (figures, misses by set)."""
    figs, misses = {}, {}
    sets = {"open": open_rows(limit or 400), "unseen": load_set("unseen_tools", limit)}
    for name, rows in sets.items():
        if rows:
            figs[name], misses[name] = score(run_rows(engine, rows), rows)
    cat_rows = load_set("catalogue", limit)
    if cat_rows:
        outs = catalogue_outputs(engine, cat_rows, load_catalogue(model_dir))
        figs["catalogue"], misses["catalogue"] = score(outs, cat_rows)
    none_rows = load_set("no_call", limit)
    if none_rows:
        rows = none_rows + sets["unseen"]
        outs = run_rows(engine, rows, none_tool=True)
        figs["no_call"], misses["no_call"] = score(outs, rows)
        said_none = [parse_call(o) is not None and parse_call(o)["name"] == Q.NO_CALL_NAME for o in outs]
        truly_none = [r["expected"] is None for r in rows]
        tp = sum(a and b for a, b in zip(said_none, truly_none))
        figs["no_call"].update(precision=tp / max(sum(said_none), 1), recall=tp / max(sum(truly_none), 1),
                               said_none=sum(said_none), truly_none=sum(truly_none))
    tools, rows = open_retrieval_rows()
    figs["retrieval_open_top3"] = retrieval_top3(engine, tools, rows)
    if sets["unseen"]:
        tools, rows = unseen_retrieval(sets["unseen"])
        figs["retrieval_unseen_top3"] = retrieval_top3(engine, tools, rows)
    return figs, misses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model_dir")
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--reference", type=int, default=0, help="also run this many requests through the reference")
    ap.add_argument("--composed", action="store_true",
                    help="measure the hand-written composed requests instead of the held-out set")
    ap.add_argument("--sets", action="store_true", help="the figures of the open universe and hand-written sets")
    ap.add_argument("--json", default=None, help="with --sets: write the figures and misses to this file")
    ap.add_argument("--show-misses", type=int, default=10, help="with --sets: misses printed per set")
    args = ap.parse_args()
    import tarvix_rs
    w, v = os.path.join(args.model_dir, "weights.safetensors"), os.path.join(args.model_dir, "vocab.txt")
    engine = tarvix_rs.TarvixEngine.load(w, v)
    if args.sets:
        figs, misses = set_figures(engine, args.model_dir, args.limit)
        print(json.dumps(figs, indent=1))
        for name, rows in misses.items():
            for m in rows[:args.show_misses]:
                print("MISS %s [%s/%s] %s | %s | want %s" % (name, m["kind"], m["miss"], m["query"], m["got"],
                                                              json.dumps(m["want"], ensure_ascii=False)))
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(dict(figures=figs, misses=misses), f, indent=1, ensure_ascii=False)
        return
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
