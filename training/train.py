"""Train the demo model end to end: synthetic data, vocabulary, joint training (tool-call
generation + contrastive retrieval), 4-bit fake-quantized fine-tuning, export to models/demo/.

    python3 training/train.py --out models/demo

Seeded and single-process; sized to finish in well under 90 minutes on 2 CPU cores.
"""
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
import reference as R  # noqa: E402
import vocab as V  # noqa: E402
from constraint import parse_tool_params, reachable  # noqa: E402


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
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--quant-steps", type=int, default=600)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--contrastive-weight", type=float, default=0.5)
    ap.add_argument("--time-budget-min", type=float, default=70.0,
                    help="stop the float phase early so the whole run fits this budget")
    ap.add_argument("--added-argument-share", type=float, default=0.0,
                    help="share of training phrasings extended by one more optional argument"
                         " (\" on {date}\", \" for {guests} guests\", ...)")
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


def build_prompt(tok, query, tools_json, max_enc_len):
    q = tok.encode(query)
    t = tok.encode(data.prompt_tool_text(tools_json))
    nq = min(max(max_enc_len - 2, 0), len(q))
    nt = min(max(max_enc_len - (nq + 1), 0), len(t))
    return q[:nq] + [5] + t[:nt]


def pad(seqs, value=0):
    n = max(len(s) for s in seqs)
    out = torch.full((len(seqs), n), value, dtype=torch.long)
    for i, s in enumerate(seqs):
        out[i, :len(s)] = torch.tensor(s, dtype=torch.long)
    return out, torch.tensor([len(s) for s in seqs], dtype=torch.long)


def tokenize_example(tok, e, max_enc_len):
    e["prompt"] = build_prompt(tok, e["query"], e["tools_json"], max_enc_len)
    e["target_ids"] = tok.encode(e["target"])
    return e


def online_batches(tok, batch, max_enc_len, rng, added_argument_share=0.0, pool_batches=50):
    """Endless fresh training batches: every example is generated when it is needed, so the
    model never sees an invented value twice and cannot memorise them. Each pool of
    examples is sorted by prompt length and cut into batches (less padding), which are
    then shuffled."""
    while True:
        pool = [tokenize_example(tok, data.make_train_example(rng, added_argument_share), max_enc_len)
                for _ in range(batch * pool_batches)]
        pool.sort(key=lambda e: len(e["prompt"]))
        out = [pool[b:b + batch] for b in range(0, len(pool), batch)]
        rng.shuffle(out)
        yield from out


def batch_tensors(exs, qids, tools):
    """The tensors of one step: generation examples and contrastive queries."""
    prompts, plen = pad([e["prompt"] for e in exs])
    dec_in, _ = pad([[1] + e["target_ids"] for e in exs])
    dec_out, _ = pad([e["target_ids"] + [1] for e in exs], value=-100)
    q, ql = pad(qids)
    uniq = sorted(set(tools))
    pos_mask = torch.tensor([[ti == u for ti in tools] for u in uniq], dtype=torch.float32)
    return prompts, plen, dec_in, dec_out, q, ql, torch.tensor(tools), torch.tensor(uniq), pos_mask


def batch_losses(model, prompts, plen, dec_in, dec_out, q, ql, tool_idx, uniq, pos_mask,
                 desc_tokens, desc_len, bf16=False, temperature=0.05):
    """Generation loss (teacher forcing) and contrastive loss: each query against all tool
    descriptions, the right description positive, symmetrised over the descriptions present.
    With bf16, matrix products run in bfloat16 (losses stay float32)."""
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        memory = model.encode(prompts, plen)
        logits = model.decode(memory, dec_in, plen)
        eq = model.contrastive(q, ql)
        ed = model.contrastive(desc_tokens, desc_len)
    logits = logits.float()
    gen = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), dec_out.reshape(-1), ignore_index=-100)
    sims = eq.float() @ ed.float().t() / temperature
    loss_q = F.cross_entropy(sims, tool_idx)
    col = sims.t()[uniq]
    loss_d = -(torch.log_softmax(col, dim=1) * pos_mask).sum(1).div(pos_mask.sum(1)).mean()
    return gen, 0.5 * (loss_q + loss_d)


def lr_at(step, frac, base, warmup):
    """Linear warm-up, then cosine decay to 5% over the phase; frac is the phase's progress
    (the larger of steps done and time used), so a run cut short by its time budget still anneals."""
    if step < warmup:
        return base * (step + 1) / warmup
    return base * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * min(1.0, frac))))


def run_phase(model, opt, stream, qpool, desc_tokens, desc_len, steps, lr, args, rng, label, log_path,
              seconds, warmup, loss_fn):
    prog = Progress(steps, log_path, label)
    ntools = len(data.TOOLS)
    ema = None
    done = 0
    t0 = time.time()
    for step in range(steps):
        frac = max(step / steps, (time.time() - t0) / seconds)
        if frac >= 1.0:
            sys.stderr.write("\n%s: time budget reached at step %d\n" % (label, step))
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step, frac, lr, warmup)
        exs = next(stream)
        tools = rng.sample(range(ntools), min(args.batch, ntools))
        qids = [rng.choice(qpool[t]) for t in tools]
        gen, con = loss_fn(model, *batch_tensors(exs, qids, tools), desc_tokens, desc_len)
        loss = gen + args.contrastive_weight * con
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        cur = (gen.item(), con.item())
        ema = cur if ema is None else tuple(0.95 * a + 0.05 * b for a, b in zip(ema, cur))
        done = step + 1
        if step % 10 == 0 or step == steps - 1:
            prog.update(step + 1, gen=ema[0], con=ema[1], lr=opt.param_groups[0]["lr"])
    prog.close()
    return done


