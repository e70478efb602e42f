# Tests for the `tarvix` command line and its helpers: each command on a
# small random model and on the shipped demo model (when it is installed),
# usage and file errors with their exit codes, the configuration and
# warnings `inspect` reports, and the bit-exact 4-bit conversion.
import json
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

from conftest import QUERIES, TOOLS_JSON, VOCAB_TEXT, build_model, retype

from tarvix import models
from tarvix.quantize import convert_bytes, dequantize_bytes, quantize
from tarvix.result import decode_byte_tokens

DEMO = models.demo_dir()
COMPACT_TOOLS = json.dumps(json.loads(TOOLS_JSON), separators=(",", ":"))
needs_demo = pytest.mark.skipif(DEMO is None, reason="the demo model is not installed")


def tarvix(*argv, timeout=300, stdin=None):
    """Runs the command line in a fresh interpreter: (exit code, out, err)."""
    p = subprocess.run([sys.executable, "-m", "tarvix.cli", *map(str, argv)],
                       capture_output=True, text=True, timeout=timeout, input=stdin)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    """A random float model with a contrastive head, as a model directory."""
    d = tmp_path_factory.mktemp("model")
    (d / "weights.safetensors").write_bytes(build_model(seed=5, contrastive=(6, 5)))
    (d / "vocab.txt").write_text(VOCAB_TEXT, encoding="utf-8")
    (d / "tools.json").write_text(TOOLS_JSON, encoding="utf-8")
    return d


@pytest.fixture(scope="module")
def engine_of(tarvix_rs):
    def load(directory):
        return tarvix_rs.TarvixEngine.load(os.path.join(directory, "weights.safetensors"),
                                           os.path.join(directory, "vocab.txt"))
    return load


def bits(vector):
    """Float list as its float32 bit patterns, so NaN and -0.0 compare exactly."""
    return None if vector is None else np.asarray(vector, dtype=np.float32).view(np.uint32).tolist()


# ----------------------------------------------------------- usage and help

@pytest.mark.parametrize("command", [[], ["run"], ["retrieve"], ["inspect"], ["quantize"]])
def test_every_command_has_help(command):
    code, out, _ = tarvix(*command, "--help")
    assert code == 0 and out.startswith("usage: tarvix")


def test_console_script_is_installed():
    exe = shutil.which("tarvix")
    if exe is None:
        pytest.skip("package not installed with pip")
    assert subprocess.run([exe, "--version"], capture_output=True, text=True).stdout.startswith("tarvix ")


@pytest.mark.parametrize("argv, message", [
    ([], "required: COMMAND"),
    (["frobnicate"], "invalid choice"),
    (["run"], "required: query"),
    (["run", "--weights", "w.safetensors", "q"], "--weights and --vocab must be given together"),
    (["run", "--model", "m", "--weights", "w", "--vocab", "v", "q"], "cannot be combined"),
    (["run", "--shortlist", "two", "q"], "expected a whole number"),
    (["retrieve", "-k", "-1", "q"], "expected a whole number"),
    (["run", "--threads", "0", "q"], "expected a whole number >= 1"),
    (["inspect"], "required: FILE"),
    (["quantize", "in.safetensors"], "required: OUT"),
])
def test_usage_errors_exit_2(argv, message):
    code, out, err = tarvix(*argv)
    assert code == 2 and out == ""
    assert message in err


# ----------------------------------------------------------- file errors

@pytest.fixture(scope="module")
def bad_files(tmp_path_factory, model_dir):
    d = tmp_path_factory.mktemp("bad")
    files = {
        "short": b"\x01\x02",
        "truncated": struct.pack("<Q", 1000) + b"{}",
        "refused": build_model(seed=1, metadata={"num_heads": "0"}),
        "tools_not_json": b"[{\"name\": ",
        "tools_object": b"{\"name\": \"get_weather\"}",
        "tools_surrogate": b"[{\"name\": \"get_\\ud800\"}]",
        "vocab_not_utf8": b"a\nb\xff\n",
        "headless": build_model(seed=1),
    }
    for name, blob in files.items():
        (d / name).write_bytes(blob)
    (d / "empty_dir").mkdir()
    return d


