"""LeakSanitizer run through the Python API of a sanitizer build of tarvix_rs.

Run by scripts/sanitize.sh with libasan preloaded, PYTHONMALLOC=malloc (so
Python objects are malloc blocks LeakSanitizer can see), full stack unwinding
on malloc (the interpreter has no frame pointers, so the fast unwinder stops
inside it before reaching the caller) and the test fixtures on PYTHONPATH. A child process calls every method on every path (results,
callbacks that raise or re-enter, conversion errors, load failures), drops
everything and exits; the parent reads the child's leak report and fails on
any leak whose allocation stack passes through tarvix code. Leaks of the
interpreter itself are counted and shown, not judged; neither is the module
and type object created once at import."""
import os
import re
import subprocess
import sys


def child():
    import gc
    import tempfile

    import tarvix_rs
    from conftest import TOOLS_JSON, VOCAB_TEXT, build_model

    print("module:", tarvix_rs.__file__, file=sys.stderr)
    weights = build_model(seed=5, contrastive=(6, 5))
    with tempfile.TemporaryDirectory() as d:
        wp, vp = os.path.join(d, "w"), os.path.join(d, "v")
        with open(wp, "wb") as f:
            f.write(weights)
        with open(vp, "w", encoding="utf-8") as f:
            f.write(VOCAB_TEXT)
        loaded = tarvix_rs.TarvixEngine.load(wp, vp)
        for bad in ((wp + "-missing", vp), (wp, vp + "-missing"), ("a\0b", vp)):
            try:
                tarvix_rs.TarvixEngine.load(*bad)
            except OSError:
                pass
    engine = tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)

    def raising(token_id, piece):
        raise ValueError(piece)

    depth = [0]

    def reentrant(token_id, piece):
        if depth[0] < 5:
            depth[0] += 1
            engine.run_stream("mail bob", TOOLS_JSON, reentrant)

    for _ in range(20):
        for e in (engine, loaded):
            e.run("what is the weather in Paris", TOOLS_JSON)
            e.run_stream("mail bob", TOOLS_JSON, raising)
            e.run_stream("mail bob", TOOLS_JSON, None)
            e.run_batch([("weather", TOOLS_JSON), ("", "")])
            e.encode_contrastive("weather")
            e.retrieve_tools("weather", ["a city", "a mail", ""], 2)
            e.contrastive_dim()
        depth[0] = 0
        engine.run_stream("weather", TOOLS_JSON, reentrant)
        for bad in (lambda: engine.run_batch([("a", "b"), ("c",)]),
                    lambda: engine.run_batch("ab"),
                    lambda: engine.retrieve_tools("q", ["a"], 2.0),
                    lambda: engine.retrieve_tools("q", ["a"], -1),
                    lambda: engine.run("\ud800", ""),
                    lambda: engine.run(1, ""),
                    lambda: tarvix_rs.TarvixEngine.from_bytes(b"\0" * 8, VOCAB_TEXT),
                    lambda: tarvix_rs.TarvixEngine.from_bytes(
                        build_model(seed=1, metadata={"num_heads": "0"}), VOCAB_TEXT)):
            try:
                bad()
            except (TypeError, OverflowError, UnicodeEncodeError, OSError):
                pass
    del engine, loaded, reentrant
    gc.collect()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
        return 0
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"],
                          capture_output=True, text=True)
    report = proc.stderr
    blocks = re.findall(r"(?:Direct|Indirect) leak of (\d+) byte.*?(?:\n\n|\Z)", report, re.S)
    texts = re.findall(r"((?:Direct|Indirect) leak of \d+ byte.*?)(?:\n\n|\Z)", report, re.S)
    ours = [t for t in texts
            if re.search(r"tarvix|/src/(python|infer|core)/|module\.cpp", t)
            and "PyInit_tarvix_rs" not in t]
    total = sum(int(b) for b in blocks)
    module_line = next((l for l in report.splitlines() if l.startswith("module:")), "")
    print(module_line)
    print(f"leak reports: {len(texts)} ({total} bytes) in all; "
          f"{len(ours)} with tarvix code on the allocation stack")
    for t in ours:
        print(t)
    if "ERROR: AddressSanitizer" in report or (proc.returncode != 0 and not texts):
        print(report[-6000:])
        return 1
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
