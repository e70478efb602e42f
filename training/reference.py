"""PyTorch reference of the tarvix model: the engine's architecture and formulas written out
readably (float32, CPU), usable for training (padded batches, optional 4-bit fake
quantization) and for checking the engine. Loads and saves the engine's weights layout.

Linear weights are stored input-major, (in_feat, out_feat), exactly as the file holds them,
so y = x @ W. Norm weights are offsets from 1. Gates are scalar logits passed through a sigmoid.
"""
import json
import math
import struct
from dataclasses import dataclass, asdict

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

ROUND_HALF = 0.4999999701976776  # the engine's rounding bias, a float32 just below 0.5
SCALE_FLOOR = 9.99999993922529e-09  # 1e-8 as float32
RMS_EPS = 1e-6
L2_EPS = 1e-12


@dataclass
class Config:
    d_model: int = 128
    num_heads: int = 4
    num_kv_heads: int = 2
    num_encoder_layers: int = 2
    num_decoder_layers: int = 2
    vocab_size: int = 1536
    max_enc_len: int = 256
    max_dec_len: int = 48
    ffn_dim: int = 256
    no_feedforward: bool = False
    activation: str = "swiglu"  # "relu", "swiglu" or "geglu"
    rope_theta: float = 10000.0
    contrastive_hidden: int = 128  # 0: no contrastive head
    contrastive_dim: int = 64

    @property
    def head_dim(self):
        return self.d_model // self.num_heads

    def metadata(self):
        """The "__metadata__" strings the engine reads its configuration from."""
        keys = ["d_model", "num_heads", "num_kv_heads", "num_encoder_layers", "num_decoder_layers",
                "vocab_size", "max_enc_len", "max_dec_len", "ffn_dim"]
        meta = {k: str(getattr(self, k)) for k in keys}
        meta["no_feedforward"] = "true" if self.no_feedforward else "false"
        meta["activation"] = self.activation
        meta["rope_theta"] = repr(float(self.rope_theta))
        meta["contrastive_hidden"] = str(self.contrastive_hidden)  # informational only
        meta["contrastive_dim"] = str(self.contrastive_dim)
        return meta

    @classmethod
    def from_metadata(cls, meta):
        """The configuration the engine reads from these metadata strings (its own reader,
        defaults included), plus the informational contrastive sizes."""
        from tarvix import config as engine_config  # the engine's reader, built from its C++
        c = cls()
        for name, setting in engine_config.from_metadata(meta).settings.items():
            setattr(c, name, setting.value)
        for k in ("contrastive_hidden", "contrastive_dim"):
            if k in meta:
                setattr(c, k, int(meta[k]))
        return c


# ---------------------------------------------------------------------------
# 4-bit weights: groups of g = min(in_feat, 32) inputs per output share one scale
# max|w| / 7; values round half away from zero and clamp to [-8, 7].

def quantize_codes(w):
    """w: (I, O) float32 -> (codes (P, O) int8 with P = I padded to a multiple of g, scales (G, O))."""
    i_feat, o_feat = w.shape
    g = min(i_feat, 32)
    groups = (i_feat + g - 1) // g
    padded = torch.zeros(groups * g, o_feat, dtype=torch.float32)
    padded[:i_feat] = w.detach().float()
    blocks = padded.view(groups, g, o_feat)
    scales = torch.clamp(blocks.abs().amax(dim=1) / 7.0, min=SCALE_FLOOR)
    ratio = blocks / scales[:, None, :]
    q = torch.trunc(ratio + torch.copysign(torch.full_like(ratio, ROUND_HALF), ratio))
    q = torch.clamp(q, -8, 7)
    return q.view(groups * g, o_feat).to(torch.int8), scales


def fake_quantize(w):
    """The quantize-dequantize round trip with straight-through gradients."""
    i_feat, o_feat = w.shape
    g = min(i_feat, 32)
    groups = (i_feat + g - 1) // g
    pad = groups * g - i_feat
    wp = F.pad(w, (0, 0, 0, pad)) if pad else w
    blocks = wp.view(groups, g, o_feat)
    scales = torch.clamp(blocks.detach().abs().amax(dim=1) / 7.0, min=SCALE_FLOOR)
    ratio = blocks.detach() / scales[:, None, :]
    q = torch.clamp(torch.trunc(ratio + torch.copysign(torch.full_like(ratio, ROUND_HALF), ratio)), -8, 7)
    deq = (q * scales[:, None, :]).view(groups * g, o_feat)[:i_feat]
    return w + (deq - w).detach()