@pytest.mark.parametrize("argv, message", [
    (["run", "--weights", "{bad}/nope", "--vocab", "{m}/vocab.txt", "--tools", "{m}/tools.json",
      "q"], "No such file or directory (os error 2)"),
    (["run", "--weights", "{bad}/truncated", "--vocab", "{m}/vocab.txt", "--tools",
      "{m}/tools.json", "q"], "truncated header"),
    (["run", "--weights", "{m}/weights.safetensors", "--vocab", "{bad}/vocab_not_utf8",
      "--tools", "{m}/tools.json", "q"], "is not valid UTF-8 text"),
    (["run", "--weights", "{m}/weights.safetensors", "--vocab", "{bad}/nope", "--tools",
      "{m}/tools.json", "q"], "cannot read vocabulary {bad}/nope: No such file or directory"),
    (["run", "--weights", "{bad}/refused", "--vocab", "{m}/vocab.txt", "--tools",
      "{m}/tools.json", "q"], "num_heads must be > 0"),
    (["run", "--weights", "{m}/weights.safetensors", "--vocab", "{m}/vocab.txt", "q"],
     "no tool list"),
    (["run", "--model", "{bad}/empty_dir", "q"], "has no weights.safetensors"),
    (["run", "--model", "{bad}/nowhere", "q"], "model directory not found"),
    (["run", "--model", "{m}", "--tools", "{bad}/tools_not_json", "q"], "is not valid JSON"),
    (["run", "--model", "{m}", "--tools", "{bad}/tools_object", "q"], "JSON array of tool objects"),
    (["run", "--model", "{m}", "--tools", "{bad}/missing.json", "q"], "cannot read tools file"),
    (["run", "--model", "{m}", "--tools", "{bad}/tools_surrogate", "q"], "not valid Unicode"),
    (["run", "--model", "{m}", "--tools", "{m}/tools.json", "--threads", "65", "q"],
     "threads must be from 1 to 64, got 65"),
    (["retrieve", "--weights", "{bad}/headless", "--vocab", "{m}/vocab.txt",
      "--tools", "{m}/tools.json", "q"], "no contrastive head"),
    (["inspect", "{bad}/nope"], "cannot read"),
    (["inspect", "{bad}/short"], "buffer too short"),
    (["inspect", "{bad}/truncated"], "truncated header"),
    (["quantize", "{bad}/truncated", "{bad}/out1"], "truncated header"),
    (["quantize", "{bad}/refused", "{bad}/out2"], "num_heads must be > 0"),
    (["quantize", "{bad}/nope", "{bad}/out3"], "no such file"),
    (["quantize", "{m}/weights.safetensors", "{m}/vocab.txt"], "exists; pass --force"),
])
def test_file_errors_exit_1(bad_files, model_dir, argv, message):
    argv = [a.format(bad=bad_files, m=model_dir) for a in argv]
    message = message.format(bad=bad_files, m=model_dir)
    code, out, err = tarvix(*argv)
    assert code == 1, err
    assert err.startswith("tarvix: error: ") and message in err
    assert "Traceback" not in err


def test_quantize_refuses_to_overwrite_its_input(model_dir):
    w = model_dir / "weights.safetensors"
    code, _, err = tarvix("quantize", w, w, "--force")
    assert code == 1 and "same file" in err


# ----------------------------------------------------------- run and retrieve

