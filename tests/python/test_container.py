# Tests for tarvix.container over the engine's own reader: the table, order
# and metadata a rewrite depends on, the decodings it hands to numpy, and how
# the reader's refusals and unreadable files reach Python. The messages
# themselves are checked in full by tests/cpp/safetensors_test.cpp.
import numpy as np
import pytest

from conftest import build_model, container

from tarvix.container import ContainerError, parse, read, serialize


@pytest.mark.parametrize("blob, message", [
    (b"\x01\x02", "buffer too short"),
    (container('{"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4, 8]}}'),
     "data_offsets must have 2 elements"),
    (container('{"a\\"b": {}}'), 'missing dtype for a\\"b'),
])
def test_refusals_are_container_errors_with_the_readers_message(blob, message):
    with pytest.raises(ContainerError) as info:
        parse(blob)
    assert isinstance(info.value, ValueError) and str(info.value) == message


def test_unreadable_files_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        read(tmp_path / "nope.safetensors")
    with pytest.raises(IsADirectoryError):
        read(tmp_path)


def test_bad_offsets_are_errors_only_when_read():
    c = parse(container({"w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]},
                         "ok": {"dtype": "I8", "shape": [2], "data_offsets": [6, 8]}}, b"abcdefgh"))
    assert c.data_size == 8 and c.tensor_bytes("ok") == b"gh"
    for read_one in (c.tensor_bytes, c.tensor_f32, c.element_count):
        with pytest.raises(ContainerError, match="^tensor offset out of range: w$"):
            read_one("w")
        assert read_one("absent") is None


def test_order_and_metadata_survive_a_rewrite():
    # Tensor "b" is written twice: it keeps its last place. Metadata keys keep
    # their first place and last value.
    header = ('{"__metadata__": {"z": "1", "a": "x y", "z": "3"}, '
              '"b": {"dtype": "I8", "shape": [1], "data_offsets": [0, 1]}, '
              '"w": {"dtype": "I8", "shape": [2], "data_offsets": [1, 3]}, '
              '"b": {"dtype": "I8", "shape": [1], "data_offsets": [3, 4]}}')
    c = parse(container(header, b"\x01\x02\x03\x04"))
    assert c.header_order == ["w", "b"]
    assert list(c.metadata.items()) == [("z", "3"), ("a", "x y")]
    assert c.tensors["b"].data_offsets == (3, 4) and c.tensors["w"].shape == [2]
    again = parse(serialize(c.metadata, [(n, c.tensors[n].dtype, c.tensors[n].shape,
                                          c.tensor_bytes(n)) for n in c.header_order]))
    assert again.header_order == ["w", "b"] and again.metadata == c.metadata
    assert again.tensor_bytes("b") == b"\x04"


def test_decoded_values_are_the_engines_float32():
    # F16 1.5 and a NaN with a payload; BF16 is the high half; I4 low nibble first.
    f16 = np.array([1.5, np.nan], dtype="<f2").tobytes()
    blob = container({"h": {"dtype": "F16", "shape": [2], "data_offsets": [0, 4]},
                      "b": {"dtype": "BF16", "shape": [1], "data_offsets": [4, 6]},
                      "q": {"dtype": "I4", "shape": [2], "data_offsets": [6, 7]},
                      "q_bad": {"dtype": "I4", "shape": [3], "data_offsets": [6, 7]}},
                     f16 + b"\xc0\x3f" + b"\x8f")
    c = parse(blob)
    h = c.tensor_f32("h")
    assert h.dtype == np.float32 and h[0] == 1.5 and np.isnan(h[1])
    assert c.tensor_f32("b").tolist() == [1.5]
    assert c.tensor_f32("q").tolist() == [-1.0, -8.0] and c.element_count("q") == 2
    assert c.element_count("q_bad") is None


def test_a_model_reads_back_as_written():
    blob = build_model(seed=3)
    c = parse(blob)
    assert c.metadata["d_model"] == "8"
    w = c.tensor_f32("encoder.0.self_attn.wq")
    assert w.shape == (64,) and w.flags.writeable
