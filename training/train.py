"""Train the demo model end to end: synthetic data, vocabulary, joint training (tool-call
generation + contrastive retrieval), 4-bit fake-quantized fine-tuning, export to models/demo/.

    python3 training/train.py --out models/demo
    python3 training/train.py --out models/demo --resume models/demo/checkpoint.pt.xz

The data is the open tool universe (universe.py, user_requests.py) mixed with the shipped
catalogue (data.py; `--data catalogue` trains on the catalogue alone, as earlier models
were). The float phase saves a compressed checkpoint every `--checkpoint-min` minutes and
at its end; `--resume` continues from one (weights, optimizer, step, random state and the
run's settings), so training can span several sessions. Every run ends with its own
annealed schedule, the 4-bit phase and an export.
"""
import io
import lzma
import argparse
import functools
import json
import math
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import lexicon  # noqa: E402
import reference as R  # noqa: E402
import user_requests as Q  # noqa: E402
import vocab as V  # noqa: E402
from constraint import reachable  # noqa: E402
from tarvix import _native  # noqa: E402


DATA_SHARES = {"catalogue_share": 0.25, "mask_share": 0.1, "no_call_share": 0.2}


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="models/demo")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--train-examples", type=int, default=24000,
                    help="examples for the vocabulary and the contrastive query pool; "
                         "generation batches are drawn fresh")
    ap.add_argument("--eval-examples", type=int, default=400)
    ap.add_argument("--vocab-size", type=int, default=1536)
    ap.add_argument("--d-model", type=int, default=128)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--enc-layers", type=int, default=3)
    ap.add_argument("--dec-layers", type=int, default=2)
    ap.add_argument("--ffn-dim", type=int, default=256)
    ap.add_argument("--max-enc-len", type=int, default=512)
    ap.add_argument("--max-dec-len", type=int, default=96)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--quant-steps", type=int, default=600)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--contrastive-weight", type=float, default=0.5)
    ap.add_argument("--time-budget-min", type=float, default=70.0,
                    help="stop the float phase early so the whole run (this session's part) fits this budget")
    ap.add_argument("--warmup", type=int, default=150)
    ap.add_argument("--added-argument-share", type=float, default=0.0,
                    help="share of training phrasings extended by one more optional argument"
                         " (\" on {date}\", \" for {guests} guests\", ...)")
    ap.add_argument("--data", choices=["open", "catalogue"], default="open",
                    help="the open tool universe mixed with the catalogue, or the catalogue alone")
    ap.add_argument("--catalogue-share", type=float, default=None,
                    help="share of open-data examples drawn from the shipped catalogue (0.25)")
    ap.add_argument("--mask-share", type=float, default=None,
                    help="share of universe tools whose name is a meaningless string (0.1)")
    ap.add_argument("--no-call-share", type=float, default=None,
                    help="share of tool lists ending with the no-call tool, half of them fitting no other tool (0.2)")
    ap.add_argument("--embedding-dtype", choices=["F32", "F16"], default="F16")
    ap.add_argument("--resume", default=None, help="continue from this checkpoint")
    ap.add_argument("--checkpoint", default=None, help="checkpoint path (default OUT/checkpoint.pt.xz)")
    ap.add_argument("--checkpoint-min", type=float, default=10.0)
    ap.add_argument("--no-quant", dest="quant", action="store_false",
                    help="no 4-bit phase: the float weights are quantized as they are (size probes)")
    ap.add_argument("--vocab", default=None, help="use this vocabulary file instead of training one")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--no-compile", dest="compile", action="store_false",
                    help="run both phases eagerly (torch.compile needs a C++ compiler)")
    ap.add_argument("--no-bf16", dest="bf16", action="store_false",
                    help="float32 products in the float phase")
    return ap.parse_args()


class Progress:
    """A one-line progress bar on stderr plus a loss log file."""

    def __init__(self, total, log_path, label):
        self.total, self.label, self.t0 = total, label, time.time()
        self.log = open(log_path, "a")

    def update(self, step, **losses):
        frac = step / self.total
        bar = "#" * int(30 * frac) + "-" * (30 - int(30 * frac))
        el = time.time() - self.t0
        eta = el / max(frac, 1e-9) - el
        text = " ".join("%s %.4f" % kv for kv in losses.items())
        sys.stderr.write("\r%s [%s] %d/%d %s  %.0fs eta %.0fs " % (self.label, bar, step, self.total, text, el, eta))
        sys.stderr.flush()
        self.log.write(json.dumps(dict(phase=self.label, step=step, elapsed=round(el, 1), **losses)) + "\n")
        self.log.flush()

    def close(self):
        sys.stderr.write("\n")
        self.log.close()