def test_run_prints_the_engines_call(model_dir, engine_of, tmp_path):
    """The tools file is passed in compact form, where the engine finds the
    tool names; a pretty-printed file, an OpenAI one or standard input give
    the same call. The random model's text is no valid call: exit code 1."""
    eng = engine_of(model_dir)
    pretty = tmp_path / "pretty.json"
    pretty.write_text(json.dumps(json.loads(TOOLS_JSON), indent=2), encoding="utf-8")
    openai = tmp_path / "openai.json"
    openai.write_text(json.dumps([{"type": "function", "function": t}
                                  for t in json.loads(TOOLS_JSON)]), encoding="utf-8")
    for query in QUERIES[:3]:
        want = eng.run(query, COMPACT_TOOLS) + "\n"
        for tools in (model_dir / "tools.json", pretty, openai):
            code, out, err = tarvix("run", "--unguided", "--shortlist", 0, "--model", model_dir,
                                    "--tools", tools, query)
            assert code == 1 and out == want
            assert err.startswith("tarvix: error: invalid call: ")
        code, out, _ = tarvix("run", "--unguided", "--shortlist", 0, "--model", model_dir,
                              "--tools", "-", query, stdin=TOOLS_JSON)
        assert code == 1 and out == want


def test_run_stream_shows_every_piece(model_dir, engine_of):
    eng = engine_of(model_dir)
    query = QUERIES[0]
    pieces = []
    final = eng.run_stream(query, COMPACT_TOOLS, lambda i, p: pieces.append(p))
    code, out, err = tarvix("run", "--unguided", "--shortlist", 0, "--stream", "--model", model_dir,
                            "--tools", model_dir / "tools.json", query)
    assert code == 1 and out == final + "\n"
    assert err.startswith(decode_byte_tokens("".join(pieces).lstrip()) + "\ntarvix: error: ")


@pytest.mark.parametrize("argv", [[], ["--shortlist", "1"], ["--tools", "TOOLS"]])
def test_run_passes_the_best_ranked_tool_by_default(model_dir, engine_of, argv):
    """With the directory's catalogue or a --tools list, retrieval chooses
    the tool by default and only that one goes to the model, as with
    --shortlist 1; -v names it."""
    eng = engine_of(model_dir)
    query = QUERIES[1]
    tools = json.loads(TOOLS_JSON)
    best = eng.retrieve_tools(query, [t["description"] for t in tools], 1)[0][0]
    argv = [model_dir / "tools.json" if a == "TOOLS" else a for a in argv]
    code, out, err = tarvix("run", "--unguided", "--model", model_dir, "-v", *argv, query)
    assert code == 1
    assert out == eng.run(query, json.dumps([tools[best]], separators=(",", ":"))) + "\n"
    assert tools[best]["name"] in err


@pytest.mark.parametrize("k", [0, 1, 5])
def test_retrieve_table_follows_the_ranking(model_dir, engine_of, k):
    eng = engine_of(model_dir)
    tools = json.loads(TOOLS_JSON)
    want = eng.retrieve_tools(QUERIES[0], [t["description"] for t in tools], k)
    code, out, _ = tarvix("retrieve", "--model", model_dir, "-k", k, QUERIES[0])
    lines = out.splitlines()
    assert code == 0 and lines[0].split() == ["rank", "score", "tool", "description"]
    rows = [line.split(None, 3) for line in lines[1:]]
    assert [(r[0], r[1], r[2]) for r in rows] == [
        (str(n + 1), "%.4f" % s, tools[i]["name"]) for n, (i, s) in enumerate(want)]


