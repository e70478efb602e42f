"""End-to-end speed of tarvix_rs next to the PyTorch reference model, plus the roofline line.

    python3 bench/e2e.py [--runs 7] [--skip-cxx]

For three models (the shipped demo model when models/demo holds its weights; the default
configuration without feed-forward; the default configuration with a 2048-wide SwiGLU
feed-forward, both with random weights written pre-quantized to a temporary directory) it
prints, for the engine and for PyTorch at one thread and at its default thread count: the
median request latency over repeated runs, the encoder time, the time per generated token,
the load time and the peak resident memory, and the PyTorch/engine ratios. PyTorch runs the
same dequantized weights and the same greedy loop (key/value caches, the same constraint),
from the same prompt ids. Every configuration is measured in its own process so that peak
memory belongs to it alone.

The engine has no timing interface: time to first token (tokenizer, encoder pass, the
constraint's setup and one decoder step) and the gaps between `run_stream` callbacks are
taken in Python; encoder time is time to first token minus the median step. The roofline
line runs bench/roofline_bench and bench/model_bench (built into build-bench/ unless
--skip-cxx) for the machine's single-core bandwidth and float throughput and the bytes and
operations of a decoder step and of an encoder pass.
"""
import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "training"))

RANDOM_MAX_DEC_LEN = 48  # random models generate to the limit (see write_random_model)


# ---------------------------------------------------------------------------
# Models and the request.

def demo_weights():
    d = os.path.join(ROOT, "models", "demo")
    if not os.path.isdir(d):
        return None
    names = sorted(n for n in os.listdir(d) if n.endswith(".safetensors"))
    return os.path.join(d, names[0]) if names else None


def default_config(ffn):
    import reference as R
    return R.Config(d_model=512, num_heads=8, num_kv_heads=4, num_encoder_layers=12,
                    num_decoder_layers=8, vocab_size=8192, max_enc_len=1024,
                    max_dec_len=RANDOM_MAX_DEC_LEN, ffn_dim=2048, no_feedforward=not ffn,
                    activation="swiglu" if ffn else "relu", contrastive_hidden=0)


def write_random_model(path, cfg, seed):
    """Random weights of cfg, projections pre-quantized (I8 packed nibbles plus F32
    scales), written with the safetensors package."""
    import numpy as np
    import torch
    from safetensors.numpy import save_file
    import reference as R

    torch.manual_seed(seed)
    model = R.TarvixModel(cfg)
    with torch.no_grad():
        # A zero embedding row for the stop id gives it a logit of 0.0 at every step, so a
        # random model generates until max_dec_len instead of stopping at once.
        model.embedding[1].zero_()
        # Embedding values rounded to bfloat16, as a BF16 export stores them (still written
        # as F32 here); the engine then keeps the matrix in 16 bits.
        model.embedding.copy_(model.embedding.to(torch.bfloat16).to(torch.float32))
    linears = R.linear_names(model)
    tensors = {}
    for name, arr in R.state_tensors(model).items():
        if name in linears:
            codes, scales = R.quantize_codes(torch.from_numpy(arr))
            tensors[name] = R.pack_nibbles(codes).view(np.int8)
            tensors[name + ".scale"] = scales.numpy().astype(np.float32)
        else:
            tensors[name] = arr.astype(np.float32)
    meta = cfg.metadata()
    save_file(tensors, path, metadata=meta)


def torch_model(path):
    """The reference model with the weights the engine multiplies by (4-bit projections
    dequantized as value times group scale, everything else as stored)."""
    import reference as R

    model = R.load(path)
    model.eval()
    return model


def request():
    """One held-out style request: the demo's first evaluation row when present, else a
    generated one (same generator, fixed seed)."""
    path = os.path.join(ROOT, "models", "demo", "eval.jsonl")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            row = json.loads(f.readline())
        return row["query"], row["tools_json"]
    import data
    row = data.make_example(random.Random(6), 3, "eval", n_distractors=4)
    return row["query"], row["tools_json"]


# ---------------------------------------------------------------------------
# Workers: one configuration per process, one JSON line on standard output.

