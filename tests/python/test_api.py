# Tests for tarvix.Engine, the application-facing API: loading errors, the
# unguided call being exactly tarvix_rs's run whatever the tool-list format,
# input refused before any work, streaming in the caller's spelling, batches
# over processes equal to one process, the "no tool fits" answer, retrieval
# and embeddings; and on the shipped demo model, calls end to end.
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import QUERIES, TOOLS_JSON, VOCAB, VOCAB_TEXT, build_model

import tarvix
from tarvix.engine import _StreamText
from tarvix.tools import load_tools

DEMO = tarvix.demo_dir()
needs_demo = pytest.mark.skipif(DEMO is None, reason="the demo model is not installed")
COMPACT = json.dumps(json.loads(TOOLS_JSON), separators=(",", ":"))
TOOLS = json.loads(TOOLS_JSON)


@pytest.fixture(scope="module")
def weights():
    return build_model(seed=5, contrastive=(6, 5))


@pytest.fixture(scope="module")
def engine(weights):
    return tarvix.Engine.from_bytes(weights, VOCAB_TEXT)


@pytest.fixture(scope="module")
def rs(tarvix_rs, weights):
    return tarvix_rs.TarvixEngine.from_bytes(weights, VOCAB_TEXT)


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory, weights):
    d = tmp_path_factory.mktemp("model")
    (d / "weights.safetensors").write_bytes(weights)
    (d / "vocab.txt").write_text(VOCAB_TEXT, encoding="utf-8")
    return d


# ----------------------------------------------------------- loading

@pytest.mark.parametrize("args, kwargs, exc, filename", [
    (["{d}/nowhere"], {}, FileNotFoundError, "{d}/nowhere"),
    (["{d}/vocab.txt"], {}, NotADirectoryError, "{d}/vocab.txt"),
    (["{d}/empty"], {}, FileNotFoundError, "{d}/empty/weights.safetensors"),
    ([], {"weights": "{d}/weights.safetensors", "vocab": "{d}/nope.txt"}, FileNotFoundError,
     "{d}/nope.txt"),
    ([], {"weights": "{d}/weights.safetensors"}, TypeError, None),
    (["{d}"], {"weights": "{d}/weights.safetensors", "vocab": "{d}/vocab.txt"}, TypeError, None),
])
def test_load_errors_name_the_file(model_dir, args, kwargs, exc, filename):
    (model_dir / "empty").mkdir(exist_ok=True)
    fill = lambda s: s.format(d=model_dir)  # noqa: E731
    with pytest.raises(exc) as info:
        tarvix.Engine.load(*map(fill, args), **{k: fill(v) for k, v in kwargs.items()})
    if filename is not None:
        assert info.value.filename == fill(filename)


def test_load_takes_paths_and_reports_itself(model_dir):
    engine = tarvix.Engine.load(model_dir)
    assert engine.config["vocab_size"] == len(VOCAB)
    assert repr(engine).startswith("tarvix.Engine(weights='%s" % model_dir)
    with pytest.raises(TypeError):
        engine.config["d_model"] = 3
    assert tarvix.Engine.load(weights=model_dir / "weights.safetensors",
                              vocab=model_dir / "vocab.txt").config == engine.config


def test_from_bytes_refuses_paths(model_dir, weights):
    with pytest.raises(TypeError, match="not a path"):
        tarvix.Engine.from_bytes(str(model_dir / "weights.safetensors"), VOCAB_TEXT)
    with pytest.raises(tarvix.ModelError, match="does not belong to these weights"):
        tarvix.Engine.from_bytes(weights, str(model_dir / "vocab.txt"))


# ----------------------------------------------------------- calls

@pytest.mark.parametrize("query", [q for q in QUERIES if q])
@pytest.mark.parametrize("form", [
    lambda: TOOLS_JSON,
    lambda: TOOLS,
    lambda: [{"type": "function", "function": t} for t in TOOLS],
    lambda: {"tools": [{"name": t["name"], "description": t["description"],
                        "inputSchema": t["parameters"]} for t in TOOLS]},
], ids=["json-spaced", "objects", "openai", "mcp"])
def test_unguided_call_is_tarvix_rs_run(engine, rs, query, form):
    call = engine.call(query, form(), guided=False, shortlist=None, check=False)
    assert call.raw == rs.run(query, COMPACT)
    assert call.generated_tokens == 12  # this model always runs to max_dec_len
    assert not call.complete and not call.valid
    with pytest.raises(tarvix.InvalidCallError, match="length limit"):
        engine.call(query, form(), guided=False, shortlist=None)