def test_run_jsonl_prints_one_result_a_line_in_order(model_dir, engine_of, tmp_path):
    """Requests with their own tools, with the shared --tools, and as bare
    texts; from a file and from standard input."""
    eng = engine_of(model_dir)
    tools = json.loads(TOOLS_JSON)
    lines = [json.dumps({"query": QUERIES[0]}),
             "",
             json.dumps({"query": QUERIES[1], "tools": {"tools": [
                 {"type": "function", "function": tools[1]}]}}),
             json.dumps(QUERIES[2])]
    want = [eng.run(QUERIES[0], COMPACT_TOOLS),
            eng.run(QUERIES[1], json.dumps([tools[1]], separators=(",", ":"))),
            eng.run(QUERIES[2], COMPACT_TOOLS)]
    requests = tmp_path / "requests.jsonl"
    requests.write_text("\n".join(lines) + "\n", encoding="utf-8")
    for source, stdin in ((requests, None), ("-", "\n".join(lines))):
        code, out, err = tarvix("run", "--unguided", "--shortlist", 0, "--model", model_dir, "--tools",
                                model_dir / "tools.json", "--processes", 2, "--jsonl", source,
                                stdin=stdin)
        assert code == 1 and out.splitlines() == want
        assert "line 3: invalid call" in err and "Traceback" not in err


@pytest.mark.parametrize("lines, message", [
    (["{\"query\": "], "line 1 is not valid JSON"),
    (["{\"q\": \"x\"}"], "line 1 must be a JSON object with a \"query\" text"),
    (["\"x\"", "{\"query\": \"y\", \"tools\": []}"], "line 2: the tool list is empty"),
])
def test_run_jsonl_refuses_bad_lines(model_dir, lines, message):
    code, out, err = tarvix("run", "--model", model_dir, "--jsonl", "-", stdin="\n".join(lines))
    assert code == 1 and out == "" and message in err


def test_retrieve_json(model_dir, engine_of):
    eng = engine_of(model_dir)
    tools = json.loads(TOOLS_JSON)
    want = eng.retrieve_tools(QUERIES[0], [t["description"] for t in tools], 2)
    code, out, _ = tarvix("retrieve", "--json", "--model", model_dir, "-k", 2, QUERIES[0])
    assert code == 0
    assert [(r["rank"], r["position"], r["name"], r["score"]) for r in json.loads(out)] == [
        (n + 1, i, tools[i]["name"], s) for n, (i, s) in enumerate(want)]


# ----------------------------------------------------------- inspect

def inspect_json(tmp_path, blob):
    path = tmp_path / "w.safetensors"
    path.write_bytes(blob)
    code, out, err = tarvix("inspect", "--json", path)
    return code, json.loads(out), err


def test_inspect_reports_tensors_parameters_and_head(tmp_path):
    blob = build_model(seed=3, d_model=40, num_heads=4, num_kv_heads=2, ffn_dim=70,
                       contrastive=(7, 3))
    code, r, _ = inspect_json(tmp_path, blob)
    assert code == 0 and r["load"] == {"ok": True, "error": None, "warnings": []}
    assert r["contrastive_head"] == {"status": "present", "hidden": 7, "dim": 3}
    roles = {t["name"]: t["role"] for t in r["tensors"]}
    assert roles["encoder.0.ffn.down_proj"] == "float, quantized at load"
    assert roles["embedding"] == "float, embedding"
    # 18 projections of the tiny model; embedding, norms, gates and head in floats.
    linear = 2 * (3 * 40 * 70) + 2 * (2 * 40 * 40 + 2 * 40 * 20) + 2 * 40 * 40 + 2 * 40 * 20
    floats = 45 * 40 + 7 * 40 + 7 + 7 * 3 + (2 + 3 + 2) * 40 + 6 * 10 + 5
    assert r["parameters"]["4-bit"] == linear
    assert r["parameters"]["float"] == floats
    assert r["parameters"]["total"] == linear + floats


