# The request methods of TarvixEngine: run, run_stream (callback semantics),
# run_batch, encode_contrastive and retrieve_tools, with every argument
# conversion rule and its message, and the results' Python types.
import math
import sys
from collections import namedtuple

import numpy as np
import pytest

from conftest import QUERIES, TOOLS_JSON, VOCAB, VOCAB_TEXT, build_model

LEAD = VOCAB[4]


class Text(str):
    pass


def expected_from_pieces(pieces):
    """What the final text is for snake-case tool names: the pieces joined,
    leading white space removed, then the id-4 piece removed once."""
    text = "".join(pieces).lstrip()
    return text[len(LEAD):] if text.startswith(LEAD) else text


# ---------------------------------------------------------------------------
# run and run_stream


def test_empty_request_returns_empty_text(engine):
    calls = []
    assert engine.run("", "") == ""
    assert engine.run_stream("", "", lambda *a: calls.append(a)) == ""
    assert calls == []


def test_results_are_str_and_deterministic(stream_engine):
    for query in QUERIES:
        first = stream_engine.run(query, TOOLS_JSON)
        assert type(first) is str
        assert stream_engine.run(query, TOOLS_JSON) == first


@pytest.mark.parametrize("model", [
    dict(seed=5),
    dict(seed=6),
    # More embedding rows than vocabulary lines: ids past the vocabulary
    # reach the callback with an empty piece.
    dict(seed=8, vocab_size=60),
], ids=["seed5", "seed6", "ids-past-vocabulary"])
def test_stream_reports_every_generated_id(tarvix_rs, model):
    engine = tarvix_rs.TarvixEngine.from_bytes(build_model(**model), VOCAB_TEXT)
    past_vocabulary = 0
    for query in QUERIES:
        calls = []
        result = engine.run_stream(query, TOOLS_JSON, lambda i, p: calls.append((i, p)))
        assert result == engine.run(query, TOOLS_JSON)
        assert all(type(i) is int and type(p) is str for i, p in calls)
        assert all(i != 1 for i, _ in calls)
        assert [p for i, p in calls] == [VOCAB[i].replace("\u2581", " ") if i < len(VOCAB) else ""
                                         for i, _ in calls]
        assert result == expected_from_pieces(p for _, p in calls)
        past_vocabulary += sum(i >= len(VOCAB) for i, _ in calls)
    assert (past_vocabulary > 0) == ("vocab_size" in model)


def test_max_dec_len_bounds_the_callback(tarvix_rs):
    engine = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5, max_dec_len=3), VOCAB_TEXT)
    calls = []
    engine.run_stream("weather", TOOLS_JSON, lambda i, p: calls.append(i))
    assert len(calls) == 3


def test_max_enc_len_zero_returns_empty_at_once(tarvix_rs):
    engine = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5, max_enc_len=0), VOCAB_TEXT)
    calls = []
    assert engine.run_stream("weather", TOOLS_JSON, lambda *a: calls.append(a)) == ""
    assert engine.run("weather", TOOLS_JSON) == ""
    assert calls == []


@pytest.mark.parametrize("callback", [None, 5, "not callable", object()],
                         ids=["none", "int", "str", "object"])
def test_non_callable_callback_behaves_like_run(stream_engine, callback):
    for query in QUERIES:
        assert stream_engine.run_stream(query, TOOLS_JSON, callback) == stream_engine.run(query, TOOLS_JSON)


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, SystemExit, GeneratorExit])
def test_raising_callback_is_called_for_every_id(stream_engine, capfd, error):
    reference = []
    expected = stream_engine.run_stream("mail bob", TOOLS_JSON, lambda i, p: reference.append(i))
    seen = []

    def callback(token_id, piece):
        seen.append(token_id)
        raise error("from the callback")

    assert stream_engine.run_stream("mail bob", TOOLS_JSON, callback) == expected
    assert seen == reference and len(seen) > 1
    assert sys.exc_info() == (None, None, None)
    assert capfd.readouterr().err == ""


def test_callback_raising_only_first_time(stream_engine):
    reference = []
    expected = stream_engine.run_stream("weather", TOOLS_JSON, lambda i, p: reference.append(i))
    seen = []

    def callback(token_id, piece):
        seen.append(token_id)
        if len(seen) == 1:
            raise RuntimeError("first")

    assert stream_engine.run_stream("weather", TOOLS_JSON, callback) == expected
    assert seen == reference


