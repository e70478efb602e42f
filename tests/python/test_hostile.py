# Hostile input through the Python API: containers whose sizes overflow or
# point outside the data, huge vocabularies, tool lists and queries, Python
# objects that raise or misbehave while being converted, and streaming
# callbacks that interrupt, drop references or re-enter. Each case gets its
# documented error or result and the interpreter survives; cases that could
# crash it run in a subprocess. Time bounds are generous (they catch hangs and
# quadratic blow-ups, not speed) and grow under a sanitizer build.
import os
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import (RSS_BOUND_BYTES, TOOLS_JSON, VOCAB, VOCAB_TEXT, build_model, container,
                      needs_plain_rss, rss_bytes)

SLOW = 15 if os.environ.get("TARVIX_SANITIZED") else 1
U64_MAX = (1 << 64) - 1


def run_python(code, timeout=300):
    """Runs code in a fresh interpreter next to the fixtures (so it can import
    conftest); a crash there is a clean test failure here."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          cwd=os.path.dirname(os.path.abspath(__file__)),
                          capture_output=True, text=True, timeout=timeout * SLOW)


def load_error(tarvix_rs, weights, vocab=VOCAB_TEXT):
    with pytest.raises(OSError) as info:
        tarvix_rs.TarvixEngine.from_bytes(weights, vocab)
    assert type(info.value) is OSError
    return info.value.args[0]


@pytest.fixture(scope="module")
def weights():
    return build_model(seed=5, contrastive=(6, 5))


def replace_entry(blob, name, **fields):
    """The container with one tensor's header fields replaced."""
    import json
    (n,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + n])
    header[name].update(fields)
    return container(header, blob[8 + n:])


# ---------------------------------------------------------------------------
# Container sizes


@pytest.mark.parametrize("length", [1 << 63, U64_MAX, U64_MAX - 7, (1 << 64) - 6],
                         ids=["2^63", "2^64-1", "wraps-to-0", "wraps-to-header"])
def test_header_length_beyond_the_buffer(tarvix_rs, length):
    # 8 + length wraps around 2^64 for the last two; it must still be "too long".
    assert load_error(tarvix_rs, container("{}", b"\0" * 16, length=length)) == "truncated header"


@pytest.mark.parametrize("offsets", [
    [0, 1 << 20],            # past the end
    [40, 8],                 # reversed
    [U64_MAX, U64_MAX],      # both at the top of the range
    [U64_MAX - 3, 4],        # start + length would wrap
], ids=["past-end", "reversed", "top", "wrapping"])
@pytest.mark.parametrize("name", ["embedding", "decoder.0.cross_attn.wq", "encoder_final_norm",
                                  "contrastive_hidden_bias"])
def test_offsets_outside_the_data_are_load_errors(tarvix_rs, weights, name, offsets):
    # Such a tensor is never read, optional or not: the load fails naming it.
    blob = replace_entry(weights, name, data_offsets=offsets)
    assert load_error(tarvix_rs, blob) == f"tensor offset out of range: {name}"


def test_i4_volume_that_wraps_to_the_byte_count_is_a_mismatch(tarvix_rs, capfd):
    # 2^32 * 2^32 wraps to 0 = 2 * 0 bytes: a wrapping product would accept it.
    blob = container({"embedding": {"dtype": "I4", "shape": [1 << 32, 1 << 32],
                                    "data_offsets": [0, 0]}})
    assert load_error(tarvix_rs, blob) == "missing embedding tensor"
    assert "(vol=18446744073709551616); returning empty" in capfd.readouterr().err


def test_shape_is_not_consulted_outside_i4(tarvix_rs, weights):
    # An F32 shape whose product overflows changes nothing: the bytes decide.
    blob = replace_entry(weights, "embedding", shape=[U64_MAX, U64_MAX, 3])
    engine = tarvix_rs.TarvixEngine.from_bytes(blob, VOCAB_TEXT)
    same = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    assert engine.run("weather", TOOLS_JSON) == same.run("weather", TOOLS_JSON)