@pytest.mark.parametrize("metadata, field, value, source", [
    ({}, "d_model", 8, "metadata"),
    ({"rope_theta": None}, "rope_theta", 10000.0, "default"),
    ({"rope_theta": "5e5"}, "rope_theta", 500000.0, "metadata"),
    ({"rope_theta": "0.1"}, "rope_theta", float(np.float32(0.1)), "metadata"),
    ({"rope_theta": " 5"}, "rope_theta", 10000.0, "default"),
    ({"vocab_size": "+45"}, "vocab_size", 45, "metadata"),
    ({"max_dec_len": "12 "}, "max_dec_len", 512, "default"),
    ({"max_dec_len": "-3"}, "max_dec_len", 512, "default"),
    ({"max_enc_len": None, "max_seq_len": "256"}, "max_enc_len", 256, "metadata (max_seq_len)"),
    ({"max_enc_len": "128", "max_seq_len": "256"}, "max_enc_len", 128, "metadata"),
    ({"max_enc_len": None}, "max_enc_len", 1024, "default"),
    ({"activation": "SwiGLU"}, "activation", "relu", "default"),
    ({"activation": "geglu"}, "activation", "geglu", "metadata"),
    ({"no_feedforward": "yes", "ffn_dim": "16"}, "no_feedforward", False, "metadata"),
    ({"no_feedforward": "True"}, "no_feedforward", True, "metadata"),
    ({"no_feedforward": None}, "no_feedforward", True, "default"),
])
def test_inspect_reads_the_configuration_like_the_engine(tmp_path, metadata, field, value, source):
    _, r, _ = inspect_json(tmp_path, build_model(seed=1, metadata=metadata))
    assert r["config"][field]["value"] == value
    assert r["config"][field]["source"] == source


@pytest.mark.parametrize("make, warning", [
    (lambda: build_model(seed=1, drop=["encoder.0.self_attn.wq"]),
     "Warning: missing tensor encoder.0.self_attn.wq, using zeros"),
    (lambda: build_model(seed=1, extra={"decoder.0.self_attn.wo.scale": np.ones(7, np.float32)}),
     "Warning: decoder.0.self_attn.wo.scale length 7 is not divisible by out_feat 8; "
     "falling back to re-quantize"),
    (lambda: build_model(seed=1, contrastive=(6, 5), extra={
        "contrastive_hidden_bias": np.ones(4, np.float32)}),
     "[tarvix] contrastive head shape mismatch \u2014 skipping"),
    (lambda: retype(build_model(seed=1), "encoder.0.self_attn.wq", "I4", [5]),
     ["[tarvix] I4 tensor shape mismatch: bytes*2=512 but shape=[5] (vol=5); returning empty",
      "Warning: missing tensor encoder.0.self_attn.wq, using zeros"]),
])
def test_inspect_shows_the_engines_own_warnings(tmp_path, make, warning):
    code, r, _ = inspect_json(tmp_path, make())
    assert code == 0
    assert r["load"]["warnings"] == (warning if isinstance(warning, list) else [warning])


def test_inspect_exits_1_when_loading_fails(tmp_path):
    path = tmp_path / "w.safetensors"
    path.write_bytes(build_model(seed=1, metadata={"vocab_size": "46"}))
    code, out, _ = tarvix("inspect", path)
    assert code == 1
    assert "load: fails: embedding size mismatch: got 360, expected 368" in out
    assert "tensors (" in out  # the table is still shown


# ----------------------------------------------------------- the quantizer

@pytest.mark.parametrize("weights, in_feat, out_feat, want_bytes, want_scales", [
    # scale 7/7 = 1; inputs 0,1 -> 1, -2 (0xE); 2,3 -> 7, 0.5 rounds away to 1.
    ([1.0, -2.0, 7.0, 0.5], 4, 1, [0xE1, 0x17], [1.0]),
    # Ties round away from zero: 2.5 -> 3, -2.5 -> -3 (0xD).
    ([2.5, -2.5, 7.0, 0.0], 4, 1, [0xD3, 0x07], [1.0]),
    # All zeros: zero bytes, the 1e-8 floor as the scale.
    ([0.0, 0.0], 2, 1, [0x00], [np.float32(1e-8)]),
    # A NaN never wins the maximum and quantizes to 0.
    ([np.nan, 3.5, 7.0, -7.0], 4, 1, [0x40 | 0x0, 0x97], [1.0]),
    # Odd in_feat: the last input has no nibble.
    ([7.0, 1.0, 2.0], 3, 1, [0x17], [1.0]),
])
def test_quantizer_worked_cases(weights, in_feat, out_feat, want_bytes, want_scales):
    packed, scales = quantize(np.array(weights, np.float32), in_feat, out_feat)
    assert packed.ravel().tolist() == want_bytes
    assert bits(scales.ravel()) == bits(want_scales)


