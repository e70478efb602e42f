"""The engine (through tarvix_rs) against the PyTorch reference in training/reference.py,
both running the same dequantized 4-bit weights: encoder outputs and contrastive embeddings
within 1e-4, and greedy tool calls identical except where the two best logits nearly tie.
"""
import os
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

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


def engine_module():
    return pytest.importorskip("tarvix_rs")


# --- The reference alone: quantizer, packing, weights files. ---

@pytest.mark.parametrize("weights, codes, scale", [
    ([1.0, -2.0, 7.0, 0.5], [1, -2, 7, 1], 1.0),      # 0.5 rounds away from zero
    ([2.5, -2.5, 7.0, 0.0], [3, -3, 7, 0], 1.0),      # halves round away from zero
    ([0.0, 0.0, 0.0, 0.0], [0, 0, 0, 0], 1e-8),       # all zero: the scale floor
    ([-14.0, 1.0, 3.0, 0.0], [-7, 1, 2, 0], 2.0),     # 1.5 -> 2
])
def test_quantizer_codes_and_scales(weights, codes, scale):
    q, s = R.quantize_codes(torch.tensor(weights).view(4, 1))
    assert q.view(-1).tolist() == codes
    assert s.item() == pytest.approx(scale, rel=1e-6)


def test_packing_matches_the_file_layout_and_round_trips():
    q, _ = R.quantize_codes(torch.tensor([[1.0], [-2.0], [7.0], [0.5]]))
    packed = R.pack_nibbles(q)
    assert packed.reshape(-1).tolist() == [0xE1, 0x17]
    codes = torch.randint(-8, 8, (64, 5), dtype=torch.int8)
    assert (R.unpack_nibbles(R.pack_nibbles(codes), 64) == codes.numpy()).all()


def test_fake_quantization_is_the_export_and_passes_gradients():
    w = torch.randn(40, 6, requires_grad=True)  # 40 inputs: two groups, the second padded
    fq = R.fake_quantize(w)
    q, s = R.quantize_codes(w)
    deq = (q.float().view(2, 32, 6) * s[:, None, :]).view(64, 6)[:40]
    assert torch.equal(fq.detach(), deq)
    fq.sum().backward()
    assert torch.equal(w.grad, torch.ones_like(w))


def test_saved_files_load_back(tmp_path):
    torch.manual_seed(0)
    model = R.TarvixModel(R.Config(d_model=32, vocab_size=50, ffn_dim=48, max_enc_len=16))
    x = torch.randint(0, 50, (1, 9))
    R.save_float(model, str(tmp_path / "f.safetensors"))
    assert torch.equal(R.load(str(tmp_path / "f.safetensors")).encode(x), model.encode(x))
    R.save_quantized(model, str(tmp_path / "q.safetensors"))
    model.set_quant(True)
    assert torch.allclose(R.load(str(tmp_path / "q.safetensors")).encode(x), model.encode(x), atol=1e-5)
    # A half-precision embedding is what the 4-bit phase trains with embedding_f16.
    R.save_quantized(model, str(tmp_path / "h.safetensors"), embedding_dtype="F16")
    loaded = R.load(str(tmp_path / "h.safetensors"))
    assert torch.equal(loaded.embedding, model.embedding.detach().half().float())
    assert R.read_container(str(tmp_path / "h.safetensors"))[1]["embedding"][0] == "F16"
    model.set_quant(True, embedding_f16=True)
    assert torch.allclose(loaded.encode(x), model.encode(x), atol=1e-5)
    dec = torch.tensor([[1, 7, 9]])
    assert torch.allclose(loaded.decode(loaded.encode(x), dec), model.decode(model.encode(x), dec), atol=1e-4)


def test_padded_batches_match_single_sequences():
    torch.manual_seed(1)
    model = R.TarvixModel(R.Config(d_model=32, vocab_size=50, ffn_dim=48, max_enc_len=16))
    x = torch.randint(0, 50, (2, 7))
    lengths = torch.tensor([7, 4])
    batched = model.encode(x, lengths)
    assert torch.allclose(batched[1, :4], model.encode(x[1:, :4])[0], atol=1e-6)
    emb = model.contrastive(x, lengths)
    assert torch.allclose(emb[1], model.contrastive(x[1:, :4])[0], atol=1e-6)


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
    return R.load(path), engine_module().TarvixEngine.load(path, VOCAB)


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
    return R.load(WEIGHTS), engine_module().TarvixEngine.load(WEIGHTS, VOCAB), evaluate.load_eval(DEMO)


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
