"""tarvix_rs next to the engines users would pick instead, in one process, interleaved.

    python3 bench/peers.py [--rounds 5] [--skip-cxx] [--plot docs/latency_vs_prompt.png]

tarvix_rs runs the default configuration with a 2048-wide SwiGLU feed-forward (random 4-bit
weights, as in bench/e2e.py) on the demo's request; the peers run the encoder-decoder of the
closest shape, a randomly initialised T5-style model (d_model 512, 8 heads of 64, 12 + 8
layers, gated SiLU feed-forward of 2048, vocabulary 8192; built with transformers, nothing
downloaded) on as many source tokens as the tarvix prompt has, generating the same number of
tokens (48, the random model's limit):

- CTranslate2, int8 and float32 weights, one thread (generate_tokens, streamed);
- ONNX Runtime, the encoder only (exported with torch.onnx), float32 and dynamically
  quantized int8 weights, one thread;
- PyTorch, one thread: the reference model with tarvix's own weights and greedy loop
  (bench/e2e.py), timed from the prompt ids.

Every runner is single-threaded and measured round by round in turn (tarvix, then each peer,
then the next round), so a change in the machine's load hits all of them alike. Times are
process CPU seconds (the share of a busy 2-core machine each runner actually got); wall
times are printed beside them. Request = whole call; encoder = time to the first token minus
one step; ms/token = median gap between streamed tokens. A peer whose package is missing is
skipped with a note (requirements-bench.txt lists them).

With --shape demo, tarvix_rs runs the shipped model (models/demo) on the request cut to its
first three tools, the peers a T5-style model of its shape; beside them, tarvix.Engine.call
serves the same request as users call it (retrieval picks the tool, the schema guide writes
the call), and a line breaks tarvix_rs's request into tokenization, constraint set-up,
encoder and steps.

Unless --skip-cxx, bench/roofline_bench and bench/model_bench (built into build-bench/) add
the machine's measured limits: single-core bandwidth, multiply/add throughput and the 4-bit
formula's peak, and the decoder step and encoder pass against their bounds. --lengths sweeps the prompt length (by
the number of tools in the request) for the plot of request latency against prompt length.
"""
import argparse
import importlib.util
import json
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e  # noqa: E402  (puts training/ on the path too)

ROOT = e2e.ROOT

# The two shapes compared: tarvix's side and the T5-style peer of the closest shape.
# "default": the default configuration with the 2048-wide feed-forward, random weights,
# the demo's request (all its tools), 48 generated tokens. "demo": the shipped model on the
# demo's request cut to its first three tools; peers generate as many tokens as it does.
SHAPES = {
    "default": dict(t5=dict(d_model=512, d_kv=64, num_heads=8, num_layers=12, num_decoder_layers=8, d_ff=2048,
                            vocab_size=8192), tools=None),
    "demo": dict(t5=None, tools=3),  # the peer's shape is read from the shipped model: demo_t5_shape()
}


def demo_t5_shape():
    """The T5-style peer of the shipped model's shape (models/demo/config.json)."""
    with open(os.path.join(ROOT, "models", "demo", "config.json")) as f:
        m = json.load(f)["model"]
    return dict(d_model=m["d_model"], d_kv=m["d_model"] // m["num_heads"], num_heads=m["num_heads"],
                num_layers=m["num_encoder_layers"], num_decoder_layers=m["num_decoder_layers"],
                d_ff=m["ffn_dim"], vocab_size=m["vocab_size"])
TOKENS = e2e.RANDOM_MAX_DEC_LEN  # build_runners() sets what tarvix_rs generates


def have(*modules):
    return all(importlib.util.find_spec(m) is not None for m in modules)


class Clock:
    """Wall and process-CPU time since creation."""

    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def since(self):
        return time.perf_counter() - self.wall, time.process_time() - self.cpu


def timing(start, stamps, end):
    """Request, encoder and per-token figures (wall, cpu) from a start clock, per-token
    stamps (wall, cpu) and the end (wall, cpu)."""
    out = {}
    for k, key in enumerate(("wall", "cpu")):
        request = end[k]
        if stamps:
            gaps = [b[k] - a[k] for a, b in zip(stamps, stamps[1:])]
            step = statistics.median(gaps) if gaps else 0.0
            first = stamps[0][k]
        else:
            step, first = 0.0, request
        out[key] = dict(request=request, encoder=max(first - step, 0.0), step=step)
    out["tokens"] = len(stamps)
    return out


# ---------------------------------------------------------------------------
# Runners: prepare(tmp) builds the model; run(n_prompt) serves one request.