def test_quantizer_pads_the_last_group():
    """I = 40: g = 32, two groups; inputs 40-63 pack as zero nibbles."""
    w = np.arange(1, 41, dtype=np.float32).reshape(40, 1)
    packed, scales = quantize(w, 40, 1)
    assert packed.shape == (32, 1) and scales.shape == (2, 1)
    assert bits(scales.ravel()) == bits([np.float32(32) / np.float32(7), np.float32(40) / np.float32(7)])
    assert packed[20:].ravel().tolist() == [0] * 12


def assert_same_behaviour(tarvix_rs, a_bytes, b_bytes, vocab=VOCAB_TEXT, tools=COMPACT_TOOLS,
                          queries=QUERIES):
    a = tarvix_rs.TarvixEngine.from_bytes(a_bytes, vocab)
    b = tarvix_rs.TarvixEngine.from_bytes(b_bytes, vocab)
    assert a.contrastive_dim() == b.contrastive_dim()
    for q in queries:
        assert a.run(q, tools) == b.run(q, tools)
        assert bits(a.encode_contrastive(q)) == bits(b.encode_contrastive(q))


def special_values_model():
    """Float projections holding NaNs, exact rounding ties and subnormals."""
    blob = build_model(seed=9, contrastive=(6, 5))
    from tarvix.container import parse
    c = parse(blob)
    w = c.tensor_f32("encoder.0.self_attn.wq").reshape(8, 8).copy()
    w[0, 0], w[1, 1], w[2, 2] = np.nan, 1e-42, -1e-41
    w[:, 3] = [7.0, 2.5, -2.5, 0.5, -0.5, 3.5, 1.5, 0.0]   # scale 1: every tie
    w[:, 5] = np.float32(1e-40)                           # scale at the 1e-8 floor
    return build_model(seed=9, contrastive=(6, 5), extra={"encoder.0.self_attn.wq": w})


@pytest.mark.parametrize("name, make", [
    ("float", lambda: build_model(seed=1)),
    ("float with head", lambda: build_model(seed=2, contrastive=(6, 5))),
    ("odd widths", lambda: build_model(seed=4, d_model=6, num_heads=2, num_kv_heads=1, ffn_dim=9)),
    ("two groups", lambda: build_model(seed=3, d_model=40, num_heads=4, num_kv_heads=2,
                                       ffn_dim=70, contrastive=(7, 3))),
    ("geglu", lambda: build_model(seed=6, activation="geglu")),
    ("special values", special_values_model),
    ("stale scale", lambda: build_model(seed=1, extra={
        "decoder.0.self_attn.wo.scale": np.ones(7, np.float32)})),
    ("partly pre-quantized", lambda: build_model(
        seed=7, prequantized=True, drop=["encoder.0.self_attn.wq.scale"],
        extra={"encoder.0.self_attn.wq": np.linspace(-1, 1, 64, dtype=np.float32)})),
])
def test_quantize_round_trip_is_bit_identical(tarvix_rs, tmp_path, name, make):
    src, dst = tmp_path / "in.safetensors", tmp_path / "out.safetensors"
    src.write_bytes(make())
    code, out, err = tarvix("quantize", src, dst)
    assert code == 0, err
    assert out.startswith("converted ")
    assert "size: %d bytes -> %d bytes" % (src.stat().st_size, dst.stat().st_size) in out
    assert_same_behaviour(tarvix_rs, src.read_bytes(), dst.read_bytes())
    # Every projection is now pre-quantized, so a second pass changes nothing.
    again, report = convert_bytes(dst.read_bytes())
    assert report.converted == [] and again == dst.read_bytes()