@pytest.mark.parametrize("query, tools, exc, message", [
    ("", TOOLS, ValueError, "the query is empty"),
    ("   ", TOOLS, ValueError, "the query is empty"),
    (3, TOOLS, TypeError, "query must be text"),
    ("weather \ud800", TOOLS, ValueError, "query is not valid Unicode text"),
    ("weather", [], tarvix.ToolListError, "empty"),
    ("weather", [{"description": "x"}], tarvix.ToolListError, "no name"),
    ("weather", TOOLS + TOOLS[:1], tarvix.ToolListError, "both named 'get_weather'"),
    ("weather", TOOLS, ValueError, "shortlist must be a whole number >= 1, None or 'auto', got 0"),
])
def test_bad_requests_are_refused_before_any_work(engine, query, tools, exc, message):
    shortlist = 0 if "shortlist" in message else None
    for run in (lambda: engine.call(query, tools, shortlist=shortlist),
                lambda: engine.stream(query, tools, shortlist=shortlist),
                lambda: engine.call_batch([(query, tools)], processes=1, progress=False,
                                          shortlist=shortlist)):
        with pytest.raises(exc, match=message):
            run()


def test_stream_pieces_join_to_the_call(engine):
    items = list(engine.stream(QUERIES[0], TOOLS, guided=False, check=False))
    call = items[-1]
    assert all(isinstance(p, str) for p in items[:-1])
    assert "".join(items[:-1]) == call.raw
    assert call == engine.call(QUERIES[0], TOOLS, guided=False, check=False)


def test_leaving_a_stream_stops_it(engine):
    stream = engine.stream(QUERIES[0], TOOLS, guided=False, check=False)
    assert isinstance(next(stream), str)
    stream.close()  # joins the generating thread, which stops at its next token
    assert engine.call(QUERIES[0], TOOLS, guided=False, check=False).raw


def test_stream_text_shows_the_callers_spelling():
    tools = load_tools([{"name": "getWeather"}, {"name": "getWeatherNow"}])
    text = _StreamText(tools)
    pieces = [" ", '{"', "name", '":"', "get", "_weather", '","', "arguments", '":{"', "city",
              '":"', "<0xE6>", "<0x9D>", "<0xB1>", " x", '"}}']
    shown = [text.feed(p) for p in pieces] + [text.finish()]
    assert "".join(shown) == '{"name":"getWeather","arguments":{"city":"\u6771 x"}}'
    assert not any("_weather" in s or "<0x" in s for s in shown)


def test_batch_over_processes_equals_one_process(engine):
    requests = [(q, TOOLS) for q in QUERIES if q] * 3 + [{"query": "mail bob", "tools": TOOLS}]
    one = engine.call_batch(requests, processes=1, progress=False, guided=False)
    two = engine.call_batch(requests, processes=2, progress=False, guided=False)
    assert one == two
    assert [c.raw for c in one] == [engine.call(q if isinstance(q, str) else q["query"], TOOLS,
                                                guided=False, check=False).raw
                                    for q in [r[0] if isinstance(r, tuple) else r
                                              for r in requests]]
    shared = engine.call_batch(["mail bob", "weather"], TOOLS, processes=2, progress=False,
                               guided=False)
    assert [c.raw for c in shared] == [one[1].raw, one[2].raw]