RUN_CACHE = {}


def encode(tok, text):
    """tok.encode through a cache of runs (the vocabulary's pieces never cross runs)."""
    if len(RUN_CACHE) > 500000:
        RUN_CACHE.clear()
    return tok.encode_runs(text, RUN_CACHE)


def build_prompt(tok, query, tools_json, max_enc_len):
    q = encode(tok, query)
    t = encode(tok, data.prompt_tool_text(tools_json))
    return _native.build_prompt(q, t, max_enc_len)


def pad(seqs, value=0):
    n = max(len(s) for s in seqs)
    out = torch.full((len(seqs), n), value, dtype=torch.long)
    for i, s in enumerate(seqs):
        out[i, :len(s)] = torch.tensor(s, dtype=torch.long)
    return out, torch.tensor([len(s) for s in seqs], dtype=torch.long)


def tokenize_example(tok, e, max_enc_len):
    e["prompt"] = build_prompt(tok, e["query"], e["tools_json"], max_enc_len)
    e["target_ids"] = encode(tok, e["target"])
    return e


def example_source(args, seed):
    """A function rng -> one fresh training row of the run's data mixture."""
    if args.data == "catalogue":
        return lambda rng: data.make_train_example(rng, args.added_argument_share)
    gen = Q.Generator("train", mask_share=args.mask_share, no_call_share=args.no_call_share)

    def make(rng):
        if rng.random() < args.catalogue_share:
            return Q.catalogue_example(rng, args.no_call_share)
        return gen.example(rng)
    return make


def online_batches(tok, batch, max_enc_len, rng, make, max_dec_len=None, pool_batches=50):
    """Endless fresh training batches: every example is generated when it is needed, so the
    model never sees an invented value twice and cannot memorise them. Each pool of
    examples is sorted by prompt length and cut into batches (less padding), which are
    then shuffled. Targets the decoder cannot finish within max_dec_len are left out."""
    while True:
        pool = []
        while len(pool) < batch * pool_batches:
            e = tokenize_example(tok, make(rng), max_enc_len)
            if max_dec_len is None or len(e["target_ids"]) < max_dec_len:
                pool.append(e)
        pool.sort(key=lambda e: len(e["prompt"]))
        out = [pool[b:b + batch] for b in range(0, len(pool), batch)]
        rng.shuffle(out)
        yield from out


def contrastive_pairs(tok, exs, rng, limit):
    """Queries against tool descriptions within the batch: each example's query (requests
    that no tool serves left out) is positive with its tool's description and negative
    with every other description present, including one of its own list's other tools."""
    queries, descs, index = [], [], {}

    def desc_id(text):
        if text not in index:
            index[text] = len(descs)
            descs.append(encode(tok, text)[:limit])
        return index[text]

    pos = []
    for e in exs:
        if not e.get("description"):
            continue
        queries.append(encode(tok, e["query"])[:limit])
        pos.append(desc_id(e["description"]))
        if e.get("others"):
            desc_id(rng.choice(e["others"]))
    mask = torch.zeros(len(descs), len(queries))
    for qi, di in enumerate(pos):
        mask[di, qi] = 1.0
    return queries, descs, mask


def batch_tensors(tok, exs, rng, limit):
    """The tensors of one step: generation examples and contrastive pairs."""
    prompts, plen = pad([e["prompt"] for e in exs])
    dec_in, _ = pad([[1] + e["target_ids"] for e in exs])
    dec_out, _ = pad([e["target_ids"] + [1] for e in exs], value=-100)
    queries, descs, mask = contrastive_pairs(tok, exs, rng, limit)
    q, ql = pad(queries)
    d, dl = pad(descs)
    return prompts, plen, dec_in, dec_out, q, ql, d, dl, mask


