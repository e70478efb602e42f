"""The engine (through tarvix_rs) against the PyTorch reference in training/reference.py,
both running the same dequantized 4-bit weights: encoder outputs and contrastive embeddings
within 1e-4, and greedy tool calls identical except where the two best logits nearly tie.
"""
import os
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
tarvix_rs = pytest.importorskip("tarvix_rs")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "training"))
import data  # noqa: E402
import evaluate  # noqa: E402
import reference as R  # noqa: E402
import vocab as V  # noqa: E402

DEMO = os.path.join(ROOT, "models", "demo")
WEIGHTS, VOCAB = os.path.join(DEMO, "weights.safetensors"), os.path.join(DEMO, "vocab.txt")
needs_demo = pytest.mark.skipif(not os.path.exists(WEIGHTS), reason="demo model not trained yet")
TOL = 1e-4
# A greedy difference is accepted only where the reference's two best logits at the first
# diverging step are closer than this (float rounding between the two implementations).
NEAR_TIE = 1e-3

TEXTS = ["what's the weather in Paris", "x", "Set a timer for 25 minutes please",
         "send a message to Alice: I am running late", "translate good morning to French",
         "Ünïcödé — text with 漢字 and emoji 🙂"]


@pytest.fixture(scope="module")
def tok():
    if not os.path.exists(VOCAB):
        pytest.skip("demo vocabulary not trained yet")
    return V.Tokenizer.load(VOCAB)


def random_model(tmp_path, tok, seed, **overrides):
    """A small random model whose contrastive head passes the mean-pooled encoder output
    through unchanged: hidden = [I, -I], ReLU, projection = [I; -I], so the embedding is
    mean(encoder rows) / |mean| and compares encoder outputs through encode_contrastive."""
    torch.manual_seed(seed)
    cfg = R.Config(d_model=32, num_heads=4, num_kv_heads=2, num_encoder_layers=2, num_decoder_layers=2,
                   vocab_size=len(tok), max_enc_len=96, max_dec_len=12, ffn_dim=48,
                   contrastive_hidden=64, contrastive_dim=32)
    for k, v in overrides.items():
        setattr(cfg, k, v)
    cfg.contrastive_hidden, cfg.contrastive_dim = 2 * cfg.d_model, cfg.d_model
    model = R.TarvixModel(cfg)
    with torch.no_grad():
        eye = torch.eye(cfg.d_model)
        model.contrastive_hidden_kernel.copy_(torch.cat([eye, -eye], 1))
        model.contrastive_hidden_bias.zero_()
        model.contrastive_proj_kernel.copy_(torch.cat([eye, -eye], 0))
        for name, p in model.named_parameters():
            if "norm" in name or "gate" in name:
                p.normal_(0.0, 0.3)
        model.embedding[1].zero_()  # keep the stop id from winning at once
        # Tied logits favour repeating the input token; strong decoder branches make the
        # greedy path wander through the vocabulary (and into the constraint's captures).
        for layer in model.decoder:
            for g in (layer.self_attn_gate, layer.cross_attn_gate):
                g.fill_(3.0)
            layer.self_attn.wo.weight.mul_(4.0)
            layer.cross_attn.wo.weight.mul_(4.0)
    path = str(tmp_path / ("random%d.safetensors" % seed))
    R.save_quantized(model, path)
    # The reference runs the weights the engine multiplies by: the 4-bit values times scales.
    return R.load(path), tarvix_rs.TarvixEngine.load(path, VOCAB)


CONFIGS = [
    dict(activation="swiglu"),
    dict(activation="relu", num_kv_heads=4),
    dict(activation="geglu", num_heads=8, num_kv_heads=2),
    dict(no_feedforward=True, num_kv_heads=1),
    # odd head_dim (9: its last element is never rotated) and input widths padded to 64
    dict(d_model=36, num_heads=4, num_kv_heads=2, num_encoder_layers=3),
]


@pytest.mark.parametrize("overrides", CONFIGS, ids=lambda o: ",".join("%s=%s" % kv for kv in o.items()))
def test_random_model_encoder_and_greedy_agree(tmp_path, tok, overrides):
    ref, eng = random_model(tmp_path, tok, seed=len(str(overrides)), **overrides)
    worst = 0.0
    for text in TEXTS:
        ids = tok.encode(text)
        want = ref.contrastive(torch.tensor([ids]))[0].detach().numpy()
        got = np.array(eng.encode_contrastive(text), dtype=np.float64)
        worst = max(worst, float(np.abs(got - want).max()))
    assert worst < TOL, "encoder outputs differ by %g" % worst

    rng = __import__("random").Random(7)
    for k in range(4):
        ex = data.make_example(rng, k * 11, "eval")
        got = []
        eng.run_stream(ex["query"], ex["tools_json"], lambda i, p: got.append(i))
        ids, gaps, _ = evaluate.reference_run(ref, tok, ex["query"], ex["tools_json"])
        assert_same_or_near_tie(got, ids, gaps)


def assert_same_or_near_tie(got, ids, gaps):
    if got == ids:
        return
    first = next((i for i, (a, b) in enumerate(zip(got, ids)) if a != b), min(len(got), len(ids)))
    assert first < len(gaps) and gaps[first] < NEAR_TIE, \
        "greedy outputs differ at step %d with logit gap %g" % (first, gaps[first] if first < len(gaps) else -1)


@pytest.fixture(scope="module")
def demo():
    if not os.path.exists(WEIGHTS):
        pytest.skip("demo model not trained yet")
    torch.set_num_threads(1)
    return R.load(WEIGHTS), tarvix_rs.TarvixEngine.load(WEIGHTS, VOCAB), evaluate.load_eval(DEMO)


@needs_demo
def test_demo_contrastive_embeddings_agree(demo, tok):
    ref, eng, rows = demo
    texts = [r["query"] for r in rows[:40]] + [t["description"] for t in evaluate.load_catalogue(DEMO)] + TEXTS
    worst = 0.0
    for text in texts:
        want = ref.contrastive(torch.tensor([tok.encode(text)]))[0].detach().numpy()
        got = np.array(eng.encode_contrastive(text))
        worst = max(worst, float(np.abs(got - want).max()))
    assert worst < TOL, "contrastive embeddings differ by %g" % worst


@needs_demo
def test_demo_greedy_calls_agree(demo, tok):
    ref, eng, rows = demo
    rows = rows[:100]
    same, diffs = 0, []
    for r in rows:
        got = []
        text = eng.run_stream(r["query"], r["tools_json"], lambda i, p: got.append(i))
        ids, gaps, ref_text = evaluate.reference_run(ref, tok, r["query"], r["tools_json"])
        if got == ids:
            assert text == ref_text
            same += 1
        else:
            first = next((i for i, (a, b) in enumerate(zip(got, ids)) if a != b), min(len(got), len(ids)))
            diffs.append((r["query"], first, gaps[first] if first < len(gaps) else None))
    print("\nidentical greedy outputs: %d/%d; differences (query, step, top-2 gap): %s" % (same, len(rows), diffs))
    assert same >= 0.99 * len(rows)
    for query, step, gap in diffs:
        assert gap is not None and gap < NEAR_TIE, "difference on %r at step %d, gap %s" % (query, step, gap)