def peak_mib():
    """Peak resident memory of this process (VmHWM; ru_maxrss would carry the parent's
    peak across exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def summarise(latencies, firsts, gaps, counts, load_s):
    step = statistics.median(gaps) if gaps else 0.0
    first = statistics.median(firsts)
    return dict(load_s=load_s, latency_s=statistics.median(latencies), first_s=first,
                step_s=step, encoder_s=max(first - step, 0.0), tokens=counts[0], peak_mib=peak_mib())


def engine_worker(weights, vocab, runs):
    import tarvix_rs
    query, tools = request()
    t0 = time.perf_counter()
    engine = tarvix_rs.TarvixEngine.load(weights, vocab)
    load_s = time.perf_counter() - t0
    engine.run(query, tools)  # warm-up
    latencies, firsts, gaps, counts, ids = [], [], [], [], []
    for _ in range(runs):
        stamps = []
        t0 = time.perf_counter()
        engine.run_stream(query, tools, lambda i, p: stamps.append((time.perf_counter(), i)))
        latencies.append(time.perf_counter() - t0)
        if stamps:
            firsts.append(stamps[0][0] - t0)
            gaps += [b[0] - a[0] for a, b in zip(stamps, stamps[1:])]
        else:
            firsts.append(latencies[-1])
        counts.append(len(stamps))
        ids = [i for _, i in stamps]
    out = summarise(latencies, firsts, gaps, counts, load_s)
    out["ids"] = ids
    return out


def torch_session(weights, vocab, threads):
    """The reference model and the engine's greedy loop in PyTorch: returns
    (prepare(query, tools_json) -> (prompt, tools), greedy(prompt, tools, on_token) -> ids,
    load seconds)."""
    import numpy as np
    import torch
    import torch.nn.functional as F
    import reference as R
    import vocab as V
    from constraint import Constraint

    if threads > 0:
        torch.set_num_threads(threads)
    t0 = time.perf_counter()
    model = torch_model(weights)
    load_s = time.perf_counter() - t0
    cfg = model.cfg
    tok = V.Tokenizer.load(vocab)
    hd, kvh, heads = cfg.head_dim, cfg.num_kv_heads, cfg.num_heads
    scale = float(np.float32(hd) ** np.float32(-0.5))

    def heads_of(x, n):
        return x.view(1, -1, n, hd)

    def prepare(query, tools_json):
        """The prompt ids and the tool list for the constraint, as the engine builds them."""
        prompt = [i if i < cfg.vocab_size else 3 for i in tok.native.prompt(query, tools_json, cfg.max_enc_len)]
        return prompt, tools_json

    @torch.no_grad()
    def greedy(prompt, tools, on_token):
        """The engine's loop: encoder once, cross keys/values once, one cached step per token."""
        memory = model.encode(torch.tensor([prompt]))
        cross = []
        for layer in model.decoder:
            a = layer.cross_attn
            k = R.rms_norm(heads_of(a.wk(memory), kvh), a.k_norm).transpose(1, 2)
            v = heads_of(a.wv(memory), kvh).transpose(1, 2)
            cross.append((k, v))
        cap = cfg.max_dec_len
        self_k = [torch.zeros(1, kvh, cap, hd) for _ in model.decoder]
        self_v = [torch.zeros(1, kvh, cap, hd) for _ in model.decoder]
        con = Constraint(tok, tools)
        x_id, ids = 1, []
        for pos in range(cap):
            x = (model.embedding[x_id] * model.embed_scale).view(1, 1, -1)
            cos, sin = model.rope_cos[pos:pos + 1], model.rope_sin[pos:pos + 1]
            for li, layer in enumerate(model.decoder):
                a = layer.self_attn
                h = R.rms_norm(x, layer.self_attn_norm)
                qh = R.apply_rope(R.rms_norm(heads_of(a.wq(h), heads), a.q_norm), cos, sin)
                kh = R.apply_rope(R.rms_norm(heads_of(a.wk(h), kvh), a.k_norm), cos, sin)
                self_k[li][:, :, pos] = kh[:, 0]
                self_v[li][:, :, pos] = heads_of(a.wv(h), kvh)[:, 0]
                o = F.scaled_dot_product_attention(qh.transpose(1, 2), self_k[li][:, :, :pos + 1],
                                                   self_v[li][:, :, :pos + 1], scale=scale, enable_gqa=True)
                x = R.gate(x, layer.self_attn_gate, a.wo(o.transpose(1, 2).reshape(1, 1, -1)))
                c = layer.cross_attn
                h = R.rms_norm(x, layer.cross_attn_norm)
                qh = R.rms_norm(heads_of(c.wq(h), heads), c.q_norm)
                o = F.scaled_dot_product_attention(qh.transpose(1, 2), cross[li][0], cross[li][1],
                                                   scale=scale, enable_gqa=True)
                x = R.gate(x, layer.cross_attn_gate, c.wo(o.transpose(1, 2).reshape(1, 1, -1)))
                if layer.ffn is not None:
                    x = R.gate(x, layer.ffn_gate, layer.ffn(R.rms_norm(x, layer.ffn_norm)))
            logits = R.rms_norm(x, model.decoder_final_norm)[0, 0] @ model.embedding.t()
            bias = con.bias(cfg.vocab_size)
            if bias is not None:
                logits = logits + bias
            best = int(len(logits) - 1 - torch.argmax(logits.flip(0)))  # ties to the highest id
            if best == 1:
                break
            on_token(best)
            ids.append(best)
            con.advance_token(best)
            x_id = best
        return ids

    return prepare, greedy, load_s


