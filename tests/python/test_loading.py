# Building engines: load (file paths) and from_bytes, the OSError message of
# every loading failure, warning lines on standard error, argument
# conversion of both constructors, the contrastive head width, and malformed
# or hostile input run in a subprocess so that a crash fails cleanly.
import gc
import os
import struct

import numpy as np
import pytest
from safetensors.numpy import save

from conftest import (QUERIES, TOOLS_JSON, VOCAB_TEXT, build_model, container, retype,
                      run_python)


def load_error(tarvix_rs, weights, vocab=VOCAB_TEXT):
    with pytest.raises(OSError) as info:
        tarvix_rs.TarvixEngine.from_bytes(weights, vocab)
    assert type(info.value) is OSError
    assert len(info.value.args) == 1
    return info.value.args[0]


# ---------------------------------------------------------------------------
# Files


def test_load_from_files_matches_from_bytes(tarvix_rs, write_files):
    weights = build_model(seed=1)
    engine = tarvix_rs.TarvixEngine.load(*write_files(weights))
    same = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    for query in QUERIES:
        assert engine.run(query, TOOLS_JSON) == same.run(query, TOOLS_JSON)


def test_load_by_keyword(tarvix_rs, write_files):
    w, v = write_files(build_model(seed=1))
    engine = tarvix_rs.TarvixEngine.load(vocab_path=v, weights_path=w)
    assert isinstance(engine, tarvix_rs.TarvixEngine)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'vocab_path'"):
        tarvix_rs.TarvixEngine.load(w)


def test_missing_weights_file_is_reported_before_the_vocabulary(tarvix_rs, tmp_path):
    with pytest.raises(OSError) as info:
        tarvix_rs.TarvixEngine.load(str(tmp_path / "absent.safetensors"),
                                    str(tmp_path / "also_absent.txt"))
    assert type(info.value) is OSError
    assert info.value.args == ("No such file or directory (os error 2)",)


@pytest.mark.parametrize("weights", [None, b"", b"\x03\x00\x00\x00\x00\x00\x00\x00{\xff}"],
                         ids=["unreadable", "too-short", "bad-header"])
