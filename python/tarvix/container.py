# The weights container as the engine reads it: the 8-byte length frame, the
# lenient header scanner, the tensor table, metadata strings and the decoding
# of F32 / BF16 / F16 / I8 / I4 tensors; plus a writer for converted files.
# Reading follows the engine's rules byte for byte, so what the tools report
# is what loading sees.
import json
import struct
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

DTYPES = ("F32", "BF16", "F16", "I8", "I4")

# Bytes per element; I4 packs two elements per byte.
ELEMENT_BYTES = {"F32": 4, "BF16": 2, "F16": 2, "I8": 1, "I4": 0.5}

# Unicode White_Space, the set the engine trims with.
_WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)] + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"])

# What the entry scanner skips between entries and after a colon.
_SCAN_SPACE = "\t\n\f\r "


class ContainerError(Exception):
    """A container the engine refuses; the message is the engine's own."""


@dataclass
class TensorEntry:
    dtype: str
    shape: List[int]
    data_offsets: Tuple[int, int]


@dataclass
class Container:
    tensors: Dict[str, TensorEntry]   # names as written, escapes kept
    metadata: Dict[str, str]
    data: bytes                       # the data area
    header_order: List[str]           # tensor names in header order, last wins

    def span(self, name):
        """(start, end) of the tensor's bytes; ContainerError when the range
        runs backwards or past the data area (the engine's load error)."""
        e = self.tensors[name]
        start, end = e.data_offsets
        if start > end or end > len(self.data):
            raise ContainerError("tensor offset out of range: " + name)
        return start, end

    def tensor_bytes(self, name) -> Optional[bytes]:
        if name not in self.tensors:
            return None
        start, end = self.span(name)
        return self.data[start:end]

    def element_count(self, name) -> Optional[int]:
        """Length of tensor_f32(name) without decoding it (None when absent)."""
        if name not in self.tensors:
            return None
        start, end = self.span(name)
        length = end - start
        dtype = self.tensors[name].dtype
        if dtype == "I4":
            return 2 * length if i4_shape_matches(self.tensors[name].shape, length) else None
        return int(length // ELEMENT_BYTES[dtype])

    def tensor_f32(self, name) -> Optional[np.ndarray]:
        """The tensor decoded to float32 in storage order, or None when absent
        or when an I4 tensor's shape does not match its bytes."""
        raw = self.tensor_bytes(name)
        if raw is None:
            return None
        return decode(self.tensors[name].dtype, self.tensors[name].shape, raw)


def i4_shape_matches(shape, length):
    volume = 1
    for d in shape:
        volume *= d
    return volume == 2 * length


def decode(dtype, shape, raw) -> Optional[np.ndarray]:
    if dtype == "F32":
        return np.frombuffer(raw[:len(raw) // 4 * 4], dtype="<f4").astype(np.float32)
    if dtype == "BF16":
        words = np.frombuffer(raw[:len(raw) // 2 * 2], dtype="<u2").astype(np.uint32)
        return (words << 16).view(np.float32)
    if dtype == "F16":
        # Widening half to single is exact, NaN payloads included.
        return np.frombuffer(raw[:len(raw) // 2 * 2], dtype="<f2").astype(np.float32)
    if dtype == "I8":
        return np.frombuffer(raw, dtype=np.int8).astype(np.float32)
    if not i4_shape_matches(shape, len(raw)):
        return None
    b = np.frombuffer(raw, dtype=np.uint8)
    out = np.empty(2 * len(b), dtype=np.int8)
    out[0::2] = (b & 0x0F).astype(np.int8)
    out[1::2] = (b >> 4).astype(np.int8)
    out[out > 7] -= 16
    return out.astype(np.float32)


def trim(text):
    begin, end = 0, len(text)
    while begin < end and text[begin] in _WHITE_SPACE:
        begin += 1
    while end > begin and text[end - 1] in _WHITE_SPACE:
        end -= 1
    return text[begin:end]


def _object_inner(text):
    t = trim(text)
    if len(t) < 2 or t[0] != "{" or t[-1] != "}":
        return None
    return t[1:-1]


def _skip_quoted(text, open_at):
    """Index just past the closing quote, or None; a backslash skips a byte."""
    i = open_at + 1
    while i < len(text):
        if text[i] == "\\":
            i += 2
            continue
        if text[i] == '"':
            return i + 1
        i += 1
    return None


def scan_object(text):
    """Raw (key, value) texts of an object's inside, as the engine scans them:
    whatever cannot be followed ends the scan without an error."""
    entries = []
    n, i = len(text), 0
    while True:
        while i < n and (text[i] in _SCAN_SPACE or text[i] == ","):
            i += 1
        if i >= n or text[i] != '"':
            break
        key_end = _skip_quoted(text, i)
        if key_end is None:
            break
        key = text[i + 1:key_end - 1]
        colon = text.find(":", key_end)
        if colon < 0:
            break
        i = colon + 1
        while i < n and text[i] in _SCAN_SPACE:
            i += 1
        if i >= n:
            break
        start, end = i, n
        if text[i] == '"':
            close = _skip_quoted(text, i)
            if close is not None:
                end = close
        elif text[i] == "{":
            depth = 0
            for k in range(i, n):
                c = text[k]
                if c in "{[":
                    depth += 1
                elif c in "}]":
                    if depth <= 1:
                        end = k + 1
                        break
                    depth -= 1
        else:
            stops = [p for p in (text.find(",", i), text.find("}", i)) if p >= 0]
            if stops:
                end = min(stops)
        entries.append((key, text[start:end]))
        i = end
        if i >= n:
            break
    return entries


def parse_u64(text):
    """Unsigned decimal with an optional leading '+', at most 2**64 - 1."""
    if text.startswith("+"):
        text = text[1:]
    if not text or any(c not in "0123456789" for c in text):
        return None
    value = int(text)
    return value if value < 1 << 64 else None


def _find_dtype(value):
    at = value.find('"dtype"')
    if at < 0:
        return None
    colon = value.find(":", at + 7)
    if colon < 0:
        return None
    i = colon + 1
    while i < len(value) and value[i] in _WHITE_SPACE:
        i += 1
    if i >= len(value) or value[i] != '"':
        return None
    close = value.find('"', i + 1)
    return None if close < 0 else value[i + 1:close]


def _find_u64_list(value, quoted_field):
    at = value.find(quoted_field)
    if at < 0:
        return None
    open_at = value.find("[", at + len(quoted_field))
    if open_at < 0:
        return None
    close = value.find("]", open_at + 1)
    if close < 0:
        return None
    out = []
    for piece in value[open_at + 1:close].split(","):
        v = parse_u64(trim(piece))
        if v is None:
            return None
        out.append(v)
    return out


def _parse_tensor(name, value):
    dtype = _find_dtype(value)
    if dtype is None:
        raise ContainerError("missing dtype for " + name)
    shape = _find_u64_list(value, '"shape"')
    if shape is None:
        raise ContainerError("missing shape for " + name)
    offsets = _find_u64_list(value, '"data_offsets"')
    if offsets is None:
        raise ContainerError("missing data_offsets for " + name)
    if len(offsets) != 2:
        raise ContainerError("data_offsets must have 2 elements")
    if dtype not in DTYPES:
        raise ContainerError("unknown dtype " + dtype)
    return TensorEntry(dtype, shape, (offsets[0], offsets[1]))


def _parse_metadata(value):
    out = {}
    inner = _object_inner(value)
    if inner is None:
        return out
    for key, v in scan_object(inner):
        if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
            v = v[1:-1]
        out[key] = v
    return out


def parse(buffer) -> Container:
    """The container as the engine parses it; ContainerError with the
    engine's message for a container it refuses."""
    buffer = bytes(buffer)
    if len(buffer) <= 7:
        raise ContainerError("buffer too short")
    (n,) = struct.unpack("<Q", buffer[:8])
    if n > len(buffer) - 8:
        raise ContainerError("truncated header")
    try:
        header = buffer[8:8 + n].decode("utf-8")
    except UnicodeDecodeError:
        raise ContainerError("invalid UTF-8 header") from None
    inner = _object_inner(header)
    if inner is None:
        raise ContainerError("expected JSON object")
    tensors, metadata, order = {}, {}, []
    for key, value in scan_object(inner):
        if key == "__metadata__":
            metadata = _parse_metadata(value)
            continue
        tensors[key] = _parse_tensor(key, value)
        if key in order:
            order.remove(key)
        order.append(key)
    return Container(tensors, metadata, buffer[8 + n:], order)


def read(path) -> Container:
    with open(path, "rb") as f:
        return parse(f.read())


def _quoted(raw):
    """A key or metadata value written back so the scanner reads `raw` again
    (names and values are kept as written, escapes included)."""
    return '"' + raw + '"'


def serialize(metadata, tensors):
    """Container bytes for metadata {str: str} and tensors [(name, dtype,
    shape, bytes)], in that order. The header is padded with spaces to a
    multiple of 8 bytes so the data area starts aligned. Raises ValueError
    when a name or value cannot be written so the engine reads it back
    unchanged."""
    parts, offset, blobs = [], 0, []
    if metadata:
        items = ",".join(_quoted(k) + ":" + _quoted(v) for k, v in metadata.items())
        parts.append('"__metadata__":{' + items + "}")
    for name, dtype, shape, blob in tensors:
        parts.append(_quoted(name) + ":" + json.dumps(
            {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(blob)]},
            separators=(",", ":")))
        blobs.append(blob)
        offset += len(blob)
    header = ("{" + ",".join(parts) + "}").encode("utf-8")
    header += b" " * (-len(header) % 8)
    out = struct.pack("<Q", len(header)) + header + b"".join(blobs)

    # Names and metadata are raw texts; make sure each comes back as given.
    back = parse(out)
    if back.metadata != dict(metadata):
        bad = [k for k in metadata if back.metadata.get(k) != metadata[k]]
        raise ValueError("metadata entry cannot be written unchanged: " +
                         (bad[0] if bad else "(unknown key)"))
    names = [t[0] for t in tensors]
    if back.header_order != names:
        bad = [k for k in names if k not in back.tensors]
        raise ValueError("tensor name cannot be written unchanged: " +
                         (bad[0] if bad else "(duplicate name)"))
    return out