def main():
    args = parse_args()
    t_start = time.time()
    torch.set_num_threads(args.threads)
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    log_path = os.path.join(args.out, "train_log.jsonl")
    if os.path.exists(log_path):
        os.remove(log_path)

    print("generating data", file=sys.stderr)
    train = data.make_split(args.train_examples, "train", args.seed)
    evals = data.make_split(args.eval_examples, "eval", args.seed + 1)
    text = []
    for e in train:
        text += [e["query"], e["target"], data.prompt_tool_text(e["tools_json"])]
    text += [t["desc"] for t in data.TOOLS]
    print("training vocabulary", file=sys.stderr)
    vocab_path = os.path.join(args.out, "vocab.txt")
    tok = V.train_vocab(text, args.vocab_size, vocab_path, seed=args.seed)
    pieces = [tok.token_piece(i) for i in range(len(tok))]
    data.set_word_pieces(pieces)

    cfg = R.Config(d_model=args.d_model, num_heads=args.heads, num_kv_heads=args.kv_heads,
                   num_encoder_layers=args.enc_layers, num_decoder_layers=args.dec_layers,
                   vocab_size=len(tok), max_enc_len=args.max_enc_len, max_dec_len=64, ffn_dim=args.ffn_dim,
                   no_feedforward=args.ffn_dim == 0, activation="swiglu",
                   contrastive_hidden=args.d_model, contrastive_dim=64)

    print("tokenizing", file=sys.stderr)
    sample = [tokenize_example(tok, e, cfg.max_enc_len) for e in train[:1000]]
    for e in sample:
        assert tok.decode(e["target_ids"]) == e["target"], e["target"]
    lengths = sorted(len(e["prompt"]) for e in sample)
    print("prompt tokens: median %d, longest %d; longest target %d" % (
        lengths[len(lengths) // 2], lengths[-1], max(len(e["target_ids"]) for e in sample)), file=sys.stderr)
    bad = [e for e in sample[:300] if not reachable(e["target_ids"], parse_tool_params(e["tools_json"]), pieces)]
    assert not bad, "target not reachable under the constraint: %s" % bad[0]["target"]
    qpool = [[] for _ in data.TOOLS]
    names = [t["name"] for t in data.TOOLS]
    for e in train:
        qpool[names.index(e["tool"])].append(tok.encode(e["query"]))
    desc_tokens, desc_len = pad([tok.encode(t["desc"]) for t in data.TOOLS])

    model = R.TarvixModel(cfg)
    nparams = sum(p.numel() for p in model.parameters())
    print("model: %d parameters, config %s" % (nparams, json.dumps(cfg.__dict__)), file=sys.stderr)
    decay = [p for n, p in model.named_parameters() if p.dim() == 2]
    no_decay = [p for n, p in model.named_parameters() if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01}, {"params": no_decay, "weight_decay": 0.0}],
                            lr=args.lr, betas=(0.9, 0.98))
    budget = args.time_budget_min * 60
    # Leave room for the quantized phase (estimated from the float phase's pace) and export.
    model.train()
    # Both phases run compiled (fused element-wise work); the float phase with bfloat16
    # products, the quantized phase in float32 so it trains exactly the weights exported.
    float_losses = functools.partial(batch_losses, bf16=args.bf16)
    quant_losses = batch_losses
    if args.compile:
        float_losses = torch.compile(float_losses, dynamic=True)
        quant_losses = torch.compile(quant_losses, dynamic=True)
    remaining = budget - (time.time() - t_start)
    stream = online_batches(tok, args.batch, cfg.max_enc_len, rng, args.added_argument_share)
    done = run_phase(model, opt, stream, qpool, desc_tokens, desc_len, args.steps, args.lr, args, rng,
                     "float", log_path, seconds=remaining * 0.8, warmup=150, loss_fn=float_losses)
    R.save_float(model, os.path.join(args.out, "float.safetensors"))
    model.set_quant(True)
    remaining = budget - (time.time() - t_start)
    qsteps = run_phase(model, opt, stream, qpool, desc_tokens, desc_len, args.quant_steps, args.lr * 0.25, args,
                       rng, "quant", log_path, seconds=remaining * 0.92, warmup=20, loss_fn=quant_losses)
    model.set_quant(False)
    R.save_quantized(model, os.path.join(args.out, "weights.safetensors"))
    os.remove(os.path.join(args.out, "float.safetensors"))

    with open(os.path.join(args.out, "eval.jsonl"), "w", encoding="utf-8") as f:
        for e in evals:
            f.write(json.dumps({k: e[k] for k in ("query", "tools_json", "target", "tool")}, ensure_ascii=False) + "\n")
    with open(os.path.join(args.out, "tools.json"), "w", encoding="utf-8") as f:
        json.dump(data.catalogue(), f, indent=1, ensure_ascii=False)
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(dict(model=cfg.__dict__, float_steps=done, quant_steps=qsteps, args=vars(args),
                       minutes=round((time.time() - t_start) / 60, 1)), f, indent=1)
    print("done in %.1f min" % ((time.time() - t_start) / 60), file=sys.stderr)


if __name__ == "__main__":
    main()