def batch_losses(model, prompts, plen, dec_in, dec_out, q, ql, d, dl, pos_mask, bf16=False, temperature=0.05):
    """Generation loss (teacher forcing) and contrastive loss: each query against the
    descriptions of the batch (its own tool's positive), symmetrised over the descriptions
    that are some query's positive. With bf16, matrix products run in bfloat16 (losses stay
    float32)."""
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        memory = model.encode(prompts, plen)
        logits = model.decode(memory, dec_in, plen)
        eq = model.contrastive(q, ql)
        ed = model.contrastive(d, dl)
    logits = logits.float()
    gen = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), dec_out.reshape(-1), ignore_index=-100)
    sims = eq.float() @ ed.float().t() / temperature          # (Q, D)
    pos_q = pos_mask.t()                                       # (Q, D)
    loss_q = (torch.logsumexp(sims, 1) - torch.logsumexp(sims.masked_fill(pos_q == 0, -1e9), 1)).mean()
    used = pos_mask.sum(1) > 0
    col = sims.t()[used]                                       # (D', Q)
    loss_d = (torch.logsumexp(col, 1) - torch.logsumexp(col.masked_fill(pos_mask[used] == 0, -1e9), 1)).mean()
    return gen, 0.5 * (loss_q + loss_d)


def lr_at(step, frac, base, warmup):
    """Linear warm-up, then cosine decay to 5% over the phase; frac is the phase's progress
    (the larger of steps done and time used), so a run cut short by its time budget still anneals."""
    if step < warmup:
        return base * (step + 1) / warmup
    return base * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * min(1.0, frac))))


# ---------------------------------------------------------------------------
# Checkpoints: one xz-compressed file, replaced atomically. Optimizer moments are kept in
# bfloat16 (and dropped when the file would pass --checkpoint-max-mb: a resumed run then
# rebuilds them during its warm-up).

CHECKPOINT_MAX_BYTES = 25 * 1024 * 1024


def save_checkpoint(path, model, opt, state, max_bytes=CHECKPOINT_MAX_BYTES):
    moments = {}
    for i, group in enumerate(opt.param_groups):
        for j, p in enumerate(group["params"]):
            st = opt.state.get(p)
            if st:
                moments["%d.%d" % (i, j)] = {k: (v.to(torch.bfloat16) if torch.is_tensor(v) and v.dim() else v)
                                             for k, v in st.items()}
    # Weights in float32 if the file fits, otherwise in float16 (a relative rounding of
    # 2^-11, far below what the 4-bit phase changes).
    for keep, half in ((("exp_avg", "exp_avg_sq"), False), (("exp_avg_sq",), False), ((), False),
                       (("exp_avg_sq",), True), ((), True)):
        weights = {k: (v.detach().half() if half and v.is_floating_point() else v.detach().clone())
                   for k, v in model.state_dict().items()}
        payload = dict(state, model=weights, half=half,
                       moments={k: {n: v for n, v in m.items() if n in keep or n == "step"} for k, m in moments.items()},
                       kept=list(keep))
        buf = io.BytesIO()
        torch.save(payload, buf)
        blob = lzma.compress(buf.getvalue(), preset=3)
        if len(blob) <= max_bytes:
            break
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, path)
    return len(blob), list(keep) + (["float16 weights"] if half else [])


def load_checkpoint(path):
    with open(path, "rb") as f:
        return torch.load(io.BytesIO(lzma.decompress(f.read())), weights_only=False)


def restore_optimizer(opt, moments):
    for i, group in enumerate(opt.param_groups):
        for j, p in enumerate(group["params"]):
            m = moments.get("%d.%d" % (i, j))
            if not m:
                continue
            st = {"step": m["step"] if torch.is_tensor(m["step"]) else torch.tensor(float(m["step"]))}
            for k in ("exp_avg", "exp_avg_sq"):
                st[k] = m[k].float() if k in m else torch.zeros_like(p)
            opt.state[p] = st


def run_phase(model, opt, stream, steps, lr, args, rng, label, log_path, seconds, warmup, loss_fn, tok,
              step0=0, on_tick=None):
    """Steps of one phase; step0 is the number of steps earlier sessions did (for the log).
    on_tick(step) is called after every step (checkpoints)."""
    prog = Progress(steps, log_path, label)
    ema = None
    done = 0
    limit = max(model.cfg.max_enc_len, model.cfg.max_dec_len)  # rotary table rows
    t0 = time.time()
    for step in range(steps):
        frac = max(step / steps, (time.time() - t0) / seconds)
        if frac >= 1.0:
            sys.stderr.write("\n%s: time budget reached at step %d\n" % (label, step))
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step, frac, lr, warmup)
        exs = next(stream)
        gen, con = loss_fn(model, *batch_tensors(tok, exs, rng, limit))
        loss = gen + args.contrastive_weight * con
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        cur = (gen.item(), con.item())
        ema = cur if ema is None else tuple(0.95 * a + 0.05 * b for a, b in zip(ema, cur))
        done = step + 1
        if step % 10 == 0 or step == steps - 1:
            prog.update(step0 + step + 1, gen=ema[0], con=ema[1], lr=opt.param_groups[0]["lr"])
        if on_tick:
            on_tick(step0 + done)
    prog.close()
    return done


