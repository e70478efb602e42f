"""Writes the small seed corpora of the fuzz targets into tests/fuzz/corpus/.

Run from anywhere: python3 tests/fuzz/make_seeds.py. The seeds are committed;
this script documents how they were made and recreates them. Plain Python
only (struct, random with a fixed seed)."""
import json
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(7)


def container(tensors, metadata=None, raw_header=None):
    """tensors: list of (name, dtype, shape, bytes)."""
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, dtype, shape, blob in tensors:
        header[name] = {"dtype": dtype, "shape": shape,
                        "data_offsets": [len(data), len(data) + len(blob)]}
        data += blob
    text = (raw_header or json.dumps(header, separators=(",", ":"))).encode()
    return struct.pack("<Q", len(text)) + text + data


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def rand_f32(n, scale=0.5):
    return f32([rng.uniform(-scale, scale) for _ in range(n)])


def tiny_model(vocab=20, d=4, heads=2, kv=1, ffn=True, head=True, prequant=False,
               dtype="F32"):
    hd = d // heads
    t = []

    def vec(name, n):
        t.append((name, "F32", [n], f32([1.0 + rng.uniform(-0.1, 0.1) for _ in range(n)])))

    def linear(name, i, o):
        if prequant:
            g = min(i, 32)
            groups = -(-i // g)
            t.append((name, "I8", [groups * g // 2, o],
                      bytes(rng.randrange(256) for _ in range(groups * g // 2 * o))))
            t.append((name + ".scale", "F32", [groups, o], rand_f32(groups * o, 0.1)))
        elif dtype == "F16":
            t.append((name, "F16", [i, o], struct.pack("<%de" % (i * o),
                                                       *[rng.uniform(-1, 1) for _ in range(i * o)])))
        else:
            t.append((name, "F32", [i, o], rand_f32(i * o)))

    def attn(p):
        linear(p + ".wq", d, hd * heads)
        linear(p + ".wk", d, hd * kv)
        linear(p + ".wv", d, hd * kv)
        linear(p + ".wo", hd * heads, d)
        vec(p + ".q_norm", hd)
        vec(p + ".k_norm", hd)

    def block_ffn(p):
        linear(p + ".ffn.gate_proj", d, 8)
        linear(p + ".ffn.up_proj", d, 8)
        linear(p + ".ffn.down_proj", 8, d)
        t.append((p + ".ffn_gate", "F32", [1], f32([0.5])))
        vec(p + ".ffn_norm", d)

    t.append(("embedding", "F32", [vocab, d], rand_f32(vocab * d, 1.0)))
    if ffn:
        block_ffn("encoder.0")
        block_ffn("decoder.0")
    attn("encoder.0.self_attn")
    t.append(("encoder.0.self_attn_gate", "F32", [1], f32([0.9])))
    vec("encoder.0.norm", d)
    attn("decoder.0.self_attn")
    attn("decoder.0.cross_attn")
    t.append(("decoder.0.self_attn_gate", "BF16", [1], struct.pack("<H", 0x3F80)))
    t.append(("decoder.0.cross_attn_gate", "I8", [1], b"\x01"))
    vec("decoder.0.self_attn_norm", d)
    vec("decoder.0.cross_attn_norm", d)
    vec("encoder_final_norm", d)
    vec("decoder_final_norm", d)
    if head:
        t.append(("contrastive_hidden_kernel", "F32", [d, 3], rand_f32(d * 3)))
        t.append(("contrastive_hidden_bias", "F32", [3], rand_f32(3)))
        t.append(("contrastive_proj_kernel", "F32", [3, 2], rand_f32(6)))
    meta = {"d_model": str(d), "num_heads": str(heads), "num_kv_heads": str(kv),
            "num_encoder_layers": "1", "num_decoder_layers": "1", "vocab_size": str(vocab),
            "max_enc_len": "16", "max_dec_len": "4", "ffn_dim": "8",
            "no_feedforward": "false" if ffn else "true", "activation": "geglu",
            "rope_theta": "10000.0"}
    return t, meta


def write(target, name, blob):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob.encode() if isinstance(blob, str) else blob)


def main():
    t, meta = tiny_model()
    model = container(t, meta)
    write("engine", "tiny_f32", model)
    t2, meta2 = tiny_model(prequant=True, ffn=False, head=False)
    write("engine", "tiny_prequantized", container(t2, meta2))
    t3, meta3 = tiny_model(dtype="F16", heads=4, kv=2, d=8)
    meta3["max_seq_len"] = meta3.pop("max_enc_len")
    write("engine", "tiny_f16", container(t3, meta3))

    write("safetensors", "tiny_f32", model)
    write("safetensors", "dtypes", container([
        ("a", "F32", [2], f32([1.0, -2.5])),
        ("b", "BF16", [1], b"\x80\x3f"),
        ("c", "F16", [4], b"\x00\x3c\x01\x00\x00\x80\x00\xfc"),
        ("d", "I8", [2], b"\xff\x80"),
        ("e", "I4", [6], b"\x71\x8f\x00"),
        ("f", "I4", [5], b"\x71\x8f\x00"),
    ], {"k": "v", "n": "256"}))
    write("safetensors", "bad_offsets", container(
        [], raw_header='{"x":{"dtype":"F32","shape":[1],"data_offsets":[8,4]},'
                       '"y":{"data_offsets":[0,99],"shape":[+2, 3],"dtype":"I8"}}'))
    write("safetensors", "empty_object", container([], raw_header=" { } "))

    vocab = "\n".join(["<pad>", "</s>", "<s>", "<unk>", "<lead>", "<sep>", "{", "}", '"',
                       "\u2581what", "\u2581wh", "at", "\u2581", "a", "b", "<0xC3>", "<0xA9>",
                       "\u2581New\u2581York", "\u00e9"])
    write("tokenizer", "greedy", vocab + "\0what is  \u00e9t\u00e9 in New York\t")
    scored = "\n".join(["<unk>\t0", "\u2581\t-1", "a\t-2", "b\t-2", "ab\t-1.5", "\u2581a\t-1",
                        "\u2581ab\t-0.5", "c", "<0xE2>\t-9", "nan\tnan", "bc\t-1.5"])
    write("tokenizer", "scored", scored + "\0ab abc cab \u20ac")
    write("tokenizer", "empty_vocab", "\0a b")

    tools = json.dumps([
        {"name": "getWeather", "description": "Weather for a city",
         "parameters": {"type": "object", "properties": {"city": {"type": "string"},
                                                          "unit": {"enum": ["c", "f"]}}}},
        {"name": "send-email", "parameters": {"type": "object", "to": {"type": "string"}}},
        {"wrapper": {"name": "XMLParser\\\"x", "parameters": {"properties": {"": 1, "q": []}}}},
    ])
    write("tools", "tool_list", tools)
    write("tools", "single", '{"name" : "getWeather", "x": 1}{"name":"v2Api"}]{"name":"after"}')
    write("tools", "names", '"name":"a\\"b" "name" : 12, "name":"unclosed\\')

    call = '{"name":"get_weather","arguments":{"city":"Pa\\"r{is","unit":"c"}}'
    pieces = "\n".join(["", '"', '","', '{"', "get", "_weather", 'weather"', "city", '":"',
                        "unit", "u", '"}}', "name", "arguments", ":", "{", "}", ","])
    compact_tools = json.dumps(json.loads(tools), separators=(",", ":"))
    write("constrained", "byte_stream", "\x10" + compact_tools + "\0" + pieces + "\0" + call)
    write("constrained", "token_stream", "\x52" + compact_tools + "\0" + pieces + "\0" +
          "".join(chr(i) for i in [3, 12, 1, 4, 5, 8, 12, 13, 8, 7, 1, 11]))
    write("constrained", "no_tools", "\x05\0" + pieces + '\0{"name":"x","arguments":{"a":1}}')

    schemas = json.dumps([
        {"name": "getWeather", "parameters": {
            "type": "object", "required": ["city"],
            "properties": {"city": {"type": "string"}, "unit": {"enum": ["c", "f", 3, None]},
                           "days": {"type": ["integer", "null"]}, "at": {"$ref": "#/$defs/pt"},
                           "tags": {"type": "array", "items": {"anyOf": [{"type": "number"},
                                                                         {"const": True}]}},
                           "extra": {"type": "object", "additionalProperties": {"type": "string"}}},
            "$defs": {"pt": {"type": "object", "properties": {"x": {"type": "number"}},
                             "required": ["x"]}}}},
        {"name": "none"},
        {"name": "loop", "parameters": {"properties": {"next": {"$ref": "#"}}}},
    ])
    write("schema_guide", "schemas", schemas + "\0" + "".join(chr(i) for i in range(0, 200, 7)))
    write("schema_guide", "spaced", '[{"name" : "f", "parameters" : {"type": "object"}}]\0\x01\x02')
    write("schema_guide", "not_json", '[{"name":"f","parameters":{"a":{"type":}}}]\0' + "\x05" * 40)


if __name__ == "__main__":
    main()
