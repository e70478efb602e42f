# Tests of batch runs without Ray: the result row of a call, reading request
# files and writing result files, the `tarvix batch` command on local
# processes, and how `--ray` finds a cluster or falls back.
import json
import subprocess
import sys
import types

import pytest

from tarvix import Engine, batchfile as batch, models
from tarvix.batchfile import BatchError, result_row

DEMO = models.demo_dir()
needs_demo = pytest.mark.skipif(DEMO is None, reason="the demo model is not installed")


def tarvix(*argv, cwd=None):
    p = subprocess.run([sys.executable, "-m", "tarvix.cli", *map(str, argv)],
                       capture_output=True, text=True, timeout=300, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


class Call:  # the fields of a ToolCall that a row reads
    def __init__(self, name, arguments, raw, complete, problems=()):
        self.name, self.arguments, self.raw = name, arguments, raw
        self.complete, self.problems = complete, problems


class Refused(ValueError):
    raw = '{"name":"x"'


@pytest.mark.parametrize("outcome, row", [
    (Call("get_weather", {"city": "Zürich"}, '{"name":"get_weather"}', True),
     {"name": "get_weather", "arguments": '{"city":"Zürich"}', "raw": '{"name":"get_weather"}',
      "complete": True, "error": None}),
    (Call("send", {}, "{", False, ("unknown tool 'send'", "not valid JSON")),
     {"name": "send", "arguments": "{}", "raw": "{", "complete": False,
      "error": "unknown tool 'send'; not valid JSON"}),
    (None, {"name": None, "arguments": None, "raw": None, "complete": None, "error": None}),
    (ValueError("empty tool list"),
     {"name": None, "arguments": None, "raw": None, "complete": None,
      "error": "ValueError: empty tool list"}),
    (Refused("cut short"),
     {"name": None, "arguments": None, "raw": '{"name":"x"', "complete": None,
      "error": "Refused: cut short"}),
])
def test_result_row(outcome, row):
    got = result_row(outcome)
    assert got == row
    assert list(got) == list(batch.RESULT_FIELDS)


@pytest.mark.parametrize("lines, message", [
    (['{"query": "a"}', "{oops"], "requests.jsonl:2: not valid JSON"),
    (['["query"]'], "requests.jsonl:1: a request must be a JSON object"),
    (['{"tools": []}'], 'requests.jsonl:1: a request needs a text "query"'),
    (['{"query": 3}'], 'requests.jsonl:1: a request needs a text "query"'),
])
def test_bad_request_lines_are_named(tmp_path, lines, message):
    path = tmp_path / "requests.jsonl"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    with pytest.raises(BatchError, match="^" + str(tmp_path).replace("\\", "\\\\") + "/" + message):
        batch.read_rows(str(path))


@pytest.mark.parametrize("name", ["out.jsonl", "out.parquet"])
def test_rows_written_read_back_equal(tmp_path, name):
    rows = [{"id": 1, "query": "été à Zürich", "name": "a", "arguments": "{}", "raw": "",
             "complete": True, "error": None},
            {"id": 2, "query": "", "name": None, "arguments": None, "raw": None,
             "complete": None, "error": "ValueError: no tools"}]
    path = str(tmp_path / name)
    batch.write_rows(path, rows)
    assert batch.read_rows(path) == rows
    assert not (tmp_path / (name + ".partial")).exists()


def test_result_columns_keep_their_types_when_all_null(tmp_path):
    import pyarrow.parquet as pq
    path = str(tmp_path / "out.parquet")
    batch.write_rows(path, [dict(result_row(None), query="q")])
    schema = pq.read_schema(path)
    assert {f: str(schema.field(f).type) for f in batch.RESULT_FIELDS} == {
        "name": "string", "arguments": "string", "raw": "string", "complete": "bool",
        "error": "string"}


@pytest.mark.parametrize("name", ["out.csv", "out"])
def test_unknown_output_format_is_refused(name):
    with pytest.raises(BatchError, match="name it .jsonl or .parquet"):
        batch.file_format(name)


# ---------------------------------------------------------------- --ray


@pytest.mark.parametrize("ray_module, address, connected, error", [
    (None, "auto", False, None),
    (None, "10.0.0.1:6379", None, "Ray is not installed"),
    ("no cluster", "auto", False, None),
    ("no cluster", "127.0.0.1:1", None, "cannot connect to the Ray cluster at 127.0.0.1:1"),
    ("running", "auto", True, None),
    ("running", "127.0.0.1:1", True, None),
])
def test_connect_finds_a_cluster_or_falls_back(monkeypatch, ray_module, address, connected,
                                               error):
    fake = None
    if ray_module is not None:
        def init(address, **kwargs):
            raise ConnectionError("nothing listens there")
        fake = types.SimpleNamespace(is_initialized=lambda: ray_module == "running", init=init)
    monkeypatch.setitem(sys.modules, "ray", fake)
    if error is None:
        assert batch.connect(address) is connected
    else:
        with pytest.raises(BatchError, match=error):
            batch.connect(address)


# ---------------------------------------------------------------- the command


@pytest.mark.parametrize("argv, message", [
    (["--workers", "0"], "--workers must be at least 1"),
    (["--batch-size", "0"], "--batch-size must be at least 1"),
    (["--shortlist", "-1"], "--shortlist must be at least 0"),
    (["--model", "m", "--weights", "w", "--vocab", "v"], "--model cannot be combined"),
    (["--weights", "w"], "--weights and --vocab must be given together"),
])
def test_batch_usage_errors_exit_2(tmp_path, argv, message):
    code, _, err = tarvix("batch", *argv, tmp_path / "in.jsonl", tmp_path / "out.jsonl")
    assert code == 2 and message in err


@pytest.mark.parametrize("argv, message", [
    (["missing.jsonl", "out.jsonl"], "cannot read"),
    (["in.jsonl", "out.txt"], "name it .jsonl or .parquet"),
    (["in.jsonl", "no/such/dir/out.jsonl"], "cannot write"),
    pytest.param(["--model", "no/such/model", "in.jsonl", "out.jsonl"], "cannot load the model",
                 marks=needs_demo),
])
def test_batch_file_errors_exit_1(tmp_path, argv, message):
    (tmp_path / "in.jsonl").write_text('{"query": "hi", "tools": []}\n', encoding="utf-8")
    code, _, err = tarvix("batch", "-q", *argv, cwd=tmp_path)
    assert code == 1 and "tarvix: error:" in err and message in err
    assert not (tmp_path / "out.jsonl").exists()


@needs_demo
@pytest.mark.parametrize("out_name", ["out.jsonl", "out.parquet"])
def test_batch_runs_every_row_locally(tmp_path, out_name):
    tools = json.load(open(models.from_dir(DEMO).catalogue, encoding="utf-8"))[:4]
    requests = [
        {"id": 7, "query": "what is the weather in Oslo", "tools": tools},
        {"id": 8, "query": "forecast for Lima", "tools": json.dumps(tools)},
        {"id": 9, "query": "weather in Rome", "tools": "not json"},
        {"id": 10, "query": "forecast for Kyiv"},  # takes --tools
    ]
    tools_file = tmp_path / "tools.json"
    tools_file.write_text(json.dumps(tools[1:]), encoding="utf-8")
    inp = tmp_path / "in.jsonl"
    inp.write_text("".join(json.dumps(r) + "\n\n" for r in requests), encoding="utf-8")
    code, _, err = tarvix("batch", "--tools", tools_file, inp, tmp_path / out_name)
    assert code == 0, err
    assert "wrote 4 rows" in err
    rows = batch.read_rows(str(tmp_path / out_name))
    assert [r["id"] for r in rows] == [7, 8, 9, 10]
    assert all("tools" not in r for r in rows)
    engine = Engine.load()
    for row, request, tool_list in zip(rows, requests, [tools, tools, None, tools[1:]]):
        assert row["query"] == request["query"]
        if tool_list is None:
            assert row["name"] is None and row["error"]
        else:
            call = engine.call(request["query"], tool_list)
            assert (row["name"], json.loads(row["arguments"])) == (call.name, call.arguments)


@needs_demo
def test_batch_embed_writes_the_engines_embeddings(tmp_path):
    import numpy as np
    texts = ["Get the weather for a city", "", "été à Zürich"]
    inp = tmp_path / "in.jsonl"
    inp.write_text("".join(json.dumps({"n": i, "text": t}) + "\n" for i, t in enumerate(texts)),
                   encoding="utf-8")
    code, _, err = tarvix("batch", "--embed", "-q", inp, tmp_path / "out.parquet")
    assert code == 0, err
    rows = batch.read_rows(str(tmp_path / "out.parquet"), "text")
    engine = Engine.load()
    assert [(r["n"], r["text"]) for r in rows] == list(enumerate(texts))
    for row in rows:
        want = np.asarray(engine.embed(row["text"]), dtype=np.float32)
        assert np.asarray(row["embedding"], dtype=np.float32).tobytes() == want.tobytes()
    code, _, err = tarvix("batch", "--embed", "-q", inp, tmp_path / "out.jsonl")
    assert code == 0, err
    assert batch.read_rows(str(tmp_path / "out.jsonl"), "text") == rows


@needs_demo
def test_refused_requests_get_their_errors_and_the_rest_stay_in_the_batch():
    engine = Engine.load()
    tools = json.load(open(models.from_dir(DEMO).catalogue, encoding="utf-8"))[:3]
    requests = [("weather in Oslo", tools), ("", tools), ("forecast for Lima", "[{"),
                (None, tools), ("weather in Rome", None), ("forecast for Kyiv", tools)]
    batched = []

    class Watched:  # the engine, noting what call_batch is given
        def call_batch(self, requests, *args, **kwargs):
            batched.append([q for q, _ in requests])
            return engine.call_batch(requests, *args, **kwargs)

        def call(self, *args, **kwargs):
            return engine.call(*args, **kwargs)

    got = [result_row(o) for o in batch.call_rows(Watched(), requests, {}, processes=2)]
    assert batched[-1] == ["weather in Oslo", "forecast for Kyiv"]
    assert [r["error"].split(":")[0] if r["error"] else None for r in got] == [
        None, "ValueError", "ToolListError", "TypeError", "ValueError", None]
    for row, (query, own) in zip(got, requests):
        if row["error"] is None:
            assert row == result_row(engine.call(query, own, check=False))