def vocabulary_text(rows):
    """What the vocabulary is trained on: queries, targets and prompt tool texts of the
    training data, and broad English (WordNet glosses and example sentences, common words
    of every part of speech, the value pools)."""
    text = []
    for e in rows:
        text += [e["query"], e["target"], data.prompt_tool_text(e["tools_json"])]
    text += [t["desc"] for t in data.TOOLS]
    lex = lexicon.load()
    text += lex["glosses"] + lex["examples"]
    for words in lex["words"].values():
        text.append(" ".join(words))
    for values in lex["pools"].values():
        text += values
    return text


def main():
    args = parse_args()
    t_start = time.time()
    torch.set_num_threads(args.threads)
    ckpt_path = args.checkpoint or os.path.join(args.out, "checkpoint.pt.xz")
    resumed = None
    if args.resume:
        resumed = load_checkpoint(args.resume)
        # The model settings are the checkpoint's; budget, steps and rates are this run's.
        keep = ["seed", "vocab_size", "d_model", "heads", "kv_heads", "enc_layers", "dec_layers", "ffn_dim",
                "max_enc_len", "max_dec_len", "data", "embedding_dtype"]
        for k in keep:
            if k in resumed["args"]:
                setattr(args, k, resumed["args"][k])
    # A data share given on the command line changes the mix from here on; otherwise the
    # checkpoint's (or the default) stays.
    for k, default in DATA_SHARES.items():
        if getattr(args, k) is None:
            setattr(args, k, resumed["args"].get(k, default) if resumed else default)
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    log_path = os.path.join(args.out, "train_log.jsonl")
    if os.path.exists(log_path) and not resumed:
        os.remove(log_path)

    make = example_source(args, args.seed)
    print("generating data", file=sys.stderr)
    vrng = random.Random(args.seed)
    train = [make(vrng) for _ in range(args.train_examples)]
    evals = data.make_split(args.eval_examples, "eval", args.seed + 1)
    vocab_path = os.path.join(args.out, "vocab.txt")
    if resumed or args.vocab:
        if resumed:
            text = resumed["vocab"]
        else:
            with open(args.vocab, encoding="utf-8") as f:
                text = f.read()
        with open(vocab_path, "w", encoding="utf-8") as f:
            f.write(text)
        tok = V.Tokenizer.load(vocab_path)
    else:
        print("training vocabulary", file=sys.stderr)
        tok = V.train_vocab(vocabulary_text(train), args.vocab_size, vocab_path, seed=args.seed)
    with open(vocab_path, encoding="utf-8") as f:
        vocab_text = f.read()
    data.set_word_pieces(tok.pieces)

    cfg = R.Config(d_model=args.d_model, num_heads=args.heads, num_kv_heads=args.kv_heads,
                   num_encoder_layers=args.enc_layers, num_decoder_layers=args.dec_layers,
                   vocab_size=len(tok), max_enc_len=args.max_enc_len, max_dec_len=args.max_dec_len, ffn_dim=args.ffn_dim,
                   no_feedforward=args.ffn_dim == 0, activation="swiglu",
                   contrastive_hidden=args.d_model, contrastive_dim=64)

    print("tokenizing", file=sys.stderr)
    sample = [tokenize_example(tok, e, cfg.max_enc_len) for e in train[:1000]]
    for e in sample:
        assert tok.decode(e["target_ids"]) == e["target"], e["target"]
    lengths = sorted(len(e["prompt"]) for e in sample)
    print("prompt tokens: median %d, longest %d; longest target %d" % (
        lengths[len(lengths) // 2], lengths[-1], max(len(e["target_ids"]) for e in sample)), file=sys.stderr)
    bad = [e for e in sample[:300] if not reachable(e["target_ids"], e["tools_json"], tok)]
    assert not bad, "target not reachable under the constraint: %s" % bad[0]["target"]
    # Run-by-run encoding (the cache) must give the engine's ids for this vocabulary.
    assert all(tok.encode(e["query"]) == encode(tok, e["query"]) for e in sample[:200])

    model = R.TarvixModel(cfg)
    nparams = sum(p.numel() for p in model.parameters())
    print("model: %d parameters, config %s" % (nparams, json.dumps(cfg.__dict__)), file=sys.stderr)
    decay = [p for n, p in model.named_parameters() if p.dim() == 2]
    no_decay = [p for n, p in model.named_parameters() if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01}, {"params": no_decay, "weight_decay": 0.0}],
                            lr=args.lr, betas=(0.9, 0.98))
    step0, minutes0, warmup = 0, 0.0, args.warmup
    if resumed:
        model.load_state_dict({k: v.float() if v.is_floating_point() else v for k, v in resumed["model"].items()})
        restore_optimizer(opt, resumed["moments"])
        rng.setstate(resumed["py_rng"])
        torch.set_rng_state(resumed["torch_rng"])
        step0, minutes0 = resumed["step"], resumed["minutes"]
        warmup = min(warmup, 50) if resumed["kept"] else warmup
        print("resumed from %s: %d float steps, %.1f minutes, moments kept %s" % (
            args.resume, step0, minutes0, resumed["kept"]), file=sys.stderr)
    budget = args.time_budget_min * 60
    model.train()
    # Both phases run compiled (fused element-wise work); the float phase with bfloat16
    # products, the quantized phase in float32 so it trains exactly the weights exported.
    float_losses = functools.partial(batch_losses, bf16=args.bf16)
    quant_losses = batch_losses
    if args.compile:
        float_losses = torch.compile(float_losses, dynamic=True)
        quant_losses = torch.compile(quant_losses, dynamic=True)
    remaining = budget - (time.time() - t_start)
    stream = online_batches(tok, args.batch, cfg.max_enc_len, rng, make, cfg.max_dec_len)
    t_float = time.time()
    last_save = [time.time()]

    def checkpoint(step):
        state = dict(step=step, minutes=minutes0 + (time.time() - t_float) / 60, args=vars(args), vocab=vocab_text,
                     py_rng=rng.getstate(), torch_rng=torch.get_rng_state(), config=cfg.__dict__)
        size, kept = save_checkpoint(ckpt_path, model, opt, state)
        last_save[0] = time.time()
        sys.stderr.write("\ncheckpoint %s: step %d, %.1f MB, moments %s\n" % (ckpt_path, step, size / 2**20, kept))

    def tick(step):
        if time.time() - last_save[0] >= args.checkpoint_min * 60:
            checkpoint(step)

    done = run_phase(model, opt, stream, args.steps, args.lr, args, rng, "float", log_path,
                     seconds=remaining * (0.8 if args.quant else 0.97), warmup=warmup, loss_fn=float_losses, tok=tok,
                     step0=step0, on_tick=tick)
    checkpoint(step0 + done)
    qsteps = 0
    if args.quant:
        model.set_quant(True, embedding_f16=args.embedding_dtype == "F16")
        remaining = budget - (time.time() - t_start)
        qsteps = run_phase(model, opt, stream, args.quant_steps, args.lr * 0.25, args, rng, "quant", log_path,
                           seconds=remaining * 0.92, warmup=20, loss_fn=quant_losses, tok=tok, step0=step0 + done)
        model.set_quant(False)
    R.save_quantized(model, os.path.join(args.out, "weights.safetensors"), embedding_dtype=args.embedding_dtype)

    with open(os.path.join(args.out, "eval.jsonl"), "w", encoding="utf-8") as f:
        for e in evals:
            f.write(json.dumps({k: e[k] for k in ("query", "tools_json", "target", "tool")}, ensure_ascii=False) + "\n")
    with open(os.path.join(args.out, "tools.json"), "w", encoding="utf-8") as f:
        json.dump(data.catalogue(), f, indent=1, ensure_ascii=False)
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(dict(model=cfg.__dict__, float_steps=step0 + done, quant_steps=qsteps, args=vars(args),
                       minutes=round(minutes0 + (time.time() - t_start) / 60, 1),
                       session_minutes=round((time.time() - t_start) / 60, 1)), f, indent=1)
    print("done in %.1f min" % ((time.time() - t_start) / 60), file=sys.stderr)


if __name__ == "__main__":
    main()
