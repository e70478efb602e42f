"""The shipped demo model, measured through the engine: tool-call accuracy on the held-out
set, tool retrieval against the whole catalogue, caller names restored, streaming, and the
shape of what models/demo/ ships (size, vocabulary ids, model card).
"""
import json
import os
import sys

import pytest

tarvix_rs = pytest.importorskip("tarvix_rs")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "training"))
import evaluate  # noqa: E402
from tarvix import _native  # noqa: E402

DEMO = os.path.join(ROOT, "models", "demo")
WEIGHTS, VOCAB = os.path.join(DEMO, "weights.safetensors"), os.path.join(DEMO, "vocab.txt")
pytestmark = pytest.mark.skipif(not os.path.exists(WEIGHTS), reason="demo model not trained yet")
N_EVAL = None  # the whole held-out set (400 requests, about 15 seconds)


@pytest.fixture(scope="module")
def engine():
    return tarvix_rs.TarvixEngine.load(WEIGHTS, VOCAB)


@pytest.fixture(scope="module")
def figures(engine):
    rows = evaluate.load_eval(DEMO, N_EVAL)
    figs = evaluate.engine_figures(engine, rows, evaluate.load_catalogue(DEMO))
    print("\ndemo model on %d held-out requests: exact %.4f, tool name %.4f, retrieval top-3 %.4f"
          % (figs["n"], figs["exact"], figs["tool_name"], figs["retrieval_top3"]))
    return figs


# The shipped model misses the exact-match target: 0.755 on these 400 requests
# (models/demo/README.md). The threshold stays the target; the mark is strict, so an
# unexpected pass fails and forces its removal.
@pytest.mark.xfail(strict=True, reason="shipped demo model: exact match 0.755 on 400 requests")
def test_exact_match_of_whole_call(figures):
    assert figures["exact"] >= 0.95


# A little under what the shipped model measures (0.9875), as the floors below.
def test_tool_name_accuracy(figures):
    assert figures["tool_name"] >= 0.98


def test_retrieval_top3_against_full_catalogue(figures):
    assert figures["retrieval_top3"] >= 0.95


# The real job, on a slice of each set that evaluate.py --sets measures in full: generated
# requests over the held-out half of the tool universe, hand-written requests for unseen
# tools, for the catalogue (retrieval shortlist of 3, then the call) and for no listed tool
# (lists ending with the no-call tool, mixed with the unseen set). Floors sit a little
# under what the shipped model measures on these slices (models/demo/README.md).
SLICE = 60
SET_FLOORS = {
    "open": {"right_tool": 0.2, "valid_json": 0.55},
    "unseen": {"right_tool": 0.2, "valid_json": 0.75},
    "catalogue": {"exact": 0.3, "right_tool": 0.65, "valid_json": 0.95},
    "no_call": {"right_tool": 0.25, "valid_json": 0.85},
}


@pytest.fixture(scope="module")
def slice_figures(engine):
    figs, _ = evaluate.set_figures(engine, DEMO, SLICE)
    print("\ndemo model on slices of %d: %s" % (SLICE, json.dumps(
        {k: {f: round(v[f], 3) for f in ("exact", "right_tool", "valid_json")} for k, v in figs.items()
         if isinstance(v, dict)})))
    return figs


@pytest.mark.parametrize("name", sorted(SET_FLOORS))
def test_figures_on_a_slice_of_each_set(slice_figures, name):
    if name not in slice_figures:
        pytest.skip("training/eval has no %s set" % name)
    got = {fig: slice_figures[name][fig] for fig in SET_FLOORS[name]}
    assert all(got[fig] >= floor for fig, floor in SET_FLOORS[name].items()), got


def test_shipped_files():
    assert os.path.getsize(WEIGHTS) <= 10 * 1024 * 1024
    with open(VOCAB, encoding="utf-8") as f:
        first = [line.split("\t")[0] for line in f.read().split("\n")[:6]]
    assert first == ["<pad>", "</s>", "<s>", "<unk>", "<call>", "<sep>"]
    for name in ("eval.jsonl", "tools.json", "README.md"):
        assert os.path.exists(os.path.join(DEMO, name)), name
    assert len(evaluate.load_catalogue(DEMO)) >= 40


def timer_tools(style_name, required):
    tools = [{"name": style_name, "description": "Start a countdown timer",
              "parameters": {"type": "object", "properties": {"minutes": {"type": "integer"},
                                                              "label": {"type": "string"}}}},
             {"name": "getWeather", "description": "Get the current weather conditions for a city",
              "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}]
    if required:
        tools[0]["parameters"]["required"] = ["minutes"]
        tools[1]["parameters"]["required"] = ["city"]
    return json.dumps(tools, separators=(",", ":"))


# Callers may leave "required" out of their tool lists; the call must not change.
@pytest.mark.parametrize("required", [True, False])
@pytest.mark.parametrize("style_name", ["setTimer", "SetTimer", "set-timer", "set_timer"])
def test_caller_tool_names_come_back(engine, style_name, required):
    out = engine.run("set a timer for 12 minutes", timer_tools(style_name, required))
    assert out == '{"name":"%s","arguments":{"minutes":12}}' % style_name


def test_stream_pieces_spell_the_output(engine):
    row = evaluate.load_eval(DEMO, 1)[0]
    pieces = []
    out = engine.run_stream(row["query"], row["tools_json"], lambda i, p: pieces.append((i, p)))
    assert pieces and all(i != 1 for i, _ in pieces)
    assert "".join(p for _, p in pieces).lstrip() == _native.replace_name_values(
        out, [(json.loads(out)["name"], json.loads(row["target"])["name"])])
