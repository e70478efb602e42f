"""The open tool universe and its requests: the held-out half shares no tool name, verb or
parameter key with the training half, training never produces a hand-written set's tool,
every target is a valid call of its tool whose free-text values are copied from the
request, the no-call share, and training checkpoints that resume where they stopped.
"""
import json
import os
import random
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "training"))
import data  # noqa: E402
import lexicon  # noqa: E402
import user_requests as Q  # noqa: E402
import universe as U  # noqa: E402

N = 1000


@pytest.fixture(scope="module")
def rows():
    """Generated examples of both halves: {"train": [...], "eval": [...]}."""
    out = {}
    for split in ("train", "eval"):
        gen = Q.Generator(split, mask_share=0.1, no_call_share=0.2)
        rng = random.Random(5)
        out[split] = [gen.example(rng) for _ in range(N)]
    return out


def listed(row):
    return json.loads(row["tools_json"])


def named_tools(rows):
    return [t for r in rows for t in listed(r) if t["name"] != Q.NO_CALL_NAME]


def test_halves_share_no_tool_name_verb_or_key(rows):
    tools = {split: named_tools(rows[split]) for split in rows}
    names = {split: {data.to_snake_case(t["name"]) for t in tools[split]} for split in rows}
    keys = {split: {k for t in tools[split] for k in t["parameters"]["properties"]} for split in rows}
    assert names["train"] & names["eval"] == set()
    assert keys["train"] & keys["eval"] == set()
    verbs = {split: {w for a in U.ACTIONS.values() for w in U.split_words(a.names, split)} for split in rows}
    assert verbs["train"] & verbs["eval"] == set()
    assert all(verbs["eval"] & set(a.names) for a in U.ACTIONS.values()), "an action has no held-out verb"
    trained = {o.name for o, _ in U.concepts("train")}
    assert trained.isdisjoint({o.name for o, _ in U.concepts("eval")})
    assert {"printer_queue", "parcel_locker", "tennis_court"} <= {o.name for o, _ in U.concepts("eval")}


def test_value_pools_of_the_halves_are_disjoint():
    train, held = Q.Pools("train"), Q.Pools("eval")
    for kind in train.p:
        assert set(train.p[kind]).isdisjoint(held.p[kind]), kind
    assert set(train.nouns).isdisjoint(held.nouns)