def torch_worker(weights, vocab, runs, threads):
    import torch
    prepare, run, load_s = torch_session(weights, vocab, threads)
    prompt, tools = prepare(*request())

    def greedy(on_token):
        return run(prompt, tools, on_token)

    greedy(lambda i: None)  # warm-up
    latencies, firsts, gaps, counts, ids = [], [], [], [], []
    for _ in range(runs):
        stamps = []
        t0 = time.perf_counter()
        ids = greedy(lambda i: stamps.append(time.perf_counter()))
        latencies.append(time.perf_counter() - t0)
        firsts.append(stamps[0] - t0 if stamps else latencies[-1])
        gaps += [b - a for a, b in zip(stamps, stamps[1:])]
        counts.append(len(stamps))
    out = summarise(latencies, firsts, gaps, counts, load_s)
    out["ids"] = ids
    out["threads"] = torch.get_num_threads()
    return out


def run_worker(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker"] + args
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError("worker failed: %s\n%s" % (" ".join(args), res.stderr[-2000:]))
    return json.loads(res.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Roofline.

def cxx_figures(build_dir, skip_build):
    """Every result of bench/roofline_bench and of bench/model_bench's vector paths by name,
    plus "llc_bytes", the size of the largest cache the benchmark library reports."""
    if not skip_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARVIX_BUILD_BENCH=ON", "-DTARVIX_BUILD_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["nice", "-n", "10", "cmake", "--build", build_dir, "--target", "roofline_bench",
                        "model_bench", "-j2"], check=True, stdout=subprocess.DEVNULL)
    figures = {"llc_bytes": 0}
    for prog, flt in (("roofline_bench", "."), ("model_bench", "avx512|avx2")):
        exe = os.path.join(build_dir, "bench", prog)
        if not os.path.exists(exe):
            return None
        res = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=" + flt,
                              "--benchmark_min_time=0.5"], capture_output=True, text=True, check=True)
        report = json.loads(res.stdout)
        for cache in report.get("context", {}).get("caches", []):
            figures["llc_bytes"] = max(figures["llc_bytes"], cache.get("size", 0))
        for b in report["benchmarks"]:
            if "error_occurred" in b and b["error_occurred"]:
                continue
            figures[b["name"]] = b
    return figures


