# Fixtures for the tarvix_rs module tests: tiny random models written with
# the safetensors package (a few hundred to a few thousand parameters, fixed
# seeds), a small vocabulary, and helpers for hand-built container bytes.
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import save

# Ids 0-5 have fixed roles: 1 start/stop, 3 unknown, 4 stripped from the front
# of the output, 5 query/tool separator. The rest spell JSON and tool names.
VOCAB = [
    "<pad>",        # 0
    "</s>",         # 1
    "<s>",          # 2
    "<unk>",        # 3
    "<lead>",       # 4
    "<sep>",        # 5
    "{",            # 6
    "}",            # 7
    '"',            # 8
    ":",            # 9
    ",",            # 10
    "name",         # 11
    "arguments",    # 12
    "get_weather",  # 13
    "send_email",   # 14
    "city",         # 15
    "to",           # 16
    "\u2581",       # 17
    "\u2581what",   # 18
    "\u2581weather",  # 19
    "\u2581in",     # 20
    "\u2581Paris",  # 21
    "\u2581mail",   # 22
    "\u2581bob",    # 23
    "\u2581is",     # 24
    "\u2581the",    # 25
    "[",            # 26
    "]",            # 27
    "type",         # 28
    "string",       # 29
    "a", "b", "c", "d", "e", "l", "m", "n", "o", "r", "s", "t", "w",  # 30-42
    "<0x0A>",       # 43
    "\u00e9",       # 44
]
VOCAB_TEXT = "\n".join(VOCAB)