def test_ctrl_c_stops_a_batch_and_its_workers(model_dir):
    # The child takes Ctrl-C as a terminal would deliver it, even when this
    # process was started with SIGINT ignored (a background job of a script).
    code = """
import signal, sys, tarvix
signal.signal(signal.SIGINT, signal.default_int_handler)
e = tarvix.Engine.load(sys.argv[1])
print("ready", flush=True)
e.call_batch(["mail bob"] * 1000000, [{"name": "send_email"}], processes=2, progress=False,
             guided=False)
print("finished", flush=True)
"""
    p = subprocess.Popen([sys.executable, "-c", code, str(model_dir)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    assert p.stdout.readline() == "ready\n"
    time.sleep(2)  # let the workers start; not a timing assertion
    os.killpg(p.pid, signal.SIGINT)
    out, err = p.communicate(timeout=60)
    # A million requests take far longer than the wait: the batch must not end on its own.
    assert p.returncode != 0 and "KeyboardInterrupt" in err, (out, err[-2000:])
    for _ in range(100):  # the workers and the fork server leave the group
        try:
            os.killpg(p.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        subprocess.run(["ps", "-o", "pid,args", "-g", str(p.pid)])
        pytest.fail("processes of the batch were left running")


def test_batch_workers_use_the_callers_package(model_dir):
    """A source tree without the native module ahead on sys.path (as some
    scripts put it) must not reach the workers; a worker that cannot load
    would otherwise be restarted forever."""
    code = """
import os, sys, tarvix
def main():
    sys.path.insert(0, os.path.join(sys.argv[2], "python"))
    e = tarvix.Engine.load(sys.argv[1])
    calls = e.call_batch(["mail bob"] * 3, [{"name": "send_email"}], processes=2,
                         progress=False, guided=False)
    print(len(calls))
if __name__ == "__main__":
    main()
"""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
    p = subprocess.run([sys.executable, "-c", code, str(model_dir), root], capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0 and p.stdout == "3\n", p.stderr[-2000:]


# ----------------------------------------------------------- no tool fits

def test_allow_none_answers_none_below_the_retrieval_floor(engine, monkeypatch):
    monkeypatch.setattr(engine, "none_threshold", 2.0)  # cosine never reaches 2
    assert engine.call(QUERIES[0], TOOLS, allow_none=True) is None
    assert list(engine.stream(QUERIES[0], TOOLS, allow_none=True)) == [None]
    monkeypatch.setattr(engine, "none_threshold", -2.0)
    call = engine.call(QUERIES[0], TOOLS, allow_none=True, guided=False, shortlist=None, check=False)
    assert call.raw == engine.call(QUERIES[0], TOOLS + [tarvix.NO_CALL_TOOL], guided=False,
                                   shortlist=None, check=False).raw
    with pytest.raises(tarvix.ToolListError, match="reserves"):
        engine.call("x", TOOLS + [tarvix.NO_CALL_TOOL], allow_none=True)


# ----------------------------------------------------------- retrieval

def test_retrieve_and_embed_use_the_contrastive_head(engine, rs):
    tools = [{"type": "function", "function": t} for t in TOOLS] + [{"name": "ping"}]
    ranked = engine.retrieve("mail bob", tools, 3)
    want = rs.retrieve_tools("mail bob", [t["description"] for t in TOOLS] + ["ping"], 3)
    assert [(r.position, r.score) for r in ranked] == want
    assert [r.name for r in ranked] == [(TOOLS + [{"name": "ping"}])[i]["name"] for i, _ in want]
    assert engine.embed("mail bob") == rs.encode_contrastive("mail bob")
    shortlisted = engine.call("mail bob", TOOLS, shortlist=1, guided=False, check=False)
    best = TOOLS[rs.retrieve_tools("mail bob", [t["description"] for t in TOOLS], 1)[0][0]]
    assert shortlisted.raw == rs.run("mail bob", json.dumps([best], separators=(",", ":")))


def test_retrieval_needs_a_head():
    headless = tarvix.Engine.from_bytes(build_model(seed=1), VOCAB_TEXT)
    assert not headless.has_retrieval
    for run in (lambda: headless.retrieve("x", TOOLS), lambda: headless.embed("x"),
                lambda: headless.call("x", TOOLS, shortlist=1)):
        with pytest.raises(tarvix.ModelError, match="no contrastive head"):
            run()


# ----------------------------------------------------------- the demo model

@pytest.fixture(scope="module")
def demo():
    return tarvix.Engine.load()


@needs_demo
def test_demo_calls_hold_utf8_and_the_callers_names(demo):
    tools = [{"type": "function", "function": {
        "name": "getWeather", "description": "Get the current weather conditions for a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                       "required": ["city"]}}}]
    call = demo.call("what's the weather in Z\u00fcrich", tools, guided=False)
    assert call.name == "getWeather" and call.complete and call.valid
    assert "<0x" not in json.dumps(call.arguments, ensure_ascii=False)
    items = list(demo.stream("what's the weather in Z\u00fcrich", tools, guided=False))
    assert "".join(items[:-1]) == call.to_json() and items[-1] == call


@needs_demo
def test_demo_eval_rows_through_every_path(demo, tarvix_rs):
    rs = tarvix_rs.TarvixEngine.load(os.path.join(DEMO, "weights.safetensors"),
                                     os.path.join(DEMO, "vocab.txt"))
    with open(os.path.join(DEMO, "eval.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f][:6]
    calls = demo.call_batch([(r["query"], r["tools_json"]) for r in rows], processes=2,
                            progress=False, guided=False, shortlist=None)
    for row, call in zip(rows, calls):
        assert call.raw == rs.run(row["query"], row["tools_json"])
        assert call.prompt_tokens >= 0 and call.generated_tokens > 0


@needs_demo
def test_demo_guided_calls_fit_the_schema_where_unguided_ones_do_not(demo):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
    tools = tarvix.read_tools_file(os.path.join(root, "examples", "tools.json"))
    query = "weather in Oslo tomorrow"
    unguided = demo.call(query, tools, guided=False, shortlist=None, check=False)
    assert any("is not one of ['celsius', 'fahrenheit']" in p for p in unguided.problems)
    guided = demo.call(query, tools, shortlist=None)  # raises if the call does not fit
    assert guided.valid and guided.complete
    assert list(demo.stream(query, tools, shortlist=None))[-1] == guided


# ----------------------------------------------------------- threads

@pytest.mark.parametrize("threads, exc, message", [
    (0, ValueError, "threads must be from 1 to 64, got 0"),
    (65, ValueError, "threads must be from 1 to 64, got 65"),
    (True, TypeError, "threads must be a whole number, not bool"),
    (2.0, TypeError, "threads must be a whole number, not float"),
    ("2", TypeError, "threads must be a whole number, not str"),
])
def test_threads_out_of_range_are_refused(model_dir, weights, engine, threads, exc, message):
    for make in (lambda: tarvix.Engine.load(model_dir, threads=threads),
                 lambda: tarvix.Engine.from_bytes(weights, VOCAB_TEXT, threads=threads)):
        with pytest.raises(exc, match=message):
            make()
    with pytest.raises(exc, match=message):
        engine.threads = threads
    assert engine.threads == 1


@needs_demo
def test_demo_results_are_the_same_with_any_thread_count(demo):
    """Calls (ranked, guided, unguided over every tool), streams, rankings and
    embeddings on the shipped model, with one thread and with several; and a
    forked child of a process whose engine has run with threads still runs."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
    tools = tarvix.read_tools_file(os.path.join(root, "examples", "tools.json"))
    queries = ["weather in Oslo tomorrow", "remind me to call mum at 6pm",
               "send an email to bob@example.com saying the report is done " * 6]

    def everything(engine):
        out = []
        for q in queries:
            out.append(engine.call(q, tools, check=False).raw)
            out.append(engine.call(q, tools, guided=False, shortlist=None, check=False).raw)
            out.append(list(engine.stream(q, tools, shortlist=None, check=False))[-1].raw)
            out.append([(r.name, r.score) for r in engine.retrieve(q, tools, 3)])
            out.append(engine.embed(q))
        return out

    one = everything(demo)
    several = tarvix.Engine.load(threads=3)
    assert several.threads == 3
    assert everything(several) == one
    several.threads = 2
    assert everything(several) == one
    child = os.fork()
    if child == 0:  # the parent's workers do not exist here; the engine must make its own
        ok = False
        try:
            ok = several.call(queries[0], tools, check=False).raw == one[0]
        finally:
            os._exit(0 if ok else 1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            break
        time.sleep(0.05)
    else:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the forked child hung")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
