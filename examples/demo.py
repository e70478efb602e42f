"""First tarvix demo: builds a tiny random model in memory, loads it with
TarvixEngine.from_bytes and shows each request method. The weights are
random, so the tool calls are not meaningful yet; the point is the API."""
import json
import sys

import numpy as np
from safetensors.numpy import save

import tarvix_rs

# Ids 0-5 have fixed roles (1 start/stop, 3 unknown, 4 stripped from the
# front of the output, 5 query/tool separator); the rest spell JSON, tool
# names and a few words. U+2581 marks the start of a word.
VOCAB = ["<pad>", "</s>", "<s>", "<unk>", "<lead>", "<sep>",
         "{", "}", '"', ":", ",", "name", "arguments",
         "get_weather", "send_email", "city", "to", "\u2581",
         "\u2581what", "\u2581weather", "\u2581in", "\u2581Paris", "\u2581mail", "\u2581bob",
         "a", "e", "i", "o", "r", "s", "t"]

TOOLS = [
    {"name": "getWeather", "description": "Current weather for a city",
     "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}},
    {"name": "sendEmail", "description": "Send an email to someone",
     "parameters": {"type": "object", "properties": {"to": {"type": "string"}}}},
]


def random_model(seed=3, d_model=16, num_heads=4, num_kv_heads=2, layers=1, ffn_dim=32):
    """Safetensors bytes of a random encoder-decoder with a contrastive head.
    Linear weights are float, input-major (in_feat, out_feat); the engine
    quantizes them to 4 bits while loading."""
    rng = np.random.default_rng(seed)
    head_dim = d_model // num_heads
    t = {"embedding": rng.standard_normal((len(VOCAB), d_model)).astype(np.float32)}

    def linear(name, i, o):
        t[name] = (0.5 * rng.standard_normal((i, o))).astype(np.float32)

    def ones(name, n):
        t[name] = (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)

    def attention(p):
        linear(p + ".wq", d_model, head_dim * num_heads)
        linear(p + ".wk", d_model, head_dim * num_kv_heads)
        linear(p + ".wv", d_model, head_dim * num_kv_heads)
        linear(p + ".wo", head_dim * num_heads, d_model)
        ones(p + ".q_norm", head_dim)
        ones(p + ".k_norm", head_dim)

    def ffn(p):
        linear(p + ".ffn.gate_proj", d_model, ffn_dim)
        linear(p + ".ffn.up_proj", d_model, ffn_dim)
        linear(p + ".ffn.down_proj", ffn_dim, d_model)
        t[p + ".ffn_gate"] = np.array([0.7], np.float32)
        ones(p + ".ffn_norm", d_model)

    for i in range(layers):
        p = f"encoder.{i}"
        ffn(p)
        attention(p + ".self_attn")
        t[p + ".self_attn_gate"] = np.array([0.9], np.float32)
        ones(p + ".norm", d_model)
        p = f"decoder.{i}"
        ffn(p)
        attention(p + ".self_attn")
        t[p + ".self_attn_gate"] = np.array([0.9], np.float32)
        ones(p + ".self_attn_norm", d_model)
        attention(p + ".cross_attn")
        t[p + ".cross_attn_gate"] = np.array([0.8], np.float32)
        ones(p + ".cross_attn_norm", d_model)
    ones("encoder_final_norm", d_model)
    ones("decoder_final_norm", d_model)
    hidden, proj = 24, 8
    t["contrastive_hidden_kernel"] = rng.standard_normal((d_model, hidden)).astype(np.float32)
    t["contrastive_hidden_bias"] = (0.1 * rng.standard_normal(hidden)).astype(np.float32)
    t["contrastive_proj_kernel"] = rng.standard_normal((hidden, proj)).astype(np.float32)

    metadata = {"d_model": str(d_model), "num_heads": str(num_heads),
                "num_kv_heads": str(num_kv_heads), "num_encoder_layers": str(layers),
                "num_decoder_layers": str(layers), "vocab_size": str(len(VOCAB)),
                "max_enc_len": "128", "max_dec_len": "24", "ffn_dim": str(ffn_dim),
                "no_feedforward": "false", "activation": "swiglu"}
    return save(t, metadata=metadata)


def main():
    weights = random_model()
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, "\n".join(VOCAB))
    print(f"loaded a random model: {len(weights)} bytes of weights, "
          f"contrastive width {engine.contrastive_dim()}")
    print("(the weights are random, so the texts below are not meaningful tool calls)")
    tools_json = json.dumps(TOOLS)

    query = "what is the weather in Paris"
    print(f"\nrun({query!r}):\n  {engine.run(query, tools_json)}")

    print(f"\nrun_stream({query!r}), tokens as they arrive:")
    sys.stdout.write("  ")

    def on_token(token_id, piece):
        sys.stdout.write(f"[{token_id}:{piece}]")
        sys.stdout.flush()

    final = engine.run_stream(query, tools_json, on_token)
    print(f"\n  final text: {final}")

    batch = [(query, tools_json), ("mail bob", tools_json), ("", "")]
    print("\nrun_batch:")
    for (q, _), text in zip(batch, engine.run_batch(batch)):
        print(f"  {q!r:32} -> {text!r}")

    descriptions = [tool["description"] for tool in TOOLS] + ["weather in Paris"]
    print(f"\nretrieve_tools({query!r}, top_k=2):")
    for index, score in engine.retrieve_tools(query, descriptions, 2):
        print(f"  {score:+.4f}  {descriptions[index]}")


if __name__ == "__main__":
    main()