TOOLS_JSON = json.dumps([
    {"name": "get_weather", "description": "Weather for a city",
     "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}},
    {"name": "send_email", "description": "Send a mail",
     "parameters": {"type": "object", "properties": {"to": {"type": "string"}}}},
])

QUERIES = [
    "what is the weather in Paris",
    "mail bob",
    "weather",
    "",
    "\u00e9t\u00e9 \u00e0 Paris",
]


def group_layout(in_feat):
    """(g, G) of the 4-bit layout: g = min(I, 32), G = ceil(I / g)."""
    g = min(in_feat, 32)
    return g, -(-in_feat // g)


def prequantize(rng, in_feat, out_feat):
    """Random 4-bit weights in the stored layout, plus the float matrix they
    stand for. Scales are powers of two and every group holds a 7 or -7, so
    re-quantizing the float matrix reproduces the same nibbles and scales."""
    g, groups = group_layout(in_feat)
    padded = g * groups
    q = rng.integers(-7, 8, size=(padded, out_feat)).astype(np.int64)
    q[in_feat:, :] = 0
    for t in range(groups):
        q[t * g, :] = rng.choice([-7, 7], size=out_feat)
    scales = (2.0 ** rng.integers(-6, -2, size=(groups, out_feat))).astype(np.float32)
    nibbles = (q & 0xF).astype(np.uint8)
    packed = (nibbles[0::2, :] | (nibbles[1::2, :] << 4)).astype(np.uint8)
    floats = np.zeros((in_feat, out_feat), dtype=np.float32)
    for k in range(in_feat):
        floats[k, :] = q[k, :].astype(np.float32) * scales[k // g, :]
    return packed.view(np.int8), scales, floats


def build_model(seed=0, *, d_model=8, num_heads=2, num_kv_heads=1, enc_layers=1,
                dec_layers=1, ffn_dim=16, feedforward=True, vocab_size=None,
                max_enc_len=64, max_dec_len=12, activation="swiglu",
                contrastive=None, prequantized=False, as_floats_of_prequantized=False,
                metadata=None, drop=(), extra=None):
    """Weights bytes of a tiny random model.

    contrastive: None or (H, P) for the optional head. prequantized stores every
    projection as packed bytes (I8) plus ".scale"; as_floats_of_prequantized
    stores the float matrices those bytes stand for instead (same seed, same
    model). metadata overrides / adds keys (a value None removes the key); drop
    removes tensors; extra adds tensors.
    """
    rng = np.random.default_rng(seed)
    vocab_size = len(VOCAB) if vocab_size is None else vocab_size
    head_dim = d_model // num_heads
    tensors = {}

    def linear(name, in_feat, out_feat):
        if prequantized or as_floats_of_prequantized:
            packed, scales, floats = prequantize(rng, in_feat, out_feat)
            if prequantized:
                tensors[name] = packed
                tensors[name + ".scale"] = scales
            else:
                tensors[name] = floats
        else:
            tensors[name] = (rng.standard_normal((in_feat, out_feat)) * 0.5).astype(np.float32)

    def vector(name, n):
        tensors[name] = (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)

    def attention(prefix):
        linear(prefix + ".wq", d_model, head_dim * num_heads)
        linear(prefix + ".wk", d_model, head_dim * num_kv_heads)
        linear(prefix + ".wv", d_model, head_dim * num_kv_heads)
        linear(prefix + ".wo", head_dim * num_heads, d_model)
        vector(prefix + ".q_norm", head_dim)
        vector(prefix + ".k_norm", head_dim)

    def ffn(prefix):
        if feedforward:
            linear(prefix + ".ffn.gate_proj", d_model, ffn_dim)
            linear(prefix + ".ffn.up_proj", d_model, ffn_dim)
            linear(prefix + ".ffn.down_proj", ffn_dim, d_model)
            tensors[prefix + ".ffn_gate"] = np.array([0.7], dtype=np.float32)
            vector(prefix + ".ffn_norm", d_model)

    tensors["embedding"] = rng.standard_normal((vocab_size, d_model)).astype(np.float32)
    for i in range(enc_layers):
        p = f"encoder.{i}"
        ffn(p)
        attention(p + ".self_attn")
        tensors[p + ".self_attn_gate"] = np.array([0.9], dtype=np.float32)
        vector(p + ".norm", d_model)
    for i in range(dec_layers):
        p = f"decoder.{i}"
        ffn(p)
        attention(p + ".self_attn")
        tensors[p + ".self_attn_gate"] = np.array([0.9], dtype=np.float32)
        vector(p + ".self_attn_norm", d_model)
        attention(p + ".cross_attn")
        tensors[p + ".cross_attn_gate"] = np.array([0.8], dtype=np.float32)
        vector(p + ".cross_attn_norm", d_model)
    vector("encoder_final_norm", d_model)
    vector("decoder_final_norm", d_model)
    if contrastive is not None:
        hidden, proj = contrastive
        tensors["contrastive_hidden_kernel"] = rng.standard_normal(
            (d_model, hidden)).astype(np.float32)
        tensors["contrastive_hidden_bias"] = (
            0.1 * rng.standard_normal(hidden)).astype(np.float32)
        tensors["contrastive_proj_kernel"] = rng.standard_normal((hidden, proj)).astype(np.float32)

    for name in drop:
        tensors.pop(name, None)
    tensors.update(extra or {})

    meta = {
        "d_model": str(d_model), "num_heads": str(num_heads),
        "num_kv_heads": str(num_kv_heads), "num_encoder_layers": str(enc_layers),
        "num_decoder_layers": str(dec_layers), "vocab_size": str(vocab_size),
        "max_enc_len": str(max_enc_len), "max_dec_len": str(max_dec_len),
        "ffn_dim": str(ffn_dim), "no_feedforward": "false" if feedforward else "true",
        "activation": activation, "rope_theta": "10000.0",
    }
    for key, value in (metadata or {}).items():
        if value is None:
            meta.pop(key, None)
        else:
            meta[key] = value
    return save(tensors, metadata=meta)


def container(header, data=b"", *, length=None):
    """Hand-built container bytes: 8-byte little-endian header length, the
    header (a str, bytes or JSON-able object), then the data area."""
    if not isinstance(header, (str, bytes)):
        header = json.dumps(header)
    if isinstance(header, str):
        header = header.encode("utf-8")
    n = len(header) if length is None else length
    return struct.pack("<Q", n) + header + data


def retype(blob, name, dtype, shape):
    """Rewrites one tensor's dtype and shape in a container's header, keeping
    its bytes (used to declare packed weights as I4)."""
    (n,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + n])
    header[name]["dtype"] = dtype
    header[name]["shape"] = shape
    return container(header, blob[8 + n:])


# Resident-memory checks: growth over many calls must stay under this bound
# (allocator noise measured on a plain build is 0 bytes; a leaked result string
# per call grows it by about 0.9 MB over the memory tests' loops). Under a
# sanitizer build freed memory sits in the quarantine, so they are skipped.
RSS_BOUND_BYTES = 512 * 1024
needs_plain_rss = pytest.mark.skipif(
    not os.path.exists("/proc/self/statm") or bool(os.environ.get("TARVIX_SANITIZED")),
    reason="needs /proc and the allocator of a plain build")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def free_strings(value, schema):
    """The string values of a call's arguments that the request must spell
    out: every string that no enum or const of its schema fixes."""
    if isinstance(value, str):
        return [] if "enum" in schema or "const" in schema else [value]
    if isinstance(value, list):
        return [s for v in value for s in free_strings(v, schema.get("items", {}))]
    if isinstance(value, dict):
        props = schema.get("properties", {})
        return [s for k, v in value.items() for s in free_strings(v, props.get(k, {}))]
    return []


# Time bounds catch hangs and quadratic blow-ups, not speed; under a
# sanitizer build they grow by this factor.
SLOW = 15 if os.environ.get("TARVIX_SANITIZED") else 1


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter next to the fixtures (so it can import
    conftest); a crash there is a clean test failure here."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          cwd=os.path.dirname(os.path.abspath(__file__)),
                          capture_output=True, text=True, timeout=timeout * SLOW)


# ---------------------------------------------------------------------------
# Arguments that misbehave while being converted


class Index:
    """top_k by __index__: returns `value`, or raises it when it is an
    exception."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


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


class RaisingIter(list):
    """A list whose iteration fails at once."""

    def __iter__(self):
        raise RuntimeError("no iteration")


class LyingStr(str):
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


@pytest.fixture(scope="session")
def tarvix_rs():
    import tarvix_rs as module
    return module


@pytest.fixture(scope="session")
def engine(tarvix_rs):
    return tarvix_rs.TarvixEngine.from_bytes(build_model(seed=1), VOCAB_TEXT)


@pytest.fixture(scope="session")
def stream_engine(tarvix_rs):
    """A seed whose outputs vary with the query and never stop early."""
    return tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5), VOCAB_TEXT)


@pytest.fixture(scope="session")
def head_engine(tarvix_rs):
    return tarvix_rs.TarvixEngine.from_bytes(
        build_model(seed=2, contrastive=(6, 5)), VOCAB_TEXT)


@pytest.fixture
def write_files(tmp_path):
    """Writes weights bytes and a vocabulary (str or bytes) to files; returns
    both paths as str."""
    def write(weights, vocab=VOCAB_TEXT):
        w = tmp_path / "model.safetensors"
        v = tmp_path / "vocab.txt"
        w.write_bytes(weights)
        v.write_bytes(vocab.encode("utf-8") if isinstance(vocab, str) else vocab)
        return str(w), str(v)
    return write
