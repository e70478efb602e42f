# The weights container as the engine reads it, through the engine's own
# reader (tarvix._native.Container): the tensor table, the metadata strings
# and the decoding of F32 / BF16 / F16 / I8 / I4 tensors; plus a writer for
# converted files. What the tools report is what loading sees.
import json
import struct
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

from . import _native


class ContainerError(ValueError):
    """A container the engine refuses; the message is the engine's own."""


@dataclass
class TensorEntry:
    dtype: str
    shape: List[int]
    data_offsets: Tuple[int, int]


class Container:
    """A parsed container. `tensors` maps names as written (escapes kept) to
    their entries, `metadata` holds the strings in the order first written,
    `header_order` the tensor names in header order (a repeated name at its
    last place)."""

    def __init__(self, native):
        self._native = native
        table = native.tensors()
        self.tensors: Dict[str, TensorEntry] = {
            name: TensorEntry(dtype, shape, offsets) for name, dtype, shape, offsets in table}
        self.header_order: List[str] = [name for name, _, _, _ in table]
        self.metadata: Dict[str, str] = dict(native.metadata())
        self.data_size: int = native.data_size()

    def _read(self, method, name):
        try:
            return method(name)
        except ValueError as e:
            raise ContainerError(str(e)) from None

    def tensor_bytes(self, name) -> Optional[bytes]:
        """The stored bytes, or None when absent; ContainerError when the
        offsets run backwards or past the data area (the engine's load error)."""
        return self._read(self._native.tensor_bytes, name)

    def element_count(self, name) -> Optional[int]:
        """Length of tensor_f32(name) without decoding it (None when absent)."""
        return self._read(self._native.element_count, name)

    def tensor_f32(self, name) -> Optional[np.ndarray]:
        """The tensor decoded to float32 in storage order, or None when absent
        or when an I4 tensor's shape does not match its bytes."""
        raw = self._read(self._native.tensor_f32, name)
        return None if raw is None else np.frombuffer(raw, dtype=np.float32)


def parse(buffer) -> Container:
    """The container as the engine parses it; ContainerError with the
    engine's message for a container it refuses."""
    try:
        return Container(_native.Container(buffer))
    except ValueError as e:
        raise ContainerError(str(e)) from None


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