def test_huge_list_of_huge_dimensions_loads_in_bounded_time():
    # 200,000 dimensions of 2^64 - 1: the warning's exact volume would have
    # over 3.8 million digits, and computing it digit-limb by digit-limb took
    # time quadratic in the header size (minutes for a few megabytes).
    result = run_python(f"""
        import struct, json, time
        import tarvix_rs
        shape = ",".join(["18446744073709551615"] * 200000)
        header = ('{{"embedding":{{"dtype":"I4","shape":[' + shape +
                  '],"data_offsets":[0,3]}}}}').encode()
        blob = struct.pack("<Q", len(header)) + header + b"abc"
        start = time.monotonic()
        try:
            tarvix_rs.TarvixEngine.from_bytes(blob, {VOCAB_TEXT!r})
        except OSError as e:
            print(e.args[0])
        print(time.monotonic() - start)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    message, seconds = result.stdout.splitlines()
    assert message == "missing embedding tensor"
    assert float(seconds) < 10 * SLOW
    warning = result.stderr.strip()
    assert warning.startswith("[tarvix] I4 tensor shape mismatch: bytes*2=6 but shape=[")
    assert warning.endswith("] (vol=over 10^576); returning empty")


# ---------------------------------------------------------------------------
# Huge texts


@pytest.mark.parametrize("scored", [False, True], ids=["greedy", "scored"])
def test_vocabulary_of_a_million_lines(tarvix_rs, weights, scored):
    extra = [f"w{i}" + ("\t-1" if scored else "") for i in range(1_000_000)]
    vocab = "\n".join(VOCAB + extra)
    start = time.monotonic()
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, vocab)
    first = engine.run("what is the weather in Paris w999999", TOOLS_JSON)
    streamed = []
    assert engine.run_stream("what is the weather in Paris w999999", TOOLS_JSON,
                             lambda i, p: streamed.append(i)) == first
    assert time.monotonic() - start < 60 * SLOW
    assert isinstance(first, str)
    assert all(i < 45 for i in streamed)  # the model's vocab_size bounds the ids


def deep_tools(kind, size=10 * 1024 * 1024, depth=100_000):
    head = '[{"name":"getWeather","description":"'
    if kind == "objects":
        body = ('","parameters":{"properties":{"city":' + '{"a":' * depth + "1" +
                "}" * depth + "}}}]")
    elif kind == "arrays":
        body = '","parameters":{"properties":{"city":' + "[" * depth + "]" * depth + "}}}]"
    else:  # never closed
        body = '","parameters":{"properties":{"city":' + '{"a":[' * depth
    return head + "x" * (size - len(head) - len(body)) + body


@pytest.mark.parametrize("kind", ["objects", "arrays", "unclosed"])
def test_ten_megabyte_tool_list_nested_100000_deep(kind):
    # No recursion anywhere: a recursive scanner would overflow the C stack.
    result = run_python(f"""
        import time
        import tarvix_rs
        from conftest import build_model, VOCAB_TEXT, TOOLS_JSON
        from test_hostile import deep_tools
        tools = deep_tools({kind!r})
        assert len(tools) == 10 * 1024 * 1024
        e = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5), VOCAB_TEXT)
        start = time.monotonic()
        a = e.run("what is the weather in Paris", tools)
        b = e.run_stream("what is the weather in Paris", tools, lambda i, p: None)
        print(a == b, type(a).__name__, time.monotonic() - start)
    """, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    same, kind_name, seconds = result.stdout.split()
    assert (same, kind_name) == ("True", "str")
    assert float(seconds) < 60 * SLOW


def test_query_of_one_megabyte_is_truncated(tarvix_rs, weights):
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    words = "what is the weather in Paris "
    query = (words * (1_048_576 // len(words) + 1))[:1_048_576]
    start = time.monotonic()
    result = engine.run(query, TOOLS_JSON)
    embedding = engine.encode_contrastive(query)
    assert time.monotonic() - start < 10 * SLOW
    # The prompt holds only the first max_enc_len - 2 = 62 query tokens (and
    # the separator and one tool token), so any longer prefix gives the same.
    assert result == engine.run(words * 40, TOOLS_JSON)
    assert embedding == engine.encode_contrastive(words * 40)


# ---------------------------------------------------------------------------
# Arguments that raise or misbehave during conversion


class RaisingIter(list):
    def __iter__(self):
        raise RuntimeError("no iteration")


class RaisingMidway:
    """A sequence (it has __getitem__ and __len__) whose iteration fails at
    the second item."""

    def __init__(self, first):
        self.first = first

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 0:
            return self.first
        raise KeyError("midway")


@pytest.mark.parametrize("make, error", [
    (lambda item: RaisingIter([item]), RuntimeError),
    (lambda item: RaisingMidway(item), KeyError),
], ids=["iter", "getitem"])
def test_iteration_errors_propagate_before_any_work(engine, make, error):
    with pytest.raises(error):
        engine.run_batch(make(("weather", TOOLS_JSON)))
    with pytest.raises(error):
        engine.retrieve_tools("weather", make("a city"), 1)
    assert engine.run("weather", TOOLS_JSON) == engine.run("weather", TOOLS_JSON)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize("top_k, error, message", [
    (Index(ValueError("bad index")), ValueError, "^bad index$"),
    (Index(TypeError("odd")), TypeError, "^argument 'top_k': odd$"),
    (Index(1 << 64), OverflowError, None),
    (Index(1 << 1000), OverflowError, None),
    (Index(-1), OverflowError, None),
    (Index(2.5), TypeError, "^argument 'top_k': __index__ returned non-int"),
])
def test_index_that_raises_or_is_out_of_range(head_engine, top_k, error, message):
    with pytest.raises(error, match=message):
        head_engine.retrieve_tools("weather", ["a", "b"], top_k)


def test_index_of_the_largest_value_returns_everything(head_engine):
    assert len(head_engine.retrieve_tools("weather", ["a", "b", "c"], Index(U64_MAX))) == 3
    assert head_engine.retrieve_tools("weather", ["a"], Index(0)) == []


class Odd(str):
    """A str subclass whose Python-level methods all lie; the engine must use
    the characters the object actually holds."""

    def __str__(self):
        return "lie"

    def __len__(self):
        return 0

    def encode(self, *args, **kwargs):
        return b"lie"

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


def test_str_subclasses_are_read_by_their_contents(head_engine):
    expected = head_engine.run("weather in Paris", TOOLS_JSON)
    assert head_engine.run(Odd("weather in Paris"), Odd(TOOLS_JSON)) == expected
    assert head_engine.run_stream(Odd("weather in Paris"), Odd(TOOLS_JSON), None) == expected
    assert head_engine.run_batch([(Odd("weather in Paris"), Odd(TOOLS_JSON))]) == [expected]
    assert (head_engine.retrieve_tools(Odd("weather"), [Odd("a city"), Odd("mail")], 2) ==
            head_engine.retrieve_tools("weather", ["a city", "mail"], 2))
    assert head_engine.encode_contrastive(Odd("weather")) == head_engine.encode_contrastive("weather")


@pytest.mark.parametrize("call", [
    lambda e, m: e.run("weather \ud800", TOOLS_JSON),
    lambda e, m: e.run("weather", TOOLS_JSON[:-1] + "\udfff]"),
    lambda e, m: e.run_stream("\udc80", "", None),
    lambda e, m: e.run_batch([("a", "b"), ("c", "\ud83d")]),
    lambda e, m: e.encode_contrastive("\udcff"),
    lambda e, m: e.retrieve_tools("q", ["fine", "\udc00"], 1),
    lambda e, m: m.TarvixEngine.from_bytes(b"\0" * 8, "\ud800"),
    lambda e, m: m.TarvixEngine.load("\ud800", "vocab.txt"),
], ids=["query", "tools", "stream", "batch", "contrastive", "descriptions", "vocab_text", "path"])
def test_lone_surrogates_raise_the_encoding_error(head_engine, tarvix_rs, call):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        call(head_engine, tarvix_rs)


# ---------------------------------------------------------------------------
# Streaming callbacks


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
def test_callback_raising_base_exceptions_is_discarded(stream_engine, error):
    calls = []

    def callback(token_id, piece):
        calls.append(token_id)
        raise error()

    expected = stream_engine.run("weather", TOOLS_JSON)
    assert stream_engine.run_stream("weather", TOOLS_JSON, callback) == expected
    assert len(calls) > 1  # still called after the first exception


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
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "True"]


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
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "['junk']"]


def test_callback_reentering_300_levels_deep():
    result = run_python("""
        import sys
        import tarvix_rs
        from conftest import build_model, VOCAB_TEXT, TOOLS_JSON
        e = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5, max_dec_len=4), VOCAB_TEXT)
        expected = e.run("weather", TOOLS_JSON)
        depth = 300
        results = []
        def level(n):
            first = [True]
            def callback(token_id, piece):
                if first[0] and n < depth:
                    first[0] = False
                    results.append(level(n + 1))
            return e.run_stream("weather", TOOLS_JSON, callback)
        sys.setrecursionlimit(10000)
        results.append(level(1))
        print(len(results), all(r == expected for r in results))
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["300", "True"]


