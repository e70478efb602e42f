# Hostile input through the Python API: containers whose sizes overflow or
# point outside the data, huge vocabularies, tool lists and queries, and
# resident memory over every hostile path. Each case gets its documented error
# or result and the interpreter survives; cases that could crash it run in a
# subprocess. Arguments that raise or lie while being converted, and callbacks
# that raise, drop references or re-enter, are tested with the request
# methods in test_engine.py.
import struct
import time

import pytest

from conftest import (RSS_BOUND_BYTES, SLOW, TOOLS_JSON, VOCAB, VOCAB_TEXT, Index, LyingStr,
                      RaisingIter, Seq, build_model, container, needs_plain_rss, rss_bytes,
                      run_python)

U64_MAX = (1 << 64) - 1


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
                         lambda: engine.run_batch(Seq([("a", "b"), ("c", "d")], fail_at=1)),
                         lambda: engine.retrieve_tools("q", ["a"], Index(ValueError("x"))),
                         lambda: engine.retrieve_tools("q", ["a"], Index(1 << 64)),
                         lambda: engine.run("\ud800", "")):
                try:
                    call()
                except (RuntimeError, LookupError, ValueError, OverflowError, UnicodeEncodeError):
                    pass
            engine.retrieve_tools(LyingStr("weather"), [LyingStr("a")], Index(U64_MAX))

    loop(100)  # warm the allocator
    before = rss_bytes()
    loop(2000)
    growth = rss_bytes() - before
    print(f"RSS growth over 2,000 rounds of hostile paths: {growth} bytes")
    assert growth < RSS_BOUND_BYTES
