"""Training data and vocabulary: values split into the same pieces in the query and in the
call (so the model can copy them), vocabulary pieces never mixing word and JSON characters,
and fresh training examples that keep the held-out values out.
"""
import json
import os
import random
import re
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "training"))
import composed  # noqa: E402
import data  # noqa: E402
import vocab as V  # noqa: E402

DEMO = os.path.join(ROOT, "models", "demo")
VOCAB = os.path.join(DEMO, "vocab.txt")


@pytest.mark.parametrize("text, expected", [
    ("get_weather", ["get", "_", "weather"]),
    ('{"name":"x","arguments":{}}', ['{"', "name", '":"', "x", '","', "arguments", '":{}}']),
    ("New York", ["New", "York"]),                  # white space only separates
    ("12:30pm.", ["12", ":", "30pm", "."]),          # ":" is structural, "." stands alone
    ("Zürich 漢字", ["Zürich", "漢字"]),             # letters of any script are word characters
    ("", []),
])
def test_runs_split_text_by_mergeable_class(text, expected):
    assert V.runs(text) == expected


def pieces_mix_classes(tok):
    mixed = []
    for piece in tok.id_to_token[len(V.RESERVED):]:
        if piece.startswith("<0x") or len(piece) == 1:
            continue
        classes = {V.char_class(ch) for ch in piece}
        if len(classes) != 1 or None in classes:
            mixed.append(piece)
    return mixed


def test_trained_vocabulary_keeps_classes_apart(tmp_path):
    pytest.importorskip("sentencepiece")
    rng = random.Random(3)
    lines = []
    for _ in range(300):
        e = data.make_train_example(rng)
        lines += [e["query"], e["target"], data.prompt_tool_text(e["tools_json"])]
    tok = V.train_vocab(lines, 400, str(tmp_path / "vocab.txt"))
    assert len(tok) == 400
    assert tok.id_to_token[:len(V.RESERVED) + 1] == V.RESERVED + [V.MARKER]
    assert pieces_mix_classes(tok) == []
    assert not any(V.MARKER in p for p in tok.id_to_token[len(V.RESERVED) + 1:])
    # So merging run by run (with a cache of runs, as training does) gives the same ids.
    cache = {}
    for text in lines[:300] + ["Zürich 漢字 🙂 a  b", "", " x\t\ny ", '{"a":"b c"}']:
        assert tok.encode_runs(text, cache) == tok.encode(text), text


def contains(needle, haystack):
    n = len(needle)
    return any(haystack[i:i + n] == needle for i in range(len(haystack) - n + 1))


def test_shipped_vocabulary_spells_query_values_the_same_way_in_the_call():
    if not os.path.exists(VOCAB):
        pytest.skip("demo vocabulary not trained yet")
    tok = V.Tokenizer.load(VOCAB)
    assert pieces_mix_classes(tok) == []
    rng = random.Random(5)
    examples = [data.make_train_example(rng) for _ in range(200)]
    examples += [data.make_example(rng, i % len(data.TOOLS), "eval") for i in range(200)]
    checked = 0
    for e in examples:
        query = tok.encode(e["query"])
        call = tok.encode(e["target"])
        for value in json.loads(e["target"])["arguments"].values():
            text = str(value)
            if isinstance(value, bool) or text not in e["query"]:
                continue  # normalised values (enums, booleans) are not copies
            ids = tok.encode(text)[1:]  # without the leading marker
            assert contains(ids, query), (text, e["query"])
            assert contains(ids, call), (text, e["target"])
            checked += 1
    assert checked > 300


def test_every_name_style_comes_back_to_the_snake_name():
    # Targets hold the snake name; the engine finds it from whatever style the list uses.
    for tool in data.TOOLS:
        for style in data.NAME_STYLES:
            assert data.to_snake_case(data.styled_name(tool["name"], style)) == tool["name"], style


def test_fresh_training_examples_never_use_held_out_values():
    held = {v for kind, (_, h) in data.SLOT_SPLIT.items() for v in h}
    train = {v for kind, (t, _) in data.SLOT_SPLIT.items() for v in t}
    held -= train  # a value listed under two kinds may sit on both sides
    rng = random.Random(11)
    for _ in range(2000):
        e = data.make_train_example(rng)
        values = {str(v) for v in json.loads(e["target"])["arguments"].values()}
        assert not values & held, (e["query"], values & held)