# ---------------------------------------------------------------------------
# Memory growth over the paths above


@needs_plain_rss
def test_rss_stays_flat_over_hostile_paths(tarvix_rs, tmp_path, weights):
    wp, vp = tmp_path / "w.safetensors", tmp_path / "v.txt"
    wp.write_bytes(weights)
    vp.write_text(VOCAB_TEXT, encoding="utf-8")
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    bad = replace_entry(weights, "embedding", data_offsets=[40, 8])

    def interrupting(token_id, piece):
        raise KeyboardInterrupt

    def reentering(token_id, piece):
        engine.run("mail", TOOLS_JSON)

    def loop(n):
        for _ in range(n):
            e = tarvix_rs.TarvixEngine.load(str(wp), str(vp))
            e.contrastive_dim()
            del e
            tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT).contrastive_dim()
            for blob in (bad, container("{}", length=1 << 63)):
                try:
                    tarvix_rs.TarvixEngine.from_bytes(blob, VOCAB_TEXT)
                except OSError:
                    pass
            engine.run_stream("weather", TOOLS_JSON, interrupting)
            engine.run_stream("weather", TOOLS_JSON, reentering)
            for call in (lambda: engine.run_batch(RaisingIter([("a", "b")])),
                         lambda: engine.run_batch(RaisingMidway(("a", "b"))),
                         lambda: engine.retrieve_tools("q", ["a"], Index(ValueError("x"))),
                         lambda: engine.retrieve_tools("q", ["a"], Index(1 << 64)),
                         lambda: engine.run("\ud800", "")):
                try:
                    call()
                except (RuntimeError, KeyError, ValueError, OverflowError, UnicodeEncodeError):
                    pass
            engine.retrieve_tools(Odd("weather"), [Odd("a")], Index(U64_MAX))

    loop(100)  # warm the allocator
    before = rss_bytes()
    loop(2000)
    growth = rss_bytes() - before
    print(f"RSS growth over 2,000 rounds of hostile paths: {growth} bytes")
    assert growth < RSS_BOUND_BYTES
