# The model configuration as the engine derives it from a container's
# metadata strings (same keys, parse rules, defaults and checks), each value
# with where it came from, and the tensor naming scheme the loader reads.
import math
import re
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Dict, List, Optional, Tuple

import numpy as np

from .container import parse_u64

# Field, metadata key, default, in the order the loader reads them.
INTEGER_FIELDS = [
    ("d_model", 512), ("num_heads", 8), ("num_kv_heads", 4),
    ("num_encoder_layers", 12), ("num_decoder_layers", 8), ("vocab_size", 8192),
    ("max_dec_len", 512), ("ffn_dim", 2048),
]
DEFAULT_MAX_ENC_LEN = 1024
DEFAULT_ROPE_THETA = 10000.0
ACTIVATIONS = {"swiglu": "swiglu", "geglu": "geglu"}  # anything else: relu

_DECIMAL = re.compile(r"(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


def parse_f32(text) -> Optional[float]:
    """The engine's rope_theta grammar: optional sign, then a decimal with
    optional fraction and exponent, or inf / infinity / nan in any case; the
    value rounded once, to nearest with ties to even, to single precision."""
    body = text[1:] if text[:1] in ("+", "-") else text
    if body.lower() in ("inf", "infinity", "nan"):
        return float(text)
    if not _DECIMAL.match(body):
        return None
    negative = text.startswith("-")
    d = float(text)
    if math.isinf(d) or d == 0.0:
        # Beyond the double range is beyond the single range too; below the
        # smallest double it rounds to zero in single precision as well.
        return math.copysign(d, -1.0 if negative else 1.0)
    x = abs(Fraction(text))
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if Fraction(2) ** e > x:
        e -= 1                      # now 2**e <= x < 2**(e + 1)
    quantum = Fraction(2) ** (max(e, -126) - 23)   # 24-bit significand
    value = round(x / quantum) * quantum           # round() ties to even
    if value >= 2 ** 128:
        return -math.inf if negative else math.inf
    return -float(value) if negative else float(value)


@dataclass
class Setting:
    value: object
    source: str   # "metadata", "metadata (max_seq_len)" or "default"
    note: str = ""  # why a present metadata value was not used


@dataclass
class Config:
    settings: Dict[str, Setting] = field(default_factory=dict)

    def __getattr__(self, name):
        settings = self.__dict__.get("settings", {})
        if name in settings:
            return settings[name].value
        raise AttributeError(name)

    @property
    def head_dim(self):
        return self.d_model // self.num_heads

    @property
    def kv_dim(self):
        return self.head_dim * self.num_kv_heads

    def error(self) -> Optional[str]:
        """The engine's refusal message for this configuration, or None."""
        if self.num_heads == 0:
            return "num_heads must be > 0"
        if self.num_kv_heads == 0:
            return "num_kv_heads must be > 0"
        if self.d_model == 0:
            return "d_model must be > 0"
        if self.d_model % self.num_heads:
            return "d_model must be divisible by num_heads"
        if self.num_heads % self.num_kv_heads:
            return "num_heads must be divisible by num_kv_heads"
        if self.vocab_size == 0:
            return "vocab_size must be > 0"
        if not self.no_feedforward and self.ffn_dim == 0:
            return "ffn_dim must be > 0 when feed-forward blocks are enabled"
        return None


def _ignored(raw):
    return "metadata value %r not understood" % raw


def from_metadata(metadata: Dict[str, str]) -> Config:
    s = {}
    enc = metadata.get("max_enc_len")
    seq = metadata.get("max_seq_len")
    if enc is not None and parse_u64(enc) is not None:
        s["max_enc_len"] = Setting(parse_u64(enc), "metadata")
    elif seq is not None and parse_u64(seq) is not None:
        s["max_enc_len"] = Setting(parse_u64(seq), "metadata (max_seq_len)",
                                   _ignored(enc) if enc is not None else "")
    else:
        notes = [_ignored(v) for v in (enc, seq) if v is not None]
        s["max_enc_len"] = Setting(DEFAULT_MAX_ENC_LEN, "default", "; ".join(notes))

    act = metadata.get("activation")
    if act is None:
        s["activation"] = Setting("relu", "default")
    elif act in ACTIVATIONS:
        s["activation"] = Setting(act, "metadata")
    else:
        s["activation"] = Setting("relu", "default", _ignored(act))

    for name, default in INTEGER_FIELDS:
        raw = metadata.get(name)
        v = parse_u64(raw) if raw is not None else None
        if v is not None:
            s[name] = Setting(v, "metadata")
        else:
            s[name] = Setting(default, "default", _ignored(raw) if raw is not None else "")

    raw = metadata.get("no_feedforward")
    if raw is None:
        s["no_feedforward"] = Setting(True, "default")
    else:
        s["no_feedforward"] = Setting(raw in ("1", "true", "True"), "metadata")

    raw = metadata.get("rope_theta")
    theta = parse_f32(raw) if raw is not None else None
    if theta is not None:
        s["rope_theta"] = Setting(theta, "metadata")
    else:
        s["rope_theta"] = Setting(float(np.float32(DEFAULT_ROPE_THETA)), "default",
                                  _ignored(raw) if raw is not None else "")
    return Config(s)


# Tensor roles in the naming scheme.
LINEAR, VECTOR, SCALAR, EMBEDDING, HEAD = "linear", "vector", "scalar", "embedding", "head"


@dataclass
class Slot:
    """One tensor name the loader reads: its role and, for a linear weight,
    (in_feat, out_feat); for a vector, the length used when it is absent."""
    name: str
    role: str
    in_feat: int = 0
    out_feat: int = 0
    length: int = 0


def naming_scheme(c: Config) -> List[Slot]:
    """Every tensor name the loader reads for this configuration, in the
    order it reads them."""
    slots = [Slot("embedding", EMBEDDING, length=c.vocab_size * c.d_model)]
    d, q, kv, hd = c.d_model, c.head_dim * c.num_heads, c.kv_dim, c.head_dim

    def ffn(prefix):
        if c.no_feedforward:
            return
        slots.extend([
            Slot(prefix + ".ffn.gate_proj", LINEAR, d, c.ffn_dim),
            Slot(prefix + ".ffn.up_proj", LINEAR, d, c.ffn_dim),
            Slot(prefix + ".ffn.down_proj", LINEAR, c.ffn_dim, d),
            Slot(prefix + ".ffn_gate", SCALAR),
            Slot(prefix + ".ffn_norm", VECTOR, length=d),
        ])

    def attention(prefix):
        slots.extend([
            Slot(prefix + ".wq", LINEAR, d, q), Slot(prefix + ".wk", LINEAR, d, kv),
            Slot(prefix + ".wv", LINEAR, d, kv), Slot(prefix + ".wo", LINEAR, q, d),
            Slot(prefix + ".q_norm", VECTOR, length=hd), Slot(prefix + ".k_norm", VECTOR, length=hd),
        ])

    for i in range(c.num_encoder_layers):
        p = "encoder.%d" % i
        ffn(p)
        attention(p + ".self_attn")
        slots += [Slot(p + ".self_attn_gate", SCALAR), Slot(p + ".norm", VECTOR, length=d)]
    for i in range(c.num_decoder_layers):
        p = "decoder.%d" % i
        ffn(p)
        attention(p + ".self_attn")
        slots += [Slot(p + ".self_attn_gate", SCALAR), Slot(p + ".self_attn_norm", VECTOR, length=d)]
        attention(p + ".cross_attn")
        slots += [Slot(p + ".cross_attn_gate", SCALAR), Slot(p + ".cross_attn_norm", VECTOR, length=d)]
    slots += [Slot("encoder_final_norm", VECTOR, length=d),
              Slot("decoder_final_norm", VECTOR, length=d)]
    slots += [Slot(n, HEAD) for n in
              ("contrastive_proj_kernel", "contrastive_hidden_kernel", "contrastive_hidden_bias")]
    return slots


def group_layout(in_feat) -> Tuple[int, int, int]:
    """(g, G, byte rows) of the 4-bit layout: g = min(I, 32) inputs per scale
    group, G = ceil(I / g) groups, (G * g) // 2 rows of packed bytes."""
    g = min(in_feat, 32)
    groups = -(-in_feat // g)
    return g, groups, groups * g // 2