def test_vocabulary_is_never_opened_when_weights_fail(tmp_path, weights):
    # The vocabulary path is a FIFO with no writer: opening it would block
    # and the subprocess would time out.
    fifo = tmp_path / "vocab.fifo"
    os.mkfifo(fifo)
    w = tmp_path / "model.safetensors"
    if weights is None:
        w = tmp_path / "absent"
    else:
        w.write_bytes(weights)
    result = run_python(f"""
        import tarvix_rs
        try:
            tarvix_rs.TarvixEngine.load({str(w)!r}, {str(fifo)!r})
        except OSError as exc:
            print("OSError", exc)
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("OSError ")


@pytest.mark.parametrize("which", ["weights", "vocab"])
def test_os_error_texts(tarvix_rs, write_files, tmp_path, which):
    w, v = write_files(build_model(seed=1))
    directory = str(tmp_path)
    missing = str(tmp_path / "nope")
    for path, message in [(missing, "No such file or directory (os error 2)"),
                          (directory, "Is a directory (os error 21)"),
                          (missing + "\0x", "file name contained an unexpected NUL byte")]:
        args = (path, v) if which == "weights" else (w, path)
        with pytest.raises(OSError) as info:
            tarvix_rs.TarvixEngine.load(*args)
        assert type(info.value) is OSError
        assert info.value.args == (message,)


def test_vocabulary_must_be_utf8(tarvix_rs, write_files):
    w, v = write_files(build_model(seed=1), VOCAB_TEXT.encode() + b"\n\xff")
    with pytest.raises(OSError) as info:
        tarvix_rs.TarvixEngine.load(w, v)
    assert info.value.args == ("stream did not contain valid UTF-8",)


def test_empty_vocabulary_file_loads(tarvix_rs, write_files):
    engine = tarvix_rs.TarvixEngine.load(*write_files(build_model(seed=1), b""))
    assert isinstance(engine.run("weather", TOOLS_JSON), str)


# ---------------------------------------------------------------------------
# Argument conversion of the constructors (before any file is touched)


class Text(str):
    pass


class Blob(bytes):
    pass


@pytest.mark.parametrize("args, message", [
    ((5, "v"), "argument 'weights_path': 'int' object cannot be converted to 'PyString'"),
    ((b"w", "v"), "argument 'weights_path': 'bytes' object cannot be converted to 'PyString'"),
    (("/nonexistent/w", None), "argument 'vocab_path': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_load_conversion_errors(tarvix_rs, args, message):
    # The weights path does not exist: a TypeError proves that conversion of
    # both arguments comes before reading.
    with pytest.raises(TypeError) as info:
        tarvix_rs.TarvixEngine.load(*args)
    assert str(info.value) == message


def test_load_path_object_is_refused(tarvix_rs, tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'weights_path': 'PosixPath' object cannot be converted to 'PyString'$"):
        tarvix_rs.TarvixEngine.load(tmp_path / "w", "v")


def test_load_lone_surrogate_raises_the_encoding_error(tarvix_rs):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        tarvix_rs.TarvixEngine.load("/nonexistent/\udc80", "v")


def test_load_accepts_str_subclasses(tarvix_rs, write_files):
    w, v = write_files(build_model(seed=1))
    assert tarvix_rs.TarvixEngine.load(Text(w), Text(v)).contrastive_dim() == 0


@pytest.mark.parametrize("make, kind", [(bytearray, "bytearray"), (memoryview, "memoryview"),
                                        (lambda b: np.frombuffer(b, np.uint8), "ndarray"),
                                        (lambda b: b.decode("latin-1"), "str")])
def test_from_bytes_accepts_only_bytes(tarvix_rs, make, kind):
    weights = build_model(seed=1)
    with pytest.raises(TypeError) as info:
        tarvix_rs.TarvixEngine.from_bytes(make(weights), VOCAB_TEXT)
    assert str(info.value) == (
        f"argument 'weights_bytes': '{kind}' object cannot be converted to 'PyBytes'")


def test_from_bytes_conversion_errors(tarvix_rs):
    with pytest.raises(TypeError, match=r"^argument 'vocab_text': 'bytes' object cannot be converted to 'PyString'$"):
        tarvix_rs.TarvixEngine.from_bytes(b"", VOCAB_TEXT.encode())
    with pytest.raises(UnicodeEncodeError):
        tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1), "a\ud800b")


def test_from_bytes_copies_the_buffer(tarvix_rs):
    weights = Blob(build_model(seed=1))
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, Text(VOCAB_TEXT))
    expected = tarvix_rs.TarvixEngine.from_bytes(bytes(weights), VOCAB_TEXT).run("weather", TOOLS_JSON)
    del weights
    gc.collect()
    assert engine.run("weather", TOOLS_JSON) == expected


# ---------------------------------------------------------------------------
# Container, configuration and embedding messages


# Every container message is checked in full by the reader's own tests
# (tests/cpp/safetensors_test.cpp); here, that a frame error, a header error
# and a loader error each reach Python as a plain OSError carrying the message.
CONTAINER_CASES = [
    ("empty", b"", "buffer too short"),
    ("header-past-end", container("{}", length=100), "truncated header"),
    ("no-dtype", container('{"t": {"shape": [1], "data_offsets": [0, 4]}}'), "missing dtype for t"),
    ("no-tensors", container("{}"), "missing embedding tensor"),
]


@pytest.mark.parametrize("name, weights, message", CONTAINER_CASES, ids=[c[0] for c in CONTAINER_CASES])
def test_container_messages(tarvix_rs, name, weights, message):
    assert load_error(tarvix_rs, weights) == message


def test_embedding_offsets_past_the_data(tarvix_rs):
    weights = container({"embedding": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}},
                        b"\x00" * 8)
    assert load_error(tarvix_rs, weights).startswith("tensor offset out of range")


CONFIG_CASES = [
    ({"num_heads": "0"}, "num_heads must be > 0"),
    ({"num_kv_heads": "0"}, "num_kv_heads must be > 0"),
    ({"d_model": "0"}, "d_model must be > 0"),
    ({"num_heads": "3"}, "d_model must be divisible by num_heads"),
    ({"num_heads": "4", "num_kv_heads": "3"}, "num_heads must be divisible by num_kv_heads"),
    ({"vocab_size": "0"}, "vocab_size must be > 0"),
    ({"vocab_size": "44"}, "embedding size mismatch: got 360, expected 352"),
    ({"d_model": "16", "num_heads": "2"}, "embedding size mismatch: got 360, expected 720"),
]


@pytest.mark.parametrize("metadata, message", CONFIG_CASES)
def test_configuration_messages(tarvix_rs, metadata, message):
    assert load_error(tarvix_rs, build_model(seed=1, metadata=metadata)) == message


def test_missing_embedding(tarvix_rs):
    assert load_error(tarvix_rs, build_model(seed=1, drop=["embedding"])) == "missing embedding tensor"


DEFAULT_CASES = [
    # No metadata at all: 8192 x 512 values expected.
    ("no-metadata", None, "embedding size mismatch: got 10, expected 4194304"),
    # Unparsable values fall back to the defaults silently.
    ("bad-numbers", {"d_model": "-5", "vocab_size": "256 "},
     "embedding size mismatch: got 10, expected 4194304"),
    ("plus-sign", {"vocab_size": "+2", "d_model": "+4", "num_heads": "2", "num_kv_heads": "1"},
     "embedding size mismatch: got 10, expected 8"),
    # Defaults of num_heads (8) and num_kv_heads (4) are checked against d_model.
    ("default-heads", {"d_model": "12"}, "d_model must be divisible by num_heads"),
    ("default-kv-heads", {"num_heads": "6", "d_model": "12"},
     "num_heads must be divisible by num_kv_heads"),
]


@pytest.mark.parametrize("name, metadata, message", DEFAULT_CASES, ids=[c[0] for c in DEFAULT_CASES])
def test_defaults_when_metadata_is_absent(tarvix_rs, name, metadata, message):
    weights = save({"embedding": np.arange(10, dtype=np.float32)}, metadata=metadata)
    assert load_error(tarvix_rs, weights) == message


def test_vocabulary_is_read_before_the_engine_is_built(tarvix_rs, write_files):
    w, v = write_files(build_model(seed=1, metadata={"num_heads": "0"}), b"\xff")
    with pytest.raises(OSError) as info:
        tarvix_rs.TarvixEngine.load(w, v)
    assert info.value.args == ("stream did not contain valid UTF-8",)


# ---------------------------------------------------------------------------
# Warnings: whole lines on standard error, loading continues


def stderr_lines(capfd):
    return capfd.readouterr().err.splitlines()


def test_clean_model_writes_nothing(tarvix_rs, capfd):
    tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1, contrastive=(6, 5)), VOCAB_TEXT)
    tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1, prequantized=True), VOCAB_TEXT)
    assert capfd.readouterr().err == ""


def test_missing_projection_warns(tarvix_rs, capfd):
    engine = tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=1, drop=["encoder.0.self_attn.wq", "decoder.0.cross_attn.wo"]), VOCAB_TEXT)
    assert stderr_lines(capfd) == [
        "Warning: missing tensor encoder.0.self_attn.wq, using zeros",
        "Warning: missing tensor decoder.0.cross_attn.wo, using zeros",
    ]
    assert isinstance(engine.run("weather", TOOLS_JSON), str)


def test_feedforward_tensors_not_read_when_disabled(tarvix_rs, capfd):
    tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1, feedforward=False), VOCAB_TEXT)
    weights = build_model(seed=1, drop=["encoder.0.ffn.up_proj"], metadata={"no_feedforward": "True"})
    tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    assert capfd.readouterr().err == ""
    weights = build_model(seed=1, drop=["encoder.0.ffn.up_proj"])
    tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    assert stderr_lines(capfd) == ["Warning: missing tensor encoder.0.ffn.up_proj, using zeros"]


def test_missing_norms_and_gates_are_silent(tarvix_rs, capfd):
    weights = build_model(seed=1, drop=["encoder.0.norm", "decoder.0.self_attn_gate",
                                        "encoder_final_norm", "decoder.0.cross_attn.q_norm"])
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    assert capfd.readouterr().err == ""
    assert isinstance(engine.run("weather", TOOLS_JSON), str)


def test_scale_length_not_divisible_requantizes(tarvix_rs, capfd):
    # Float weight (8 -> 4) with a 7-value scale: warned, then quantized from
    # the floats, giving the same engine as without the scale.
    name = "decoder.0.self_attn.wk"
    extra = {name + ".scale": np.ones(7, dtype=np.float32)}
    engine = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1, extra=extra), VOCAB_TEXT)
    assert stderr_lines(capfd) == [
        f"Warning: {name}.scale length 7 is not divisible by out_feat 4; falling back to re-quantize"]
    plain = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1), VOCAB_TEXT)
    for query in QUERIES:
        assert engine.run(query, TOOLS_JSON) == plain.run(query, TOOLS_JSON)


def test_contrastive_shape_mismatch_warns(tarvix_rs, capfd):
    extra = {"contrastive_hidden_bias": np.zeros(5, dtype=np.float32)}  # H 5, kernel holds 8 x 6
    engine = tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=1, contrastive=(6, 5), extra=extra), VOCAB_TEXT)
    assert stderr_lines(capfd) == ["[tarvix] contrastive head shape mismatch \u2014 skipping"]
    assert engine.contrastive_dim() == 0
    assert engine.encode_contrastive("weather") is None
    assert engine.retrieve_tools("weather", ["a", "b"], 2) == []


def test_two_of_three_contrastive_tensors_is_no_head(tarvix_rs, capfd):
    engine = tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=1, contrastive=(6, 5), drop=["contrastive_hidden_bias"]), VOCAB_TEXT)
    assert capfd.readouterr().err == ""
    assert engine.contrastive_dim() == 0
    assert engine.encode_contrastive("weather") is None


def test_i4_shape_mismatch_warns_and_counts_as_absent(tarvix_rs, capfd):
    # A norm stored as I4 with 3 bytes but shape [5]: absent, so zeros.
    norm = np.frombuffer(b"\x71\x8f\x00", dtype=np.int8).copy()
    weights = retype(build_model(seed=1, extra={"encoder_final_norm": norm}),
                     "encoder_final_norm", "I4", [5])
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)
    assert stderr_lines(capfd) == [
        "[tarvix] I4 tensor shape mismatch: bytes*2=6 but shape=[5] (vol=5); returning empty"]
    zeros = build_model(seed=1, extra={"encoder_final_norm": np.zeros(8, dtype=np.float32)})
    expected = tarvix_rs.TarvixEngine.from_bytes(zeros, VOCAB_TEXT)
    for query in QUERIES:
        assert engine.run(query, TOOLS_JSON) == expected.run(query, TOOLS_JSON)


# ---------------------------------------------------------------------------
# Pre-quantized weights and the contrastive width


def test_prequantized_weights_equal_their_float_form(tarvix_rs):
    quantized = tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=5, prequantized=True, contrastive=(6, 4)), VOCAB_TEXT)
    floats = tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=5, as_floats_of_prequantized=True, contrastive=(6, 4)), VOCAB_TEXT)
    for query in QUERIES:
        assert quantized.run(query, TOOLS_JSON) == floats.run(query, TOOLS_JSON)
        assert quantized.encode_contrastive(query) == floats.encode_contrastive(query)


def test_prequantized_weight_declared_as_i4(tarvix_rs, capfd):
    name = "encoder.0.self_attn.wq"
    base = build_model(seed=5, prequantized=True)
    as_i4 = retype(base, name, "I4", [8, 8])  # 32 bytes hold 64 nibbles
    a = tarvix_rs.TarvixEngine.from_bytes(base, VOCAB_TEXT)
    b = tarvix_rs.TarvixEngine.from_bytes(as_i4, VOCAB_TEXT)
    assert capfd.readouterr().err == ""
    for query in QUERIES:
        assert a.run(query, TOOLS_JSON) == b.run(query, TOOLS_JSON)


def test_contrastive_dim(tarvix_rs):
    plain = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1), VOCAB_TEXT)
    head = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1, contrastive=(6, 5)), VOCAB_TEXT)
    assert plain.contrastive_dim() == 0
    assert head.contrastive_dim() == 5
    assert type(head.contrastive_dim()) is int


# ---------------------------------------------------------------------------
# Crash-prone input in a separate interpreter


def test_malformed_and_hostile_input_never_crashes(tmp_path):
    good = build_model(seed=3, contrastive=(4, 3))
    (tmp_path / "good.bin").write_bytes(good)
    result = run_python(f"""
        import random, struct, json, gc
        import tarvix_rs
        from tarvix_rs import TarvixEngine as E
        good = open({str(tmp_path / "good.bin")!r}, "rb").read()
        vocab = {VOCAB_TEXT!r}
        rng = random.Random(7)
        outcomes = {{"ok": 0, "OSError": 0}}

        def attempt(blob, text=vocab):
            try:
                e = E.from_bytes(blob, text)
            except OSError:
                outcomes["OSError"] += 1
                return
            outcomes["ok"] += 1
            e.run("what is the weather", '[{{"name":"get_weather"}}]')
            e.encode_contrastive("weather")
            e.retrieve_tools("weather", ["a", ""], 5)

        # Every truncation at a stride, and random byte flips.
        for n in range(0, len(good), 97):
            attempt(good[:n])
        for _ in range(150):
            b = bytearray(good)
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            attempt(bytes(b))

        def header(entries, data=b""):
            h = json.dumps(entries).encode()
            return struct.pack("<Q", len(h)) + h + data

        meta = {{"__metadata__": {{"d_model": "4", "num_heads": "1", "num_kv_heads": "1",
                                  "vocab_size": "2", "num_encoder_layers": "1",
                                  "num_decoder_layers": "1", "no_feedforward": "true"}}}}
        emb = {{"embedding": {{"dtype": "F32", "shape": [8], "data_offsets": [0, 32]}}}}
        hostile = [
            dict(meta, **emb, **{{"encoder.0.self_attn.wq": {{"dtype": "F32", "shape": [1], "data_offsets": [32, 16]}}}}),
            dict(meta, **emb, **{{"encoder.0.self_attn.wq": {{"dtype": "F32", "shape": [1], "data_offsets": [0, 18446744073709551615]}}}}),
            dict(meta, **emb, **{{"encoder.0.self_attn.wq": {{"dtype": "I8", "shape": [1], "data_offsets": [0, 2]}},
                                 "encoder.0.self_attn.wq.scale": {{"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}}}}),
            dict(meta, **emb, **{{"encoder.0.self_attn.wq": {{"dtype": "I4", "shape": [18446744073709551615, 2], "data_offsets": [0, 4]}}}}),
            dict(meta, **emb, **{{"contrastive_proj_kernel": {{"dtype": "F32", "shape": [1], "data_offsets": [0, 0]}},
                                 "contrastive_hidden_kernel": {{"dtype": "F32", "shape": [1], "data_offsets": [0, 0]}},
                                 "contrastive_hidden_bias": {{"dtype": "F32", "shape": [1], "data_offsets": [0, 0]}}}}),
            dict({{"__metadata__": {{"d_model": "4", "num_heads": "1", "num_kv_heads": "1",
                                    "vocab_size": "4611686018427387904"}}}}, **emb),
            dict({{"__metadata__": {{"max_enc_len": "0", "max_dec_len": "0", "d_model": "4", "num_heads": "1",
                                    "num_kv_heads": "1", "vocab_size": "2", "num_encoder_layers": "0",
                                    "num_decoder_layers": "0"}}}}, **emb),
        ]
        for entries in hostile:
            attempt(header(entries, bytes(32)))
        attempt(good, "")
        attempt(good, "\\n" * 1000)

        # Hostile arguments on a working engine.
        e = E.from_bytes(good, vocab)
        class BadLen(list):
            def __len__(self): return 1 << 62
        class RaisingLen(list):
            def __len__(self): raise RuntimeError("len")
        print(e.run_batch(BadLen([("a", "b")])) == [e.run("a", "b")])
        print(e.run_batch(RaisingLen([("a", "b")])) == [e.run("a", "b")])
        print(len(e.retrieve_tools("q", BadLen(["a", "b"]), 1 << 63)))
        print(e.run("\\0" * 50, "\\0[{{\\"name\\":\\"x\\0\\"}}]"))
        print(e.run("x" * 5000, "[" * 5000))
        print(len(e.encode_contrastive("weather " * 2000)))
        print("outcomes", outcomes["ok"] > 0, outcomes["OSError"] > 0)
    """, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert lines[:3] == ["True", "True", "2"]
    assert lines[-1] == "outcomes True True"