def roofline_lines(fig):
    """The machine's measured limits and each model_bench pass against its bounds:
    bytes at the bandwidth of the level its working set fits in, and operations at
    the measured peaks (4-bit projections at the formula's peak, logits and
    attention at the multiply/add peak)."""
    def seconds(b):  # CPU time: the share of a busy machine this process actually ran
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        return b["cpu_time"] * unit

    isa = "avx512" if "mul_add/avx512" in fig else "avx2"
    flop_peak = fig["mul_add/" + isa]["FLOP/s"]
    mac_peak = fig["formula/" + isa]["MAC/s"]
    bw_l2 = fig["triad/1.5MiB"]["B/s"]
    bw_llc = fig["triad/24MiB"]["B/s"]
    bw_mem = fig["triad/384MiB"]["B/s"]
    llc = fig.get("llc_bytes", 0)
    lines = ["machine (one core): triad %.1f GB/s in L2, %.1f GB/s at 24 MiB, %.1f GB/s at 384 MiB "
             "(last-level cache %s); %s multiplies and adds %.1f GFLOP/s; the 4-bit formula "
             "(3 multiplies + 2 adds per weight pair) %.1f GMAC/s"
             % (bw_l2 / 1e9, bw_llc / 1e9, bw_mem / 1e9, "%.0f MiB" % (llc / 2**20) if llc else "size unknown",
                isa, flop_peak / 1e9, mac_peak / 1e9)]

    def op_bound(b):
        return b["macs"] / mac_peak + b["other_flops"] / flop_peak

    for ffn in ("noffn", "ffn2048"):
        step = fig.get("decode_step/%s/%s" % (ffn, isa))
        enc = fig.get("encode/n:200/%s/%s" % (ffn, isa))
        if step:
            t = seconds(step)
            in_cache = llc and step["bytes"] <= llc
            bw = bw_llc if in_cache else bw_mem
            by_bytes, by_ops = step["bytes"] / bw, op_bound(step)
            bound = max(by_bytes, by_ops)
            lines.append("decoder step (%s, 216 positions attended): %.1f MB at %s -> %.2f ms, %.1f M MACs "
                         "+ %.1f MFLOP -> %.2f ms; measured %.2f ms = %.2fx the larger bound (%s)"
                         % (ffn, step["bytes"] / 1e6, "the 24 MiB bandwidth" if in_cache else "memory bandwidth",
                            by_bytes * 1e3, step["macs"] / 1e6, step["other_flops"] / 1e6, by_ops * 1e3,
                            t * 1e3, t / bound, "bytes" if by_bytes >= by_ops else "operations"))
        if enc:
            t = seconds(enc)
            bound = op_bound(enc)
            lines.append("encoder pass (%s, 200 tokens): %.2f G MACs + %.2f GFLOP -> bound %.1f ms; measured "
                         "%.1f ms = %.2fx the bound (%.0f%%)" % (ffn, enc["macs"] / 1e9, enc["other_flops"] / 1e9,
                                                                  bound * 1e3, t * 1e3, t / bound, 100 * bound / t))
    return lines


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--skip-cxx", action="store_true", help="no C++ build or roofline line")
    ap.add_argument("--worker", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker is not None:
        kind, weights, vocab, runs, threads = args.worker
        if kind == "engine":
            out = engine_worker(weights, vocab, int(runs))
        else:
            out = torch_worker(weights, vocab, int(runs), int(threads))
        print(json.dumps(out))
        return

    vocab = os.path.join(ROOT, "models", "demo", "vocab.txt")
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("load average before the run: %s (2 cores shared with other work)" % " ".join(load))
    with tempfile.TemporaryDirectory(prefix="tarvix-e2e-") as tmp:
        compare(tmp, vocab, args)
    if not args.skip_cxx:
        fig = cxx_figures(os.path.join(ROOT, "build-bench"), False)
        if fig:
            print()
            for line in roofline_lines(fig):
                print(line)


def compare(tmp, vocab, args):
    import reference as R
    models = []
    demo = demo_weights()
    if demo:
        models.append(("demo", demo))
    else:
        # Until the trained weights are shipped: the demo's shape (the reference's default
        # Config) with random weights, so the small-model figures still exist.
        print("demo model: no weights in models/demo yet; measuring its shape with random weights")
        path = os.path.join(tmp, "demo_shape.safetensors")
        write_random_model(path, R.Config(), 3)
        models.append(("demo shape, random", path))
    for name, ffn in (("default, no ffn", False), ("default, ffn 2048", True)):
        path = os.path.join(tmp, name.replace(" ", "_").replace(",", "") + ".safetensors")
        write_random_model(path, default_config(ffn), 1 if ffn else 2)
        models.append((name, path))

    header = "%-19s %-12s %10s %10s %10s %9s %8s %7s %9s" % (
        "model", "runner", "latency ms", "encoder ms", "ms/token", "tokens", "load s", "peak MiB", "same ids")
    print(header)
    print("-" * len(header))
    ratios = []
    for name, path in models:
        eng = run_worker(["engine", path, vocab, str(args.runs), "0"])
        rows = [("tarvix_rs", eng)]
        for threads in (1, 0):
            ref = run_worker(["torch", path, vocab, str(args.runs), str(threads)])
            rows.append(("torch %dt" % ref["threads"], ref))
        for label, r in rows:
            same = "" if r is eng else ("yes" if r["ids"] == eng["ids"] else "no")
            print("%-19s %-12s %10.1f %10.1f %10.2f %9d %8.2f %7.0f %9s" % (
                name, label, r["latency_s"] * 1e3, r["encoder_s"] * 1e3, r["step_s"] * 1e3, r["tokens"],
                r["load_s"], r["peak_mib"], same))
        for label, r in rows[1:]:
            ratios.append("%s: %s/tarvix_rs latency %.2fx, encoder %.2fx, per token %.2fx" % (
                name, label, r["latency_s"] / eng["latency_s"],
                r["encoder_s"] / max(eng["encoder_s"], 1e-9), r["step_s"] / max(eng["step_s"], 1e-9)))
    print()
    for line in ratios:
        print(line)


if __name__ == "__main__":
    main()