def test_training_never_names_a_tool_as_an_excluded_one():
    # The names the generator would give most often for lights switched on.
    rng = random.Random(1)
    obj = next(o for o in U.OBJECTS if o.name == "lights")
    common = {data.to_snake_case(U.make_tool(rng, obj, U.ACTIONS["turn_on"], "train").name) for _ in range(200)}
    excluded = frozenset(sorted(common)[:len(common) // 2])
    gen = Q.Generator("train", excluded=excluded)
    for _ in range(300):
        tool = U.make_tool(rng, obj, U.ACTIONS["turn_on"], "train", excluded=gen.excluded)
        assert data.to_snake_case(tool.name) not in excluded


def test_handwritten_tools_are_read_from_the_eval_files(tmp_path):
    rows = [{"query": "q", "tools": [{"name": "printDocument"}, {"name": "tv.set_input"}], "expected": None},
            {"query": "r", "expected": {"name": "get_weather", "arguments": {}}}]
    (tmp_path / "set.jsonl").write_text("".join(json.dumps(r) + "\n" for r in rows))
    assert U.handwritten_tool_names(str(tmp_path)) == {"print_document", "tv_set_input"}


def test_no_handwritten_tool_in_training(rows):
    invented = U.handwritten_tool_names() - {t["name"] for t in data.catalogue()}
    produced = {data.to_snake_case(t["name"]) for t in named_tools(rows["train"])}
    assert produced.isdisjoint(invented)


def test_targets_are_valid_calls_of_their_tool(rows):
    jsonschema = pytest.importorskip("jsonschema")
    for r in rows["train"] + rows["eval"]:
        call = json.loads(r["target"])
        if call["name"] == Q.NO_CALL_NAME:
            assert call["arguments"] == {}
            continue
        matches = [t for t in listed(r) if data.to_snake_case(t["name"]) == call["name"]]
        assert len(matches) == 1, r
        schema = dict(matches[0]["parameters"], additionalProperties=False)
        schema["required"] = [p for p in schema.get("required", [])]
        jsonschema.validate(call["arguments"], schema)
        # Keys come in the tool's own order.
        order = list(matches[0]["parameters"]["properties"])
        assert list(call["arguments"]) == [k for k in order if k in call["arguments"]]


def free_strings(value, schema):
    """String values of an argument that must be copied from the request (not enums)."""
    if "enum" in schema:
        return []
    if isinstance(value, str):
        return [value]
    if isinstance(value, list):
        return [v for v in value if isinstance(v, str)]
    if isinstance(value, dict):
        return [v for k, v in value.items() if isinstance(v, str)]
    return []


def test_free_text_values_are_written_in_the_request(rows):
    for r in rows["train"] + rows["eval"]:
        call = json.loads(r["target"])
        if call["name"] == Q.NO_CALL_NAME:
            continue
        tool = next(t for t in listed(r) if data.to_snake_case(t["name"]) == call["name"])
        for key, value in call["arguments"].items():
            for text in free_strings(value, tool["parameters"]["properties"][key]):
                assert text in r["query"], (text, r["query"])


def test_no_call_share_and_place(rows):
    for split, share in (("train", 0.2), ("eval", 0.2)):
        with_none = [r for r in rows[split] if any(t["name"] == Q.NO_CALL_NAME for t in listed(r))]
        assert abs(len(with_none) / N - share) < 0.04
        for r in with_none:
            assert listed(r)[-1] == Q.NO_CALL_TOOL
        answered_none = [r for r in rows[split] if r["tool"] == Q.NO_CALL_NAME]
        assert all(r in with_none for r in answered_none)
        assert 0.35 < len(answered_none) / len(with_none) < 0.65
        # A request that no tool serves never has its own tool in the list.
        for r in answered_none:
            assert r["description"] == "" and listed(r)[:-1]


def test_distractors_never_serve_the_request_too():
    # "show me the recipes" fits a get and a search tool of one object alike: such a pair
    # would make the target (and a no-call answer) a guess.
    rng = random.Random(4)
    concepts = U.concepts("train")
    for _ in range(300):
        obj, action = rng.choice(concepts)
        target = U.make_tool(rng, obj, action, "train")
        for d in Q.pick_distractors(rng, target, concepts, 6, "train", 0.0, frozenset()):
            assert not (d.obj is obj and Q.interchangeable(d.action.name, action.name)), (d.name, target.name)


def test_masked_names_leave_only_the_description():
    rng = random.Random(2)
    obj, action = U.concepts("train")[0]
    tools = [U.make_tool(rng, obj, action, "train", mask_share=1.0) for _ in range(50)]
    assert all(t.masked and t.description for t in tools)
    words = {w for w in obj.words + [obj.name] for w in w.replace("_", " ").split()}
    assert not any(w in t.name.lower() for t in tools for w in words if len(w) > 3)


@pytest.mark.parametrize("n, words_share, expected", [
    (12, 1.0, {"twelve"}), (45, 1.0, {"forty-five", "forty five"}), (7, 0.0, {"7"}), (150, 1.0, {"150"}),
    (350000, 1.0, {"350k"}), (2.5, 1.0, {"two and a half"}), (0.5, 1.0, {"a half"}), (2.25, 1.0, {"2.25"}),
    (-3.5, 1.0, {"-3.5"}),
])
def test_numbers_in_words(n, words_share, expected):
    rng = random.Random(0)
    spell = Q.number_text if isinstance(n, int) else Q.decimal_text
    assert {spell(n, rng, words_share) for _ in range(20)} <= expected


def test_lexicon_synonyms_come_from_the_most_frequent_sense():
    assert "automobile" in lexicon.synonyms("car", "noun")
    assert "switch on" in lexicon.synonyms("turn on", "verb")
    assert lexicon.synonyms("car", "verb") == []


# ---------------------------------------------------------------- checkpoints

def test_checkpoint_round_trip_and_size_fallback(tmp_path):
    torch = pytest.importorskip("torch")
    import reference as R
    import train
    cfg = R.Config(d_model=32, num_heads=2, num_kv_heads=1, num_encoder_layers=1, num_decoder_layers=1,
                   vocab_size=50, max_enc_len=16, max_dec_len=8, ffn_dim=64, contrastive_hidden=32)
    torch.manual_seed(0)
    model = R.TarvixModel(cfg)
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    loss = model.decode(model.encode(torch.tensor([[3, 4, 5]])), torch.tensor([[1, 7]])).square().mean()
    loss.backward()
    opt.step()
    path = str(tmp_path / "ck.pt.xz")
    size, kept = train.save_checkpoint(path, model, opt, {"step": 7})
    assert kept == ["exp_avg", "exp_avg_sq"] and os.path.getsize(path) == size
    back = train.load_checkpoint(path)
    assert back["step"] == 7 and not back["half"]
    for k, v in model.state_dict().items():
        assert torch.equal(back["model"][k], v), k
    fresh = torch.optim.AdamW(R.TarvixModel(cfg).parameters(), lr=1e-3)
    train.restore_optimizer(fresh, back["moments"])
    for p, q in zip(opt.param_groups[0]["params"], fresh.param_groups[0]["params"]):
        if p.grad is None:
            continue
        assert torch.allclose(opt.state[p]["exp_avg"], fresh.state[q]["exp_avg"], rtol=1e-2, atol=1e-6)
    # A file over the limit drops the moments first, then halves the weights.
    size, kept = train.save_checkpoint(path, model, opt, {"step": 7}, max_bytes=1000)
    back = train.load_checkpoint(path)
    assert back["half"] and back["kept"] == [] and kept == ["float16 weights"]
    assert not (tmp_path / "ck.pt.xz.tmp").exists()
