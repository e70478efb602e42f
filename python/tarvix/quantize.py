# Offline 4-bit conversion: the engine's own quantizer (tarvix._native), and
# the rewrite of a weights file whose projections are stored as floats into
# the pre-quantized layout (packed bytes plus ".scale" tensors).
import os
import tempfile
from dataclasses import dataclass, field
from typing import Callable, List, Optional

import numpy as np

from . import _native
from . import config as cfg
from .container import Container, ContainerError, parse, serialize


def quantize(weights, in_feat, out_feat):
    """Packed bytes ((G*g)//2, O) uint8 and scales (G, O) float32 of an
    input-major (I, O) float matrix, exactly as the engine builds them when
    it loads float weights.

    Per group t and output j: m = max |w(k, j)| over k < I in the group (NaN
    never wins, start 0), s = m / 7 in float32, floored at 1e-8 (NaN too).
    Per weight: q = trunc(v/s + copysign(0.49999997, v/s)) clamped to
    [-8, 7], NaN -> 0. Byte (p, j) = q(2p+1, j) << 4 | q(2p, j) & 0xF.
    """
    w = np.ascontiguousarray(weights, dtype=np.float32).reshape(in_feat, out_feat)
    packed, scales, groups = _native.quantize(w, in_feat, out_feat)
    return (np.frombuffer(packed, dtype=np.uint8).reshape(-1, out_feat),
            np.frombuffer(scales, dtype=np.float32).reshape(groups, out_feat))


class ConvertError(Exception):
    """A file that cannot be converted; the message says which tensor."""


@dataclass
class ConvertReport:
    converted: List[str] = field(default_factory=list)      # float -> 4-bit here
    prequantized: List[str] = field(default_factory=list)   # already 4-bit, kept
    missing: List[str] = field(default_factory=list)        # absent: zeros at load
    size_in: int = 0
    size_out: int = 0


def classify(c: Container, slot) -> str:
    """How the loader takes a linear weight: "prequantized" (bytes + usable
    scales), "float" (decoded and quantized at load, also when the scale
    count does not fit out_feat) or "missing" (zeros and a warning)."""
    if slot.name in c.tensors:
        scale_count = c.element_count(slot.name + ".scale")
        if scale_count is not None and scale_count % slot.out_feat == 0:
            return "prequantized"
    if c.element_count(slot.name) is not None:
        return "float"
    return "missing"


def convert_bytes(data: bytes, progress: Optional[Callable[[int, int, str], None]] = None):
    """(new container bytes, ConvertReport). Every projection the loader
    would quantize itself is replaced by its pre-quantized form; every other
    tensor and the metadata are kept as they are."""
    try:
        c = parse(data)
    except ContainerError as e:
        raise ConvertError(str(e)) from None
    config = cfg.from_metadata(c.metadata)
    problem = config.error()
    if problem:
        raise ConvertError(problem)
    report = ConvertReport(size_in=len(data))

    linears = [s for s in cfg.naming_scheme(config) if s.role == cfg.LINEAR]
    replaced = {}          # weight name -> (packed, scales)
    todo = []
    for slot in linears:
        try:
            kind = classify(c, slot)
        except ContainerError as e:
            raise ConvertError(str(e)) from None
        {"prequantized": report.prequantized, "missing": report.missing,
         "float": todo}[kind].append(slot if kind == "float" else slot.name)
    for n, slot in enumerate(todo):
        if progress:
            progress(n, len(todo), slot.name)
        try:
            w = c.tensor_f32(slot.name)
        except ContainerError as e:
            raise ConvertError(str(e)) from None
        if w.size != slot.in_feat * slot.out_feat:
            raise ConvertError("weight size mismatch for %s: got %d, expected %d"
                               % (slot.name, w.size, slot.in_feat * slot.out_feat))
        replaced[slot.name] = quantize(w, slot.in_feat, slot.out_feat)
        report.converted.append(slot.name)
    if progress:
        progress(len(todo), len(todo), "")

    # A stale ".scale" of a converted weight goes; its fresh one follows the
    # weight. Everything else is copied in header order.
    tensors = []
    for name in c.header_order:
        if name.endswith(".scale") and name[:-len(".scale")] in replaced:
            continue
        if name in replaced:
            packed, scales = replaced[name]
            tensors.append((name, "I4", [2 * packed.shape[0], packed.shape[1]], packed.tobytes()))
            tensors.append((name + ".scale", "F32", list(scales.shape),
                            scales.astype("<f4").tobytes()))
            continue
        try:
            blob = c.tensor_bytes(name)
        except ContainerError as e:
            raise ConvertError(str(e)) from None
        e = c.tensors[name]
        tensors.append((name, e.dtype, e.shape, blob))
    try:
        out = serialize(c.metadata, tensors)
    except ValueError as e:
        raise ConvertError(str(e)) from None
    report.size_out = len(out)
    return out, report


def convert_file(src, dst, progress=None) -> ConvertReport:
    """Converts src into dst; dst appears only once it is complete."""
    with open(src, "rb") as f:
        data = f.read()
    out, report = convert_bytes(data, progress)
    directory = os.path.dirname(os.path.abspath(dst))
    fd, tmp = tempfile.mkstemp(prefix=".tarvix-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(out)
        os.replace(tmp, dst)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return report


def dequantize_bytes(data: bytes) -> bytes:
    """The inverse direction, for tests and examples: every pre-quantized
    projection written back as the F32 matrix it stands for (4-bit value
    times its group scale, input-major (I, O)), its ".scale" dropped;
    everything else kept. Loading the result quantizes those floats again."""
    c = parse(data)
    config = cfg.from_metadata(c.metadata)
    problem = config.error()
    if problem:
        raise ConvertError(problem)
    floats = {}
    for slot in cfg.naming_scheme(config):
        if slot.role != cfg.LINEAR or classify(c, slot) != "prequantized":
            continue
        g, _, rows = cfg.group_layout(slot.in_feat)
        scales = c.tensor_f32(slot.name + ".scale").reshape(-1, slot.out_feat)
        b = np.frombuffer(c.tensor_bytes(slot.name), dtype=np.uint8)[:rows * slot.out_feat]
        b = b.reshape(rows, slot.out_feat)
        q = np.empty((2 * rows, slot.out_feat), dtype=np.int8)
        q[0::2], q[1::2] = b & 0x0F, b >> 4
        q[q > 7] -= 16
        w = np.zeros((slot.in_feat, slot.out_feat), dtype=np.float32)
        k = min(slot.in_feat, 2 * rows)
        w[:k] = q[:k].astype(np.float32) * np.repeat(scales, g, axis=0)[:k]
        floats[slot.name] = w
    tensors = []
    for name in c.header_order:
        if name.endswith(".scale") and name[:-len(".scale")] in floats:
            continue
        if name in floats:
            tensors.append((name, "F32", list(floats[name].shape),
                            floats[name].astype("<f4").tobytes()))
        else:
            e = c.tensors[name]
            tensors.append((name, e.dtype, e.shape, c.tensor_bytes(name)))
    return serialize(c.metadata, tensors)