class Tarvix:
    name = "tarvix_rs"

    def __init__(self, tmp, shape):
        import tarvix_rs
        import reference as R
        if shape == "demo":
            path = e2e.demo_weights()
            if path is None:
                raise SystemExit("models/demo holds no weights")
            cfg = R.Config.from_metadata(R.read_container(path)[0])
        else:
            path = os.path.join(tmp, "tarvix_ffn2048.safetensors")
            cfg = e2e.default_config(True)
            e2e.write_random_model(path, cfg, 1)
        vocab = os.path.join(ROOT, "models", "demo", "vocab.txt")
        self.weights, self.vocab, self.max_enc_len = path, vocab, cfg.max_enc_len
        self.engine = tarvix_rs.TarvixEngine.load(path, vocab)
        self.query, tools_json = e2e.request()
        self.tools = json.loads(tools_json)
        self.by_length = {}
        import data
        import vocab as V
        tok = V.Tokenizer.load(vocab)
        nq = len(tok.encode(self.query))
        # Prompt length for the first k tools: query, <sep>, tool text (capped at max_enc_len).
        for k in range(1, len(self.tools) + 1):
            tj = json.dumps(self.tools[:k])
            n = min(nq + 1 + len(tok.encode(data.prompt_tool_text(tj))), cfg.max_enc_len)
            self.by_length[n] = tj
        cut = SHAPES[shape]["tools"]
        self.full = max(self.by_length) if cut is None else sorted(self.by_length)[cut - 1]
        stamps = []
        self.engine.run_stream(self.query, self.by_length[self.full], lambda i, p: stamps.append(i))  # warm-up
        self.tokens = len(stamps)

    def lengths(self):
        return sorted(self.by_length)

    def run(self, n):
        stamps = []
        c = Clock()
        self.engine.run_stream(self.query, self.by_length[n], lambda i, p: stamps.append(c.since()))
        return timing(c, stamps, c.since())


    def breakdown(self, n, rounds):
        """Medians (cpu seconds) of the parts of a request: the prompt's tokenization and the
        constraint's set-up, timed alone through the private module, and the encoder (time to
        the first token less one step and those two) and the steps from run_stream."""
        from tarvix import _native
        with open(self.vocab, encoding="utf-8") as f:
            tok = _native.Tokenizer(f.read())
        tools_json, max_len = self.by_length[n], self.max_enc_len

        def cpu(fn, repeat):
            c = time.process_time()
            for _ in range(repeat):
                fn()
            return (time.process_time() - c) / repeat

        parts = {"tokenize": [], "constraint": [], "encoder": [], "steps": []}
        for _ in range(rounds):
            parts["tokenize"].append(cpu(lambda: tok.prompt(self.query, tools_json, max_len), 20))
            parts["constraint"].append(cpu(lambda: _native.Constraint(tok, tools_json), 20))
            t = self.run(n)["cpu"]
            parts["steps"].append(t["request"] - t["encoder"])
            parts["encoder"].append(t["encoder"] - parts["tokenize"][-1] - parts["constraint"][-1])
        return {k: statistics.median(v) for k, v in parts.items()}


class TarvixCall:
    """The shipped model as users call it: tarvix.Engine.call with its defaults (retrieval
    picks the tool, the schema guide writes the call, strings copied from the request) on the
    same request and tool list; the tools' embeddings are kept between calls, as they are when
    an application calls with the same tools. Whole requests only."""
    name = "tarvix.Engine.call"

    def __init__(self, tarvix):
        import tarvix as api
        self.engine = api.Engine.load(os.path.dirname(tarvix.weights))
        self.query, self.by_length = tarvix.query, tarvix.by_length
        self.engine.call(self.query, self.by_length[tarvix.full])  # warm-up

    def run(self, n):
        c = Clock()
        self.engine.call(self.query, self.by_length[n])
        end = c.since()
        return {"wall": dict(request=end[0], encoder=None, step=None),
                "cpu": dict(request=end[1], encoder=None, step=None), "tokens": 0}


class Torch:
    """The PyTorch reference of the same weights and loop (bench/e2e.py), one thread, timed
    from the prompt ids."""
    name = "PyTorch, 1 thread"

    def __init__(self, tarvix):
        prepare, self.greedy, _ = e2e.torch_session(tarvix.weights, tarvix.vocab, 1)
        self.prompts = {n: prepare(tarvix.query, tj) for n, tj in tarvix.by_length.items()}
        self.greedy(*self.prompts[tarvix.full], lambda i: None)  # warm-up

    def run(self, n):
        stamps = []
        c = Clock()
        self.greedy(*self.prompts[n], lambda i: stamps.append(c.since()))
        return timing(c, stamps, c.since())