def test_callback_return_value_is_discarded(stream_engine):
    expected = stream_engine.run("weather", TOOLS_JSON)
    assert stream_engine.run_stream("weather", TOOLS_JSON, lambda i, p: "stop") == expected
    assert stream_engine.run_stream("weather", TOOLS_JSON, lambda i, p: [0] * 1000) == expected


def test_callback_may_reenter_the_engine(stream_engine):
    inner = []
    outer = []

    def callback(token_id, piece):
        outer.append(token_id)
        if len(outer) <= 2:
            inner.append(stream_engine.run("mail bob", TOOLS_JSON))
            inner.append(stream_engine.run_stream("mail bob", TOOLS_JSON, lambda i, p: None))
            inner.append(stream_engine.run_batch([("mail bob", TOOLS_JSON)])[0])

    expected = stream_engine.run("weather", TOOLS_JSON)
    assert stream_engine.run_stream("weather", TOOLS_JSON, callback) == expected
    assert inner == [stream_engine.run("mail bob", TOOLS_JSON)] * 6


def test_callback_dropping_the_last_reference(tarvix_rs):
    holder = [tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5), VOCAB_TEXT)]
    expected = holder[0].run("weather", TOOLS_JSON)
    assert holder[0].run_stream("weather", TOOLS_JSON, lambda i, p: holder.clear()) == expected
    assert holder == []


# ---------------------------------------------------------------------------
# Text conversion