def test_quantize_keeps_metadata_and_other_tensors(tmp_path):
    blob = build_model(seed=2, contrastive=(6, 5), metadata={"note": "kept \\\"as\\\" is",
                                                               "max_dec_len": "12 "})
    out, report = convert_bytes(blob)
    from tarvix.container import parse
    a, b = parse(blob), parse(out)
    assert a.metadata == b.metadata
    assert len(report.converted) == 18
    for name in a.tensors:
        if name not in report.converted:
            assert a.tensor_bytes(name) == b.tensor_bytes(name), name
    for name in report.converted:
        assert b.tensors[name].dtype == "I4" and b.tensors[name + ".scale"].dtype == "F32"


def test_quantize_refuses_a_weight_of_the_wrong_size(tmp_path):
    src = tmp_path / "in.safetensors"
    src.write_bytes(build_model(seed=1, extra={"encoder.0.self_attn.wq": np.ones(5, np.float32)}))
    code, _, err = tarvix("quantize", src, tmp_path / "out.safetensors")
    assert code == 1 and "weight size mismatch for encoder.0.self_attn.wq: got 5, expected 64" in err
    assert not (tmp_path / "out.safetensors").exists()


# ----------------------------------------------------------- the shipped model

@needs_demo
def test_demo_inspect_loads_cleanly():
    code, out, err = tarvix("inspect", "--json", os.path.join(DEMO, "weights.safetensors"))
    r = json.loads(out)
    assert code == 0 and r["load"]["ok"] and r["load"]["warnings"] == []
    assert r["contrastive_head"]["status"] == "present"
    assert all(t["role"] != "float, quantized at load" for t in r["tensors"])


@needs_demo
def test_demo_run_and_retrieve(engine_of, tmp_path):
    eng = engine_of(DEMO)
    with open(os.path.join(DEMO, "eval.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f][:3]
    for row in rows:
        tools = tmp_path / "tools.json"
        tools.write_text(row["tools_json"], encoding="utf-8")
        for threads in (1, 2):
            code, out, _ = tarvix("run", "--unguided", "--shortlist", 0, "--threads", threads,
                                  "--tools", tools, row["query"])
            assert code == 0 and json.loads(out) == json.loads(eng.run(row["query"],
                                                                       row["tools_json"]))
    code, out, _ = tarvix("retrieve", "-k", 3, rows[0]["query"])
    assert code == 0 and len(out.splitlines()) == 4


@needs_demo
def test_demo_float_export_converts_back_bit_identically(tarvix_rs, tmp_path):
    """The shipped weights written as floats, then converted by the command:
    both files load to the same calls and embeddings."""
    with open(os.path.join(DEMO, "weights.safetensors"), "rb") as f:
        floats = dequantize_bytes(f.read())
    src, dst = tmp_path / "float.safetensors", tmp_path / "q4.safetensors"
    src.write_bytes(floats)
    code, out, err = tarvix("quantize", src, dst)
    assert code == 0, err
    with open(os.path.join(DEMO, "vocab.txt"), encoding="utf-8") as f:
        vocab = f.read()
    with open(os.path.join(DEMO, "eval.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f][:4]
    a = tarvix_rs.TarvixEngine.from_bytes(src.read_bytes(), vocab)
    b = tarvix_rs.TarvixEngine.from_bytes(dst.read_bytes(), vocab)
    for row in rows:
        assert a.run(row["query"], row["tools_json"]) == b.run(row["query"], row["tools_json"])
        assert bits(a.encode_contrastive(row["query"])) == bits(b.encode_contrastive(row["query"]))
    assert dst.stat().st_size < src.stat().st_size