class T5Files:
    """The T5-style peer model, written once with random weights."""

    def __init__(self, tmp, dims):
        import torch
        from transformers import PreTrainedTokenizerFast, T5Config, T5ForConditionalGeneration
        from tokenizers import Tokenizer, models, pre_tokenizers
        self.vocab_size = dims["vocab_size"]
        cfg = T5Config(**dims, feed_forward_proj="gated-silu", decoder_start_token_id=0, pad_token_id=0,
                       eos_token_id=1, tie_word_embeddings=True)
        torch.manual_seed(0)
        self.model = T5ForConditionalGeneration(cfg).eval()
        self.dir = os.path.join(tmp, "t5")
        self.model.save_pretrained(self.dir)
        # A word-level vocabulary "t3".."t8191" so converters find a tokenizer beside the weights.
        words = {"<pad>": 0, "</s>": 1, "<unk>": 2}
        words.update(("t%d" % i, i) for i in range(3, self.vocab_size))
        tk = Tokenizer(models.WordLevel(words, unk_token="<unk>"))
        tk.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        PreTrainedTokenizerFast(tokenizer_object=tk, pad_token="<pad>", eos_token="</s>",
                                unk_token="<unk>").save_pretrained(self.dir)

    def source(self, n, seed=0):
        rng = random.Random(seed)
        return [rng.randrange(3, self.vocab_size) for _ in range(n - 1)] + [1]


class CTranslate2:
    def __init__(self, t5, tmp, compute_type):
        import ctranslate2
        out = os.path.join(tmp, "ct2_" + compute_type)
        ctranslate2.converters.TransformersConverter(t5.dir).convert(out, quantization=compute_type, force=True)
        self.name = "CTranslate2 " + compute_type
        self.t5 = t5
        self.translator = ctranslate2.Translator(out, device="cpu", compute_type=compute_type,
                                                 inter_threads=1, intra_threads=1)
        self.run(64)  # warm-up

    def run(self, n):
        src = ["t%d" % i if i != 1 else "</s>" for i in self.t5.source(n)]
        stamps = []
        c = Clock()
        for _ in self.translator.generate_tokens(src, max_decoding_length=TOKENS, min_decoding_length=TOKENS,
                                                 end_token=[]):
            stamps.append(c.since())
        return timing(c, stamps, c.since())


class OnnxEncoder:
    def __init__(self, t5, tmp, quantized):
        import onnxruntime as ort
        import torch
        path = os.path.join(tmp, "t5_encoder.onnx")
        if not os.path.exists(path):
            class Encoder(torch.nn.Module):
                def __init__(self, stack):
                    super().__init__()
                    self.stack = stack

                def forward(self, input_ids):
                    return self.stack(input_ids=input_ids, use_cache=False, return_dict=True).last_hidden_state

            ids = torch.tensor([t5.source(32)])
            torch.onnx.export(Encoder(t5.model.get_encoder()), (ids,), path, input_names=["input_ids"], output_names=["hidden"],
                              dynamic_axes={"input_ids": {1: "n"}, "hidden": {1: "n"}}, opset_version=17,
                              dynamo=False)
        if quantized:
            from onnxruntime.quantization import QuantType, quantize_dynamic
            qpath = os.path.join(tmp, "t5_encoder_int8.onnx")
            quantize_dynamic(path, qpath, weight_type=QuantType.QInt8)
            path = qpath
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = 1
        opts.inter_op_num_threads = 1
        self.session = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
        self.name = "ONNX Runtime %s (encoder)" % ("int8" if quantized else "float32")
        self.t5 = t5
        self.run(64)

    def run(self, n):
        import numpy as np
        ids = np.array([self.t5.source(n)], dtype=np.int64)
        c = Clock()
        self.session.run(None, {"input_ids": ids})
        end = c.since()
        return {"wall": dict(request=None, encoder=end[0], step=None),
                "cpu": dict(request=None, encoder=end[1], step=None), "tokens": 0}


def build_runners(tmp, shape):
    global TOKENS
    runners, notes = [Tarvix(tmp, shape)], []
    TOKENS = runners[0].tokens
    if shape == "demo":
        runners.append(TarvixCall(runners[0]))
    if have("torch", "safetensors"):
        runners.append(Torch(runners[0]))
    else:
        notes.append("PyTorch skipped: torch / safetensors not installed")
    if not have("torch", "transformers", "tokenizers"):
        notes.append("T5-style peers skipped: transformers (and torch) not installed")
        return runners, notes
    t5 = T5Files(tmp, SHAPES[shape]["t5"] or demo_t5_shape())
    if have("ctranslate2"):
        runners += [CTranslate2(t5, tmp, "int8"), CTranslate2(t5, tmp, "float32")]
    else:
        notes.append("CTranslate2 skipped: ctranslate2 not installed")
    if have("onnxruntime", "onnx"):
        runners += [OnnxEncoder(t5, tmp, True), OnnxEncoder(t5, tmp, False)]
    else:
        notes.append("ONNX Runtime skipped: onnxruntime / onnx not installed")
    return runners, notes