def pack_nibbles(codes):
    """codes (P, O) int8 -> bytes laid out as (P/2, O): input 2p in the low nibble, 2p+1 high."""
    c = codes.numpy().astype(np.int16) & 0xF
    lo, hi = c[0::2], c[1::2]
    return ((hi << 4) | lo).astype(np.uint8)


def unpack_nibbles(packed, rows):
    """Inverse of pack_nibbles: (P/2, O) uint8 -> (P, O) float32 signed values."""
    b = packed.astype(np.int16)
    lo, hi = b & 0xF, (b >> 4) & 0xF
    lo = np.where(lo >= 8, lo - 16, lo)
    hi = np.where(hi >= 8, hi - 16, hi)
    out = np.empty((rows, packed.shape[1]), dtype=np.float32)
    out[0::2], out[1::2] = lo, hi
    return out


# ---------------------------------------------------------------------------
# Model pieces.

def rms_norm(x, w):
    """x * (1 / sqrt(mean(x^2) + 1e-6)) * (1 + w) over the last dimension."""
    inv = 1.0 / torch.sqrt(x.pow(2).mean(dim=-1, keepdim=True) + RMS_EPS)
    return (x * (w + 1.0)) * inv


def rope_table(cfg, rows):
    """cos, sin of shape (rows, head_dim // 2), built in float32 like the engine:
    angle(pos, i) = pos / theta ** ((i + i) / head_dim)."""
    d, half = cfg.head_dim, cfg.head_dim // 2
    i = torch.arange(half, dtype=torch.float32)
    exponent = (i + i) / torch.tensor(float(d), dtype=torch.float32)
    denom = torch.pow(torch.tensor(cfg.rope_theta, dtype=torch.float32), exponent)
    pos = torch.arange(rows, dtype=torch.float32)
    angle = pos[:, None] / denom[None, :]
    return torch.cos(angle), torch.sin(angle)


def apply_rope(x, cos, sin):
    """x: (B, T, H, d); element i pairs with element i + d/2 (split halves)."""
    half = cos.shape[-1]
    a, b = x[..., :half], x[..., half:2 * half]
    c, s = cos[None, :x.shape[1], None, :], sin[None, :x.shape[1], None, :]
    rotated = torch.cat([a * c - b * s, b * c + a * s], dim=-1)
    if x.shape[-1] > 2 * half:  # odd head_dim: the last element is not rotated
        rotated = torch.cat([rotated, x[..., 2 * half:]], dim=-1)
    return rotated


class Linear(nn.Module):
    """A projection stored input-major (in_feat, out_feat); fake-quantized when asked."""

    def __init__(self, i_feat, o_feat):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(i_feat, o_feat) / math.sqrt(i_feat))
        self.quant = False

    def forward(self, x):
        w = fake_quantize(self.weight) if self.quant else self.weight
        return x @ w


class Attention(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        hd, kv = cfg.head_dim, cfg.num_kv_heads * cfg.head_dim
        self.wq = Linear(cfg.d_model, cfg.num_heads * hd)
        self.wk = Linear(cfg.d_model, kv)
        self.wv = Linear(cfg.d_model, kv)
        self.wo = Linear(cfg.num_heads * hd, cfg.d_model)
        self.q_norm = nn.Parameter(torch.zeros(hd))
        self.k_norm = nn.Parameter(torch.zeros(hd))

    def forward(self, x, memory=None, rope=None, mask=None):
        """x: (B, T, D) queries; memory: (B, S, D) keys/values source (x itself when None).
        rope: (cos, sin) for self-attention, None for cross-attention (never rotated).
        mask: bool (B or 1, 1, T, S), True where a key may be attended to."""
        cfg = self.cfg
        src = x if memory is None else memory
        b, t, s = x.shape[0], x.shape[1], src.shape[1]
        q = rms_norm(self.wq(x).view(b, t, cfg.num_heads, cfg.head_dim), self.q_norm)
        k = rms_norm(self.wk(src).view(b, s, cfg.num_kv_heads, cfg.head_dim), self.k_norm)
        v = self.wv(src).view(b, s, cfg.num_kv_heads, cfg.head_dim)
        if rope is not None:
            q, k = apply_rope(q, *rope), apply_rope(k, *rope)
        # Query head h reads key/value head h // (num_heads / num_kv_heads).
        group = cfg.num_heads // cfg.num_kv_heads
        k = k.repeat_interleave(group, dim=2)
        v = v.repeat_interleave(group, dim=2)
        scale = float(np.float32(cfg.head_dim) ** np.float32(-0.5))
        out = F.scaled_dot_product_attention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2),
                                             attn_mask=mask, scale=scale)
        return self.wo(out.transpose(1, 2).reshape(b, t, cfg.num_heads * cfg.head_dim))