def test_training_stream_is_seeded():
    def stream(seed):
        rng = random.Random(seed)
        return [data.make_train_example(rng) for _ in range(20)]
    assert stream(7) == stream(7)
    assert stream(7) != stream(8)


def test_training_wrappers_never_contain_held_out_ones():
    # A training wrapper may start like a held-out one, but never holds one whole.
    def words(text):
        return " %s " % " ".join(re.findall(r"[\w']+", text.lower()))
    for train_list, eval_list in ((data.TRAIN_PREFIXES, data.EVAL_PREFIXES),
                                  (data.TRAIN_SUFFIXES, data.EVAL_SUFFIXES)):
        for w in train_list:
            for e in filter(None, eval_list):
                assert words(e) not in words(w), (w, e)


def test_invented_words_use_vocabulary_pieces_once_set():
    saved = list(data.WORD_PIECES)
    try:
        data.set_word_pieces(["zq", "Ab", "x", "xy7", "wop", "<unk>"])
        assert data.WORD_PIECES == ["wop", "zq"]
        rng = random.Random(3)
        words = [data.invent_word(rng) for _ in range(400)]
        assert any(w.replace("zq", "").replace("wop", "") == "" for w in words)
    finally:
        data.set_word_pieces(saved)


def test_only_training_tool_lists_sometimes_leave_out_required():
    def has_required(e):
        return ["required" in t["parameters"] for t in json.loads(e["tools_json"])]
    rng = random.Random(13)
    train = [has_required(data.make_train_example(rng)) for _ in range(300)]
    assert all(len(set(flags)) == 1 for flags in train)  # a list is written one way throughout
    assert 0.15 < sum(not flags[0] for flags in train) / len(train) < 0.45
    held = [has_required(data.make_example(rng, i % len(data.TOOLS), "eval")) for i in range(100)]
    assert all(all(flags) for flags in held)


def test_invented_titles_are_lower_case_and_mix_in_phrasing_words_before_their_end():
    rng = random.Random(17)
    common = set(data.COMMON_WORDS)
    values = [data.invent_value(rng, "event", data.HELD_ANY) for _ in range(600)]
    assert all(v == v.lower() for v in values)
    inner = [w for v in values for w in v.split()[:-1]]
    last = [v.split()[-1] for v in values]
    assert 0.2 < sum(w in common for w in inner) / len(inner) < 0.5
    assert sum(w in common for w in last) / len(last) < 0.1


def test_composed_requests_hold_their_tool_once_and_values_from_the_query():
    rows = composed.rows()
    assert rows == composed.rows()  # seeded
    for r in rows:
        names = [data.to_snake_case(t["name"]) for t in json.loads(r["tools_json"])]
        assert names.count(r["tool"]) == 1, r["query"]
        tool = next(t for t in data.TOOLS if t["name"] == r["tool"])
        enums = {p["name"] for p in tool["params"] if p["type"] == "enum"}
        for key, value in json.loads(r["target"])["arguments"].items():
            assert key in {p["name"] for p in tool["params"]}, (r["query"], key)
            if key not in enums:
                assert str(value) in r["query"], (r["query"], value)


def test_added_arguments_are_ones_the_phrasing_lacks_with_values_the_tool_accepts():
    rng = random.Random(19)
    grown = 0
    for tool in data.TOOLS:
        params = {p["name"]: p for p in tool["params"]}
        for template, fixed in tool["templates"]:
            _, before = data.fill_template(tool, template, fixed, rng, "train")
            for _ in range(5):
                longer = data.add_argument(rng, tool, template, fixed)
                _, after = data.fill_template(tool, longer, fixed, rng, "train")
                added = set(after) - set(before)
                assert len(added) == (longer != template), (template, longer)
                grown += longer != template
                for name in added:
                    assert params[name]["type"] != "enum" or after[name] in params[name]["enum"], longer
    assert grown > 100
    # The thermostat's mode is heat/cool/auto: a travel mode must never be added to it.
    thermostat = next(t for t in data.TOOLS if t["name"] == "set_thermostat")
    assert all("by car" not in data.add_argument(rng, thermostat, "set it to {temperature}", {})
               for _ in range(50))

    # Every flight search can take a date, so a share of 1 gives every one a date.
    flights = [t["name"] for t in data.TOOLS].index("search_flights")
    for share, dated in ((0.0, False), (1.0, True)):
        rows = [data.make_example(rng, flights, "train", added_argument_share=share) for _ in range(100)]
        assert all("date" in json.loads(r["target"])["arguments"] for r in rows) == dated
