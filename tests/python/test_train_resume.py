"""train.py end to end on a tiny model for a few steps (a smoke run, not training): a fresh
run writes a checkpoint and a model the engine loads; a resumed run takes the checkpoint's
model settings and vocabulary (data shares it is given override the checkpoint's), counts
its steps on from the checkpoint's, and exports again.
"""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("torch")
pytest.importorskip("sentencepiece")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TRAIN = os.path.join(ROOT, "training", "train.py")
TINY = ["--d-model", "16", "--heads", "2", "--kv-heads", "1", "--enc-layers", "1", "--dec-layers", "1",
        "--ffn-dim", "16", "--batch", "4", "--quant-steps", "1", "--no-compile", "--threads", "1",
        "--train-examples", "150", "--eval-examples", "4", "--max-enc-len", "64"]


def train(out, *extra):
    cmd = [sys.executable, TRAIN, "--out", str(out)] + TINY + list(extra)
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    with open(os.path.join(out, "config.json")) as f:
        return json.load(f)


def test_fresh_run_then_resume(tmp_path):
    out = tmp_path / "m"
    first = train(out, "--steps", "2", "--vocab-size", "400")
    ckpt = out / "checkpoint.pt.xz"
    assert ckpt.exists() and first["float_steps"] == 2
    vocab = (out / "vocab.txt").read_text(encoding="utf-8")
    assert first["args"]["no_call_share"] == 0.2 and first["args"]["mask_share"] == 0.1
    # The resumed run asks for another size and vocabulary: the checkpoint's win. A data
    # share it names changes the mix; the shares it leaves out stay the checkpoint's.
    second = train(out, "--steps", "3", "--resume", str(ckpt), "--d-model", "32", "--vocab-size", "999",
                   "--no-call-share", "0.05")
    assert second["float_steps"] == 5 and second["model"]["d_model"] == 16
    assert second["args"]["no_call_share"] == 0.05 and second["args"]["mask_share"] == 0.1
    assert (out / "vocab.txt").read_text(encoding="utf-8") == vocab
    steps = [json.loads(line)["step"] for line in (out / "train_log.jsonl").read_text().splitlines()]
    assert steps == sorted(steps) and steps[-1] == 6  # 5 float steps and 1 quantized one
    tarvix_rs = pytest.importorskip("tarvix_rs")
    engine = tarvix_rs.TarvixEngine.load(str(out / "weights.safetensors"), str(out / "vocab.txt"))
    assert isinstance(engine.run("turn on the lights", '[{"name":"lights_on","parameters":{}}]'), str)