# ---------------------------------------------------------------------------

def median_of(results, clock, field):
    vals = [r[clock][field] for r in results if r[clock][field] is not None]
    return statistics.median(vals) if vals else None


def ms(v, width=9):
    return ("%*.1f" % (width, v * 1e3)) if v is not None else "%*s" % (width, "-")


def table(runners, results, clock):
    base = results[runners[0].name]
    b = {f: median_of(base, clock, f) for f in ("request", "encoder", "step")}
    lines = ["%-32s %10s %10s %9s   %s" % ("runner (%s time)" % clock, "request ms", "encoder ms", "ms/token",
                                         "peer / tarvix_rs: request, encoder, per token")]
    for r in runners:
        m = {f: median_of(results[r.name], clock, f) for f in ("request", "encoder", "step")}
        ratio = ", ".join("%.2fx" % (m[f] / b[f]) if m[f] is not None and b[f] else "-"
                          for f in ("request", "encoder", "step"))
        step = ("%9.2f" % (m["step"] * 1e3)) if m["step"] is not None else "%9s" % "-"
        lines.append("%-32s %s %s %s   %s" % (r.name, ms(m["request"], 10), ms(m["encoder"], 10), step,
                                            "" if r is runners[0] else ratio))
    return lines


def machine_lines(skip_cxx):
    if skip_cxx:
        return ["machine limits: skipped (--skip-cxx)"]
    fig = e2e.cxx_figures(os.path.join(ROOT, "build-bench"), False)
    if not fig:
        return ["machine limits: bench programs not built"]
    return e2e.roofline_lines(fig)


def plot(path, sweep):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for name, points in sweep.items():
        xs = sorted(points)
        ax.plot(xs, [points[x] * 1e3 for x in xs], marker="o", label=name)
    ax.set_xlabel("prompt length (tokens)")
    ax.set_ylabel("latency, ms of CPU time (median)")
    ax.set_title("Request latency, one thread each, %d generated tokens" % TOKENS)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--shape", choices=sorted(SHAPES), default="default")
    ap.add_argument("--skip-cxx", action="store_true", help="no C++ build or machine limits")
    ap.add_argument("--lengths", action="store_true", help="also sweep the prompt length")
    ap.add_argument("--plot", help="write the sweep's plot here (implies --lengths)")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average before the run: %s (%d cores)" % (" ".join(f.read().split()[:3]), os.cpu_count()))
    with tempfile.TemporaryDirectory(prefix="tarvix-peers-") as tmp:
        runners, notes = build_runners(tmp, args.shape)
        for note in notes:
            print("note:", note)
        n = runners[0].full
        print("shape %s: prompt %d ids, %d generated tokens, %d rounds" % (args.shape, n, TOKENS, args.rounds))
        results = {r.name: [] for r in runners}
        for _ in range(args.rounds):
            for r in runners:
                results[r.name].append(r.run(n))
        for clock in ("cpu", "wall"):
            print()
            for line in table(runners, results, clock):
                print(line)
        parts = runners[0].breakdown(n, args.rounds)
        print("\ntarvix_rs request, CPU medians: tokenize %.2f ms, constraint set-up %.3f ms, encoder %.2f ms, "
              "%d steps %.2f ms" % (parts["tokenize"] * 1e3, parts["constraint"] * 1e3, parts["encoder"] * 1e3,
                                    TOKENS, parts["steps"] * 1e3))
        sweep = {}
        if args.lengths or args.plot:
            lengths = runners[0].lengths()
            sweep = {r.name: {} for r in runners if not isinstance(r, OnnxEncoder)}
            for length in lengths:
                got = {name: [] for name in sweep}
                for _ in range(max(1, args.rounds // 2)):
                    for r in runners:
                        if r.name in sweep:
                            got[r.name].append(r.run(length)["cpu"]["request"])
                for name in sweep:
                    sweep[name][length] = statistics.median(got[name])
            print()
            print("request CPU ms by prompt length: " + ", ".join(str(x) for x in lengths))
            for name, points in sweep.items():
                print("%-32s %s" % (name, " ".join("%7.1f" % (points[x] * 1e3) for x in lengths)))
        with open("/proc/loadavg") as f:
            print("\nload average after the run: %s" % " ".join(f.read().split()[:3]))
    print()
    for line in machine_lines(args.skip_cxx):
        print(line)
    if args.plot:
        plot(args.plot, sweep)
        print("plot written to", args.plot)


if __name__ == "__main__":
    main()
