# Tests of tarvix.ray on a local Ray instance (two CPUs, addressed on 127.0.0.1): the
# actors give the local batch path's rows and the engine's embeddings bit for
# bit, an actor that dies mid-run is replaced without losing or repeating a
# row, and `tarvix batch --ray`, here or in a process that joins the instance
# by its address, writes the file the local run writes.
import json
import os
import subprocess
import sys

import numpy as np
import pytest

ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'tarvix[ray]')")
pytest.importorskip("pyarrow", reason="pyarrow is not installed")

from tarvix import Engine, batchfile as batch, cli, models  # noqa: E402

DEMO = models.demo_dir()
pytestmark = [
    pytest.mark.skipif(DEMO is None, reason="the demo model is not installed"),
    # The sanitizer build holds tarvix_rs only; the actors run the installed
    # tarvix engine, so a sanitized run would check nothing more, slowly.
    pytest.mark.skipif(bool(os.environ.get("TARVIX_SANITIZED")),
                       reason="the Ray actors run the engine the sanitizer build leaves out"),
]

ROWS = 300


@pytest.fixture(scope="module")
def session():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             _node_ip_address="127.0.0.1")
    ray.data.DataContext.get_current().enable_progress_bars = False
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def engine():
    return Engine.load()


@pytest.fixture(scope="module")
def requests():
    """Demo evaluation requests, tool lists as JSON text and as objects, and
    four the engine refuses."""
    out = []
    with open(os.path.join(DEMO, "eval.jsonl"), encoding="utf-8") as f:
        for i, line in enumerate(f):
            if i == ROWS:
                break
            r = json.loads(line)
            tools = r["tools_json"] if i % 2 else json.loads(r["tools_json"])
            out.append({"id": i, "query": r["query"], "tools": tools})
    out[5]["tools"] = "[{"
    out[6]["tools"] = "[]"
    out[7]["query"] = " "
    out[200]["query"] = None  # a null in a column (the command's files refuse it)
    return out


@pytest.fixture(scope="module")
def local_rows(engine, requests):
    rows = batch.run_local(requests, engine, {}, progress=False)
    assert sum(r["error"] is not None for r in rows) >= 4
    return rows


def dataset(requests):
    return ray.data.from_items([dict(r, tools=batch.tools_text(r["tools"])) for r in requests])


def by_id(rows):
    return [batch.output_row(r, {f: r[f] for f in batch.RESULT_FIELDS})
            for r in sorted(rows, key=lambda r: r["id"])]


def test_calls_match_the_local_batch_run(session, requests, local_rows):
    import tarvix.ray
    got = tarvix.ray.map_calls(dataset(requests), actors=2, batch_size=16).take_all()
    assert by_id(got) == local_rows


def test_embeddings_match_the_engine_bit_for_bit(session, engine, requests):
    import tarvix.ray
    texts = [r["query"] for r in requests[:64]] + ["", "été à Zürich"]
    ds = ray.data.from_items([{"i": i, "text": t} for i, t in enumerate(texts)])
    got = sorted(tarvix.ray.map_embeddings(ds, actors=2, batch_size=8).take_all(),
                 key=lambda r: r["i"])
    assert [r["text"] for r in got] == texts
    for row, text in zip(got, texts):
        want = np.asarray(engine.embed(text), dtype=np.float32)
        assert np.asarray(row["embedding"], dtype=np.float32).tobytes() == want.tobytes()


def test_a_dead_actor_is_replaced_without_losing_or_repeating_rows(session, tmp_path, requests,
                                                                   local_rows):
    import tarvix.ray
    flag = str(tmp_path / "crashed")
    victim = requests[123]["id"]

    class CrashOnce(tarvix.ray.Caller):
        # The process exits the first time it meets the victim's batch.
        def __call__(self, b):
            if victim in b.column("id").to_pylist() and not os.path.exists(flag):
                open(flag, "w").close()
                os._exit(1)
            return super().__call__(b)

    got = tarvix.ray.map_calls(dataset(requests), actors=2, batch_size=16,
                               caller=CrashOnce).take_all()
    assert os.path.exists(flag)
    assert sorted(r["id"] for r in got) == list(range(ROWS))
    assert by_id(got) == local_rows


@pytest.mark.parametrize("out_name, driver, embed", [("out.jsonl", "its own process", False),
                                                      ("out.parquet", "this process", False),
                                                      ("out.jsonl", "this process", True)])
def test_batch_command_on_ray_writes_what_the_local_run_writes(session, tmp_path, requests,
                                                               out_name, driver, embed):
    # In its own process the command joins the running instance by address,
    # as it joins an existing cluster.
    inp = tmp_path / "in.jsonl"
    inp.write_text("".join(json.dumps(dict(r, text=r["query"])) + "\n" for r in requests[:120]),
                   encoding="utf-8")
    outputs = {}
    for where in ("local", "ray"):
        out = tmp_path / where / out_name
        out.parent.mkdir()
        argv = ["batch", "-q", "--batch-size", "16"] + ["--embed"] * embed + [str(inp), str(out)]
        if where == "local":
            assert cli.main(argv) == 0
        elif driver == "this process":
            assert cli.main(argv[:1] + ["--ray", "auto"] + argv[1:]) == 0
        else:
            address = ray.get_runtime_context().gcs_address
            p = subprocess.run([sys.executable, "-m", "tarvix.cli"] + argv[:1] +
                               ["--ray", address] + argv[1:], capture_output=True, text=True,
                               timeout=300)
            assert p.returncode == 0, p.stderr
            assert "no Ray cluster found" not in p.stderr
        outputs[where] = out.read_bytes() if out_name.endswith(".jsonl") else \
            batch.read_rows(str(out))
    assert outputs["ray"] == outputs["local"]
