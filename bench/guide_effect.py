"""The schema guide's effect on the shipped model, on the hand-written sets.

    python3 bench/guide_effect.py [model_dir] [--limit N]

For training/eval/unseen_tools.jsonl (the row's own tool list) and
training/eval/catalogue.jsonl (the command line's path: a retrieval shortlist
of 3 from the catalogue, then the call), without the guide, with it, and with
it copying string values from the request: how many
calls complete, are valid JSON, fit their tool's schema (a listed name, known
keys only, jsonschema on the arguments), name the right tool, and equal the
expected call; and, as "picked", with the guide copying strings when retrieval
chooses the tool (the list's best-ranked tool alone is passed to the model).
Rows whose expected answer is no call are left out.
"""
import argparse
import json
import os
import sys

import jsonschema

import tarvix._native as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def fits(call, tools):
    """Whether a parsed call names a listed tool and its arguments fit that
    tool's schema with no keys the schema lacks."""
    if not isinstance(call, dict) or list(call) != ["name", "arguments"]:
        return False
    tool = next((t for t in tools if t["name"] == call["name"]), None)
    if tool is None or not isinstance(call["arguments"], dict):
        return False
    params = tool.get("parameters", {})
    if set(call["arguments"]) - set(params.get("properties", {})):
        return False
    try:
        jsonschema.validate(call["arguments"], params)
    except jsonschema.ValidationError:
        return False
    return True


MODES = {"plain": {}, "guided": {"guided": True}, "copied": {"guided": True, "copy_strings": True},
         "picked": {"guided": True, "copy_strings": True}}


def measure(engine, rows, mode):
    n = complete = valid = schema = tool = exact = complete_valid = 0
    for query, tools, expected in rows:
        if mode == "picked":  # retrieval chooses the tool, the model writes its arguments
            best = engine.rank_tools(query, [t.get("description") or t["name"] for t in tools], 1)
            tools = [tools[best[0][0]]]
        text, _, done, _ = engine.generate(query, compact(tools), **MODES[mode])
        n += 1
        complete += done
        try:
            call = json.loads(text)
            valid += 1
            complete_valid += done
        except ValueError:
            continue
        if fits(call, tools):
            schema += 1
        if isinstance(call, dict) and call.get("name") == expected["name"]:
            tool += 1
            exact += call == expected
    return {"rows": n, "complete": complete, "valid_json": valid, "schema_valid": schema,
            "right_tool": tool, "exact": exact, "valid_json_of_complete": complete_valid}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("model_dir", nargs="?", default=os.path.join(ROOT, "models", "demo"))
    parser.add_argument("--limit", type=int, default=None)
    args = parser.parse_args()
    engine = native.Engine.load(os.path.join(args.model_dir, "weights.safetensors"),
                                os.path.join(args.model_dir, "vocab.txt"))
    with open(os.path.join(args.model_dir, "tools.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    descriptions = [t.get("description", "") for t in catalogue]

    def rows_of(name, shortlist):
        with open(os.path.join(ROOT, "training", "eval", name), encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        out = []
        for r in rows[:args.limit]:
            if r["expected"] is None:
                continue
            if shortlist:
                tools = [catalogue[i] for i, _ in engine.rank_tools(r["query"], descriptions, 3)]
            else:
                tools = r["tools"]
            out.append((r["query"], tools, r["expected"]))
        return out

    figures = {}
    for name, shortlist in (("unseen_tools.jsonl", False), ("catalogue.jsonl", True)):
        rows = rows_of(name, shortlist)
        for mode in MODES:
            f = measure(engine, rows, mode)
            figures["%s %s" % (name, mode)] = f
            print("%-20s %-8s rows %3d  complete %3d  valid JSON %3d  schema-valid %3d  right tool %3d"
                  "  exact %3d" % (name, mode, f["rows"], f["complete"],
                                   f["valid_json"], f["schema_valid"], f["right_tool"], f["exact"]))
            sys.stdout.flush()
    return figures


if __name__ == "__main__":
    main()
