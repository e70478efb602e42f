# The request methods of TarvixEngine: run, run_stream (callback semantics,
# including callbacks that raise, are interrupted, drop every reference or
# re-enter), run_batch, encode_contrastive and retrieve_tools, with every
# argument conversion rule and its message (arguments that raise or lie while
# being converted included), and the results' Python types. Cases that could
# crash the interpreter run in a subprocess.
import math
import sys
from collections import namedtuple

import numpy as np
import pytest

from conftest import (QUERIES, TOOLS_JSON, VOCAB, VOCAB_TEXT, Index, LyingStr, RaisingIter, Seq,
                      build_model, run_python)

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


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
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


def test_sigint_during_the_callback_does_not_escape():
    result = run_python("""
        import os, signal
        import tarvix_rs
        from conftest import build_model, VOCAB_TEXT, TOOLS_JSON
        e = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5), VOCAB_TEXT)
        calls = []
        def callback(token_id, piece):
            calls.append(token_id)
            os.kill(os.getpid(), signal.SIGINT)  # KeyboardInterrupt inside the callback
        out = e.run_stream("weather", TOOLS_JSON, callback)
        print(out == e.run("weather", TOOLS_JSON), len(calls) > 1)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "True"]


def test_callback_return_value_is_discarded(stream_engine):
    expected = stream_engine.run("weather", TOOLS_JSON)
    assert stream_engine.run_stream("weather", TOOLS_JSON, lambda i, p: "stop") == expected
    assert stream_engine.run_stream("weather", TOOLS_JSON, lambda i, p: [0] * 1000) == expected


def test_callback_may_reenter_the_engine_300_levels_deep():
    # At every level the first callback runs another request with each
    # method, the last a run_stream opening the next level.
    result = run_python("""
        import sys
        import tarvix_rs
        from conftest import build_model, VOCAB_TEXT, TOOLS_JSON
        e = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5, max_dec_len=4), VOCAB_TEXT)
        expected = e.run("weather", TOOLS_JSON)
        inner_expected = e.run("mail bob", TOOLS_JSON)
        depth = 300
        results, inner = [], []
        def level(n):
            first = [True]
            def callback(token_id, piece):
                if first[0]:
                    first[0] = False
                    inner.append(e.run("mail bob", TOOLS_JSON))
                    inner.append(e.run_batch([("mail bob", TOOLS_JSON)])[0])
                    if n < depth:
                        results.append(level(n + 1))
            return e.run_stream("weather", TOOLS_JSON, callback)
        sys.setrecursionlimit(10000)
        results.append(level(1))
        print(len(results), all(r == expected for r in results),
              len(inner), all(r == inner_expected for r in inner))
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["300", "True", "600", "True"]


def test_callback_dropping_every_reference_to_engine_and_arguments():
    # The call must keep what it uses alive itself: the engine, the texts and
    # the callback, while the callback deletes all of them and churns memory.
    result = run_python("""
        import gc
        import tarvix_rs
        from conftest import build_model, VOCAB_TEXT, TOOLS_JSON
        weights = build_model(seed=5)
        expected = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT).run("weather in Paris", TOOLS_JSON)
        holder = {"engine": tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT),
                  "query": "".join(["weather", " in ", "Paris"]),
                  "tools": "".join([TOOLS_JSON[:10], TOOLS_JSON[10:]])}
        def callback(token_id, piece):
            holder.clear()
            gc.collect()
            junk = [bytes(4096) for _ in range(200)]
            holder.setdefault("junk", junk)
        holder["callback"] = callback
        del callback
        out = holder["engine"].run_stream(holder["query"], holder["tools"], holder["callback"])
        gc.collect()
        print(out == expected, sorted(holder))
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "['junk']"]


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


@pytest.mark.parametrize("call", [
    lambda e: e.run("weather \ud800", TOOLS_JSON),
    lambda e: e.run("weather", TOOLS_JSON[:-1] + "\udfff]"),
    lambda e: e.run_stream("\udc80", "", None),
    lambda e: e.run_batch([("a", "b"), ("c", "\ud83d")]),
    lambda e: e.encode_contrastive("\udcff"),
    lambda e: e.retrieve_tools("q", ["fine", "\udc00"], 1),
], ids=["query", "tools", "stream", "batch", "contrastive", "descriptions"])
def test_lone_surrogates_raise_the_encoding_error(engine, head_engine, call):
    # With a contrastive head and without one: conversion comes first.
    for e in (engine, head_engine):
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            call(e)


@pytest.mark.parametrize("cls", [Text, LyingStr], ids=["plain", "lying"])
def test_str_subclasses_are_read_by_their_contents(head_engine, cls):
    expected = head_engine.run("weather in Paris", TOOLS_JSON)
    assert head_engine.run(cls("weather in Paris"), cls(TOOLS_JSON)) == expected
    assert head_engine.run_stream(cls("weather in Paris"), cls(TOOLS_JSON), None) == expected
    assert head_engine.run_batch([(cls("weather in Paris"), cls(TOOLS_JSON))]) == [expected]
    assert (head_engine.retrieve_tools(cls("weather"), [cls("a city"), cls("mail")], 2) ==
            head_engine.retrieve_tools("weather", ["a city", "mail"], 2))
    assert head_engine.encode_contrastive(cls("weather")) == head_engine.encode_contrastive("weather")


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


@pytest.mark.parametrize("make, error, message", [
    (lambda items: Seq(items, fail_at=1), LookupError, "^boom$"),
    (RaisingIter, RuntimeError, "^no iteration$"),
], ids=["getitem", "iter"])
def test_iteration_errors_propagate_unchanged(engine, head_engine, make, error, message):
    with pytest.raises(error, match=message):
        engine.run_batch(make([("a", "b"), ("c", "d")]))
    with pytest.raises(error, match=message):
        head_engine.retrieve_tools("weather", make(["a", "b"]), 1)


def test_index_error_ends_an_old_style_sequence(engine, head_engine):
    assert engine.run_batch(Seq([("", "")], fail_at=5)) == [""]
    assert head_engine.retrieve_tools("", Seq(["a"], fail_at=5), 5) == [(0, 0.0)]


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


@pytest.mark.parametrize("top_k, count", [
    (0, 0), (1, 1), (2, 2), (True, 1), (False, 0), (5, 5), (6, 5), (2**64 - 1, 5),
    (Index(3), 3), (Index(0), 0), (Index(2**64 - 1), 5), (np.int64(4), 4), (np.uint64(2**63), 5),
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
    (Index(ValueError("no index")), ValueError, "^no index$"),
    (Index(TypeError("odd")), TypeError, "^argument 'top_k': odd$"),
    (Index(2.5), TypeError, "^argument 'top_k': __index__ returned non-int"),
    (Index(-1), OverflowError, None),
    (Index(2**64), OverflowError, None),
    (Index(2**1000), OverflowError, None),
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