@pytest.mark.parametrize("method, args, message", [
    ("run", (1, "t"), "argument 'query': 'int' object cannot be converted to 'PyString'"),
    ("run", ("q", None), "argument 'tools_json': 'NoneType' object cannot be converted to 'PyString'"),
    ("run", (b"q", b"t"), "argument 'query': 'bytes' object cannot be converted to 'PyString'"),
    ("run_stream", ("q", ["t"], None), "argument 'tools_json': 'list' object cannot be converted to 'PyString'"),
    ("encode_contrastive", (1.5,), "argument 'text': 'float' object cannot be converted to 'PyString'"),
    ("retrieve_tools", (None, [1], 1.5), "argument 'query': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_text_conversion_errors(engine, method, args, message):
    with pytest.raises(TypeError) as info:
        getattr(engine, method)(*args)
    assert str(info.value) == message


def test_lone_surrogates_raise_the_encoding_error(engine):
    for call in (lambda: engine.run("\udc80", ""), lambda: engine.run("", "\ud800"),
                 lambda: engine.run_batch([("a", "\udfff")]),
                 lambda: engine.encode_contrastive("x\udc00"),
                 lambda: engine.retrieve_tools("q", ["\udc80"], 1)):
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            call()


def test_str_subclasses_are_accepted(stream_engine):
    expected = stream_engine.run("weather", TOOLS_JSON)
    assert stream_engine.run(Text("weather"), Text(TOOLS_JSON)) == expected
    assert stream_engine.run_batch([(Text("weather"), Text(TOOLS_JSON))]) == [expected]


# ---------------------------------------------------------------------------
# run_batch


Pair = namedtuple("Pair", "query tools_json")


def test_run_batch_matches_run(stream_engine):
    pairs = [(q, TOOLS_JSON) for q in QUERIES] + [("weather", "[]"), ("", "")]
    expected = [stream_engine.run(q, t) for q, t in pairs]
    assert stream_engine.run_batch(pairs) == expected
    assert stream_engine.run_batch(tuple(pairs)) == expected
    assert stream_engine.run_batch([Pair(q, t) for q, t in pairs]) == expected
    assert stream_engine.run_batch([]) == []
    assert stream_engine.run_batch(()) == []


class Seq:
    """A sequence by CPython's check (it has __getitem__) that raises midway."""

    def __init__(self, items, fail_at):
        self.items, self.fail_at = items, fail_at

    def __getitem__(self, i):
        if i == self.fail_at:
            raise LookupError("boom")
        return self.items[i]

    def __len__(self):
        return len(self.items)


BATCH_ERRORS = [
    ("str", "weather", "argument 'examples': Can't extract `str` to `Vec`"),
    ("str-subclass", Text("ab"), "argument 'examples': Can't extract `str` to `Vec`"),
    ("int", 5, "argument 'examples': 'int' object cannot be converted to 'Sequence'"),
    ("dict", {"a": "b"}, "argument 'examples': 'dict' object cannot be converted to 'Sequence'"),
    ("generator", (p for p in [("a", "b")]),
     "argument 'examples': 'generator' object cannot be converted to 'Sequence'"),
    ("set", {("a", "b")}, "argument 'examples': 'set' object cannot be converted to 'Sequence'"),
    ("list-item", [("a", "b"), ["a", "b"]],
     "argument 'examples': 'list' object cannot be converted to 'PyTuple'"),
    ("range", range(3), "argument 'examples': 'int' object cannot be converted to 'PyTuple'"),
    ("short-tuple", [("a",)], "argument 'examples': expected tuple of length 2, but got tuple of length 1"),
    ("long-tuple", [("a", "b", "c")],
     "argument 'examples': expected tuple of length 2, but got tuple of length 3"),
    ("empty-tuple", [()], "argument 'examples': expected tuple of length 2, but got tuple of length 0"),
    ("non-str", [("a", 1)], "argument 'examples': 'int' object cannot be converted to 'PyString'"),
    ("bytes-in-tuple", [(b"a", "b")], "argument 'examples': 'bytes' object cannot be converted to 'PyString'"),
    ("bytes", b"ab", "argument 'examples': 'int' object cannot be converted to 'PyTuple'"),
]


@pytest.mark.parametrize("name, examples, message", BATCH_ERRORS, ids=[c[0] for c in BATCH_ERRORS])
def test_run_batch_conversion_errors(engine, name, examples, message):
    with pytest.raises(TypeError) as info:
        engine.run_batch(examples)
    assert str(info.value) == message


def test_run_batch_iteration_errors_propagate_unchanged(engine):
    with pytest.raises(LookupError, match="^boom$"):
        engine.run_batch(Seq([("a", "b"), ("c", "d")], fail_at=1))
    # IndexError ends the iteration of an old-style sequence normally.
    assert engine.run_batch(Seq([("", "")], fail_at=5)) == [""]


# ---------------------------------------------------------------------------
# encode_contrastive


def test_encode_contrastive_without_head(engine):
    assert engine.encode_contrastive("weather") is None
    assert engine.encode_contrastive("") is None


def test_encode_contrastive_with_head(head_engine):
    for text in QUERIES[:3] + ["get_weather send_email city to"]:
        e = head_engine.encode_contrastive(text)
        assert type(e) is list and len(e) == head_engine.contrastive_dim() == 5
        assert all(type(v) is float for v in e)
        # Every value is a widened 32-bit float.
        assert all(float(np.float32(v)) == v for v in e)
        assert math.isclose(math.sqrt(sum(v * v for v in e)), 1.0, rel_tol=1e-5)
        assert head_engine.encode_contrastive(text) == e


@pytest.mark.parametrize("text", ["", "   ", "\u2003\n"])
def test_encode_contrastive_without_tokens_is_zero(head_engine, text):
    assert head_engine.encode_contrastive(text) == [0.0] * 5


def test_head_of_width_zero(tarvix_rs):
    extra = {"contrastive_proj_kernel": np.zeros((0,), dtype=np.float32)}
    engine = tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=2, contrastive=(6, 5), extra=extra), VOCAB_TEXT)
    assert engine.contrastive_dim() == 0
    assert engine.encode_contrastive("weather") == []
    ranked = engine.retrieve_tools("weather", ["a", "b", "c"], 10)
    assert [i for i, _ in ranked] == [0, 1, 2]
    assert all(s == 0.0 and math.copysign(1.0, s) < 0 for _, s in ranked)


# ---------------------------------------------------------------------------
# retrieve_tools


DESCRIPTIONS = ["weather in a city", "send a mail to bob", "weather in a city", "", "Paris"]


def float32_dot(a, b):
    total = np.float32(-0.0)
    for x, y in zip(a, b):
        total = np.float32(total + np.float32(np.float32(x) * np.float32(y)))
    return float(total)


def test_retrieve_tools_ranks_by_cosine(head_engine):
    ranked = head_engine.retrieve_tools("weather in a city", DESCRIPTIONS, 10)
    assert all(type(r) is tuple and type(r[0]) is int and type(r[1]) is float for r in ranked)
    assert sorted(i for i, _ in ranked) == list(range(len(DESCRIPTIONS)))
    q = head_engine.encode_contrastive("weather in a city")
    scores = {i: float32_dot(q, head_engine.encode_contrastive(d)) for i, d in enumerate(DESCRIPTIONS)}
    assert dict(ranked) == scores
    assert [s for _, s in ranked] == sorted((s for _, s in ranked), reverse=True)
    # The identical descriptions come first, in index order, with equal scores.
    assert [i for i, _ in ranked[:2]] == [0, 2]
    assert ranked[0][1] == ranked[1][1] and math.isclose(ranked[0][1], 1.0, rel_tol=1e-5)
    assert scores[3] == 0.0


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


@pytest.mark.parametrize("top_k, count", [
    (0, 0), (1, 1), (2, 2), (True, 1), (False, 0), (5, 5), (6, 5), (2**64 - 1, 5),
    (Index(3), 3), (np.int64(4), 4), (np.uint64(2**63), 5),
])
def test_retrieve_tools_top_k(head_engine, top_k, count):
    full = head_engine.retrieve_tools("weather", DESCRIPTIONS, 100)
    assert head_engine.retrieve_tools("weather", DESCRIPTIONS, top_k) == full[:count]


@pytest.mark.parametrize("top_k, error, message", [
    (-1, OverflowError, "^can't convert negative int to unsigned$"),
    (2**64, OverflowError, "^int too big to convert$"),
    (2.0, TypeError, "^argument 'top_k': 'float' object cannot be interpreted as an integer$"),
    ("3", TypeError, "^argument 'top_k': 'str' object cannot be interpreted as an integer$"),
    (None, TypeError, "^argument 'top_k': 'NoneType' object cannot be interpreted as an integer$"),
    (BadIndex(), ValueError, "^no index$"),
])
def test_retrieve_tools_top_k_errors(head_engine, top_k, error, message):
    with pytest.raises(error, match=message):
        head_engine.retrieve_tools("weather", DESCRIPTIONS, top_k)


def test_retrieve_tools_edges(head_engine, engine):
    assert head_engine.retrieve_tools("weather", [], 5) == []
    assert head_engine.retrieve_tools("weather", (), 5) == []
    assert head_engine.retrieve_tools("weather", DESCRIPTIONS, 0) == []
    assert engine.retrieve_tools("weather", DESCRIPTIONS, 5) == []
    # Tuples and other sequences of str are accepted like lists.
    assert head_engine.retrieve_tools("weather", tuple(DESCRIPTIONS), 5) == \
        head_engine.retrieve_tools("weather", DESCRIPTIONS, 5)
    # A query without tokens scores every description 0 (index order).
    assert head_engine.retrieve_tools("", ["a", "b"], 5) == [(0, 0.0), (1, 0.0)]


@pytest.mark.parametrize("descriptions, error, message", [
    ("weather", TypeError, "^argument 'tool_descriptions': Can't extract `str` to `Vec`$"),
    (5, TypeError, "^argument 'tool_descriptions': 'int' object cannot be converted to 'Sequence'$"),
    (iter(["a"]), TypeError,
     "^argument 'tool_descriptions': 'list_iterator' object cannot be converted to 'Sequence'$"),
    (["a", 3], TypeError, "^argument 'tool_descriptions': 'int' object cannot be converted to 'PyString'$"),
    ([("a", "b")], TypeError, "^argument 'tool_descriptions': 'tuple' object cannot be converted to 'PyString'$"),
    (Seq(["a", "b"], fail_at=1), LookupError, "^boom$"),
])
def test_retrieve_tools_description_errors(head_engine, descriptions, error, message):
    with pytest.raises(error, match=message):
        head_engine.retrieve_tools("weather", descriptions, 1)


def test_retrieve_tools_converts_in_parameter_order(head_engine):
    with pytest.raises(TypeError, match="argument 'query'"):
        head_engine.retrieve_tools(1, "bad", -1)
    with pytest.raises(TypeError, match="argument 'tool_descriptions'"):
        head_engine.retrieve_tools("q", "bad", -1)
    with pytest.raises(OverflowError):
        head_engine.retrieve_tools("q", ["a"], -1)