class FeedForward(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.activation = cfg.activation
        self.gate_proj = Linear(cfg.d_model, cfg.ffn_dim)
        self.up_proj = Linear(cfg.d_model, cfg.ffn_dim)
        self.down_proj = Linear(cfg.ffn_dim, cfg.d_model)

    def forward(self, x):
        g, u = self.gate_proj(x), self.up_proj(x)
        if self.activation == "swiglu":
            h = (g * torch.sigmoid(g)) * u
        elif self.activation == "geglu":
            t = torch.tanh((g + g * (g * (g * 0.044715))) * 0.7978846)
            h = u * ((g * 0.5) * (t + 1.0))
        else:
            h = torch.relu(g) * torch.relu(u)
        return self.down_proj(h)


def gate(x, logit, branch):
    return x + torch.sigmoid(logit) * branch


class EncoderLayer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.self_attn = Attention(cfg)
        self.norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.self_attn_gate = nn.Parameter(torch.zeros(1))
        self.ffn = None if cfg.no_feedforward else FeedForward(cfg)
        if self.ffn is not None:
            self.ffn_norm = nn.Parameter(torch.zeros(cfg.d_model))
            self.ffn_gate = nn.Parameter(torch.zeros(1))

    def forward(self, x, rope, mask):
        x = gate(x, self.self_attn_gate, self.self_attn(rms_norm(x, self.norm), rope=rope, mask=mask))
        if self.ffn is not None:
            x = gate(x, self.ffn_gate, self.ffn(rms_norm(x, self.ffn_norm)))
        return x


class DecoderLayer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.self_attn = Attention(cfg)
        self.self_attn_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.self_attn_gate = nn.Parameter(torch.zeros(1))
        self.cross_attn = Attention(cfg)
        self.cross_attn_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.cross_attn_gate = nn.Parameter(torch.zeros(1))
        self.ffn = None if cfg.no_feedforward else FeedForward(cfg)
        if self.ffn is not None:
            self.ffn_norm = nn.Parameter(torch.zeros(cfg.d_model))
            self.ffn_gate = nn.Parameter(torch.zeros(1))

    def forward(self, x, memory, rope, self_mask, cross_mask):
        x = gate(x, self.self_attn_gate, self.self_attn(rms_norm(x, self.self_attn_norm), rope=rope, mask=self_mask))
        x = gate(x, self.cross_attn_gate,
                 self.cross_attn(rms_norm(x, self.cross_attn_norm), memory=memory, mask=cross_mask))
        if self.ffn is not None:
            x = gate(x, self.ffn_gate, self.ffn(rms_norm(x, self.ffn_norm)))
        return x


class TarvixModel(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.embedding = nn.Parameter(torch.randn(cfg.vocab_size, cfg.d_model) / math.sqrt(cfg.d_model))
        self.encoder = nn.ModuleList(EncoderLayer(cfg) for _ in range(cfg.num_encoder_layers))
        self.decoder = nn.ModuleList(DecoderLayer(cfg) for _ in range(cfg.num_decoder_layers))
        self.encoder_final_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.decoder_final_norm = nn.Parameter(torch.zeros(cfg.d_model))
        if cfg.contrastive_hidden > 0:
            h, p = cfg.contrastive_hidden, cfg.contrastive_dim
            self.contrastive_hidden_kernel = nn.Parameter(torch.randn(cfg.d_model, h) / math.sqrt(cfg.d_model))
            self.contrastive_hidden_bias = nn.Parameter(torch.zeros(h))
            self.contrastive_proj_kernel = nn.Parameter(torch.randn(h, p) / math.sqrt(h))
        rows = max(cfg.max_enc_len, cfg.max_dec_len)
        cos, sin = rope_table(cfg, rows)
        self.register_buffer("rope_cos", cos, persistent=False)
        self.register_buffer("rope_sin", sin, persistent=False)
        # sqrt(d_model) in float32, the engine's embedding scale.
        self.embed_scale = float(np.sqrt(np.float32(cfg.d_model)))
        self.embedding_f16 = False

    def set_quant(self, on, embedding_f16=False):
        """Fake-quantize every projection; with embedding_f16 also round the embedding to
        half precision (straight-through), as save_quantized(..., embedding_dtype="F16") stores it."""
        for m in self.modules():
            if isinstance(m, Linear):
                m.quant = on
        self.embedding_f16 = on and embedding_f16

    def table(self):
        """The embedding as the engine holds it."""
        e = self.embedding
        if getattr(self, "embedding_f16", False):
            return e + (e.detach().half().float() - e.detach())
        return e

    def encode(self, tokens, lengths=None):
        """tokens: (B, T) ids, right-padded; lengths: (B,) valid counts (all T when None).
        Returns the encoder output after the final norm, (B, T, D)."""
        b, t = tokens.shape
        x = self.table()[tokens] * self.embed_scale
        mask = None
        if lengths is not None:
            valid = torch.arange(t)[None, :] < lengths[:, None]  # (B, T)
            mask = valid[:, None, None, :]
        rope = (self.rope_cos, self.rope_sin)
        for layer in self.encoder:
            x = layer(x, rope, mask)
        return rms_norm(x, self.encoder_final_norm)

    def decode(self, memory, dec_in, enc_lengths=None):
        """Teacher-forced decoder: dec_in (B, U) ids starting with 1. Returns logits (B, U, V)."""
        b, u = dec_in.shape
        table = self.table()
        x = table[dec_in] * self.embed_scale
        self_mask = torch.ones(u, u, dtype=torch.bool).tril()[None, None]
        cross_mask = None
        if enc_lengths is not None:
            valid = torch.arange(memory.shape[1])[None, :] < enc_lengths[:, None]
            cross_mask = valid[:, None, None, :]
        rope = (self.rope_cos, self.rope_sin)
        for layer in self.decoder:
            x = layer(x, memory, rope, self_mask, cross_mask)
        x = rms_norm(x, self.decoder_final_norm)
        return x @ table.t()

    def contrastive(self, tokens, lengths=None):
        """Mean pool -> dense + ReLU -> projection -> L2 normalise (eps 1e-12 under the root)."""
        x = self.encode(tokens, lengths)
        if lengths is None:
            m = x.mean(dim=1)
        else:
            valid = (torch.arange(tokens.shape[1])[None, :] < lengths[:, None]).float()
            m = (x * valid[..., None]).sum(dim=1) / lengths[:, None].float()
        h = torch.relu(m @ self.contrastive_hidden_kernel + self.contrastive_hidden_bias)
        e = h @ self.contrastive_proj_kernel
        return e / torch.sqrt((e * e).sum(dim=-1, keepdim=True) + L2_EPS)

    @torch.no_grad()
    def greedy(self, prompt, allowed=None, max_len=None):
        """Unbatched greedy decode from id 1 to id 1 (recomputing the prefix each step).
        allowed(prefix_ids) -> additive bias (V,) or None. Returns (ids, per-step top-2 gaps)."""
        memory = self.encode(torch.tensor([prompt]))
        ids, gaps = [], []
        for _ in range(max_len or self.cfg.max_dec_len):
            logits = self.decode(memory, torch.tensor([[1] + ids]))[0, -1]
            if allowed is not None:
                bias = allowed(ids)
                if bias is not None:
                    logits = logits + bias
            top = torch.topk(logits, 2).values
            gaps.append(float(top[0] - top[1]))
            # Ties go to the highest id, as in the engine.
            best = int(len(logits) - 1 - torch.argmax(logits.flip(0)))
            if best == 1:
                break
            ids.append(best)
        return ids, gaps


# ---------------------------------------------------------------------------
# Weights files. Float files go through the safetensors package; the 4-bit export uses
# the same container written by hand, since the package has no 4-bit element type.

def linear_names(model):
    return {name[:-len(".weight")] for name, p in model.named_parameters() if name.endswith(".weight")}


def state_tensors(model):
    """name -> float32 numpy array in the engine's naming scheme (linears input-major)."""
    out = {}
    for name, p in model.named_parameters():
        arr = p.detach().float().numpy()
        if name.endswith(".weight"):
            name = name[:-len(".weight")]
        out[name] = np.ascontiguousarray(arr)
    return out


def save_float(model, path):
    from safetensors.numpy import save_file
    save_file(state_tensors(model), path, metadata=model.cfg.metadata())


def save_quantized(model, path, embedding_dtype="F32"):
    """Every projection as pre-quantized 4-bit bytes (dtype I4, shape (P, O)) plus its
    ".scale" (F32, (G, O)); norms, gates and the contrastive head in F32, the embedding in
    F32 or (half the size) F16."""
    linears = linear_names(model)
    tensors = []
    for name, arr in state_tensors(model).items():
        if name in linears:
            codes, scales = quantize_codes(torch.from_numpy(arr))
            packed = pack_nibbles(codes)
            tensors.append((name, "I4", [codes.shape[0], codes.shape[1]], packed.tobytes()))
            tensors.append((name + ".scale", "F32", list(scales.shape), scales.numpy().astype("<f4").tobytes()))
        elif name == "embedding" and embedding_dtype == "F16":
            tensors.append((name, "F16", list(arr.shape), arr.astype("<f2").tobytes()))
        else:
            tensors.append((name, "F32", list(arr.shape), arr.astype("<f4").tobytes()))
    write_container(path, tensors, model.cfg.metadata())


def write_container(path, tensors, metadata):
    header = {"__metadata__": metadata}
    offset, blobs = 0, []
    for name, dtype, shape, data in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def read_container(path):
    """-> (metadata dict, {name: (dtype, shape, bytes)}), read as the engine reads it."""
    from tarvix import container
    c = container.read(path)
    return c.metadata, {name: (e.dtype, e.shape, c.tensor_bytes(name)) for name, e in c.tensors.items()}


def load(path):
    """Build a TarvixModel from a weights file, float or pre-quantized; 4-bit projections
    come back dequantized (value times group scale), i.e. the weights the engine multiplies by."""
    meta, entries = read_container(path)
    cfg = Config.from_metadata(meta)
    if not all(k in entries for k in ("contrastive_hidden_kernel", "contrastive_hidden_bias",
                                       "contrastive_proj_kernel")):
        cfg.contrastive_hidden = 0
    else:
        cfg.contrastive_hidden = entries["contrastive_hidden_bias"][1][0]
        cfg.contrastive_dim = entries["contrastive_proj_kernel"][1][-1]
    model = TarvixModel(cfg)
    params = dict(model.named_parameters())
    linears = linear_names(model)
    with torch.no_grad():
        for name, p in params.items():
            key = name[:-len(".weight")] if name.endswith(".weight") else name
            if key not in entries:
                p.zero_()
                continue
            dtype, shape, blob = entries[key]
            if dtype in ("I4", "I8") and key in linears and key + ".scale" in entries:
                # Packed nibbles taken verbatim, as the engine takes them, whatever the declared shape.
                _, sshape, sblob = entries[key + ".scale"]
                scales = np.frombuffer(sblob, dtype="<f4").reshape(-1, p.shape[1])
                packed = np.frombuffer(blob, dtype=np.uint8).reshape(-1, p.shape[1])
                rows = packed.shape[0] * 2
                vals = unpack_nibbles(packed, rows)
                g = min(p.shape[0], 32)
                deq = vals * np.repeat(scales, g, axis=0)[:rows]
                p.copy_(torch.from_numpy(np.ascontiguousarray(deq[:p.shape[0]])))
            elif dtype in ("F32", "F16"):
                arr = np.frombuffer(blob, dtype="<f4" if dtype == "F32" else "<f2").astype(np.float32)
                p.copy_(torch.from_numpy(arr.reshape(p.shape)))
            else:
                raise ValueError("unsupported tensor %s of dtype %s" % (key, dtype))
    return model
