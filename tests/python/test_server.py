# Tests for `tarvix serve` through the real openai client and raw HTTP: tool
# calls plain and streamed, the tool_choice forms, embeddings and tool
# ranking, OpenAI-shaped errors with their status codes, the time limit, a
# killed worker process, and the stream splitter on hand-made pieces.
import json
import os
import struct
import base64

import pytest

from tarvix import models

openai = pytest.importorskip("openai")
httpx = pytest.importorskip("httpx")
pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

from local_server import LocalServer  # noqa: E402
from tarvix.server.callstream import CallStreamer, arguments_text  # noqa: E402

DEMO = models.demo_dir()
pytestmark = pytest.mark.skipif(DEMO is None, reason="the demo model is not installed")

KEY = "test-key-22"
MODEL = "tarvix-demo"


def fn(name, description, **props):
    return {"type": "function", "function": {
        "name": name, "description": description,
        "parameters": {"type": "object", "properties": {k: {"type": v} for k, v in props.items()},
                       "required": list(props)[:1]}}}


TOOLS = [
    fn("get_weather", "Get the current weather conditions for a city", city="string"),
    fn("send_email", "Send an email to a recipient", to="string", subject="string"),
    fn("set_timer", "Start a countdown timer", minutes="integer"),
]
WEATHER = [{"role": "user", "content": "what is the weather in Paris"}]


@pytest.fixture(scope="module")
def server():
    # Two threads per worker: the answers below are those of one thread.
    with LocalServer("--threads", 2, workers=2, api_key=KEY) as s:
        yield s


@pytest.fixture(scope="module")
def client(server):
    return openai.OpenAI(base_url=server.url + "/v1", api_key=KEY, max_retries=0, timeout=60)


def post(server, path, body, key=KEY, **kw):
    headers = {"Authorization": "Bearer " + key} if key else {}
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return httpx.post(server.url + path, content=data, headers=headers, timeout=60, **kw)


def test_tool_call_has_the_openai_shape(client):
    r = client.chat.completions.create(model=MODEL, messages=WEATHER, tools=TOOLS)
    choice = r.choices[0]
    assert choice.finish_reason == "tool_calls"
    (call,) = choice.message.tool_calls
    assert call.id.startswith("call_") and call.type == "function"
    assert call.function.name == "get_weather"
    assert json.loads(call.function.arguments) == {"city": "Paris"}
    assert r.usage.prompt_tokens > 0 and r.usage.completion_tokens > 0
    assert r.usage.total_tokens == r.usage.prompt_tokens + r.usage.completion_tokens


def test_answers_are_the_in_process_engines(client):
    """The workers run with two threads each; their calls are those of an
    engine in this process with one."""
    import tarvix
    engine = tarvix.Engine.load()
    for query in ("what is the weather in Paris", "weather in Oslo, in fahrenheit please",
                  "is it raining in Zürich right now " * 8):
        r = client.chat.completions.create(model=MODEL, tools=TOOLS,
                                           messages=[{"role": "user", "content": query}])
        (call,) = r.choices[0].message.tool_calls
        want = engine.call(query, TOOLS)
        assert call.function.name == want.name
        assert json.loads(call.function.arguments) == want.arguments


def test_stream_joins_to_the_same_call(client):
    plain = client.chat.completions.create(model=MODEL, messages=WEATHER, tools=TOOLS)
    chunks = list(client.chat.completions.create(
        model=MODEL, messages=WEATHER, tools=TOOLS, stream=True,
        stream_options={"include_usage": True}))
    deltas = [c.choices[0].delta for c in chunks if c.choices]
    assert deltas[0].role == "assistant"
    parts = [tc for d in deltas for tc in (d.tool_calls or [])]
    assert parts[0].id.startswith("call_") and parts[0].function.name == "get_weather"
    assert len(parts) > 2, "the arguments come in several pieces"
    arguments = "".join(tc.function.arguments or "" for tc in parts)
    assert arguments == plain.choices[0].message.tool_calls[0].function.arguments
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "tool_calls"
    assert chunks[-1].usage.completion_tokens == plain.usage.completion_tokens


@pytest.mark.parametrize("choice, messages, want", [
    ("required", WEATHER, "get_weather"),
    ({"type": "function", "function": {"name": "set_timer"}}, WEATHER, "set_timer"),
    ("none", WEATHER, None),
    # The conversation already ends with the tool's result: it is the answer.
    ("auto", WEATHER + [
        {"role": "assistant", "content": None, "tool_calls": [{
            "id": "call_1", "type": "function",
            "function": {"name": "get_weather", "arguments": "{\"city\":\"Paris\"}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "18 C and sunny"}], "18 C and sunny"),
])
def test_tool_choice(client, choice, messages, want):
    for stream in (False, True):
        r = client.chat.completions.create(model=MODEL, messages=messages, tools=TOOLS,
                                           tool_choice=choice, stream=stream)
        if stream:
            deltas = [c.choices[0].delta for c in r if c.choices]
            names = [tc.function.name for d in deltas for tc in (d.tool_calls or [])
                     if tc.function.name]
            content = "".join(d.content or "" for d in deltas)
        else:
            m = r.choices[0].message
            names = [tc.function.name for tc in m.tool_calls or []]
            content = m.content or ""
        if want in ("get_weather", "set_timer"):
            assert names == [want] and content == ""
        else:
            assert names == [] and content == (want or "None of the given tools fits this request.")


def test_embeddings_in_both_encodings(server, client):
    texts = ["weather in Paris", "send a mail to Bob"]
    r = client.embeddings.create(model=MODEL, input=texts)  # the client asks for base64
    raw = post(server, "/v1/embeddings", {"model": MODEL, "input": texts}).json()
    assert [d.index for d in r.data] == [0, 1]
    for got, want in zip(r.data, raw["data"]):
        assert len(got.embedding) == len(want["embedding"]) > 0
        assert got.embedding == pytest.approx(want["embedding"], rel=0, abs=0)
    b64 = post(server, "/v1/embeddings", {"model": MODEL, "input": "x",
                                          "encoding_format": "base64"}).json()
    packed = base64.b64decode(b64["data"][0]["embedding"])
    assert len(packed) == 4 * len(raw["data"][0]["embedding"])
    assert struct.unpack("<f", packed[:4])[0] != 0.0


def test_retrieve_ranks_the_fitting_tool_first(server):
    r = post(server, "/v1/tools/retrieve", {"query": "weather in Paris", "tools": TOOLS, "k": 2})
    assert r.status_code == 200
    ranked = r.json()["data"]
    assert [x["name"] for x in ranked][0] == "get_weather" and len(ranked) == 2
    assert ranked[0]["score"] >= ranked[1]["score"]


def test_models_and_health(server, client):
    assert [m.id for m in client.models.list()] == [MODEL]
    assert client.models.retrieve(MODEL).id == MODEL
    h = server.health()
    assert h["status"] == "ok" and len(h["workers"]) == 2


GOOD = {"model": MODEL, "messages": WEATHER, "tools": TOOLS}


@pytest.mark.parametrize("what, body, key, status, code", [
    ("malformed JSON", b'{"model": "tarvix-demo", "messages": [', KEY, 400, "invalid_json"),
    ("not UTF-8", b'{"model": "\xff"}', KEY, 400, "invalid_json"),
    ("a JSON array", b"[1, 2]", KEY, 400, "invalid_json"),
    ("no messages", {"model": MODEL, "tools": TOOLS}, KEY, 400, "missing_field"),
    ("no model", {"messages": WEATHER, "tools": TOOLS}, KEY, 400, "missing_field"),
    ("messages not a list", dict(GOOD, messages="hi"), KEY, 400, "invalid_type"),
    ("no user message", dict(GOOD, messages=[{"role": "system", "content": "x"}]), KEY, 400,
     "missing_field"),
    ("no tools", {"model": MODEL, "messages": WEATHER}, KEY, 400, "missing_field"),
    ("a tool without a name", dict(GOOD, tools=[{"type": "function", "function": {}}]), KEY, 400,
     "invalid_tools"),
    ("unknown named tool", dict(GOOD, tool_choice={"type": "function", "function": {"name": "x"}}),
     KEY, 400, "invalid_value"),
    ("bad tool_choice", dict(GOOD, tool_choice="sometimes"), KEY, 400, "invalid_value"),
    ("stream not a bool", dict(GOOD, stream="yes"), KEY, 400, "invalid_type"),
    ("negative shortlist", dict(GOOD, shortlist=-1), KEY, 400, "invalid_value"),
    ("unknown model", dict(GOOD, model="gpt-4o"), KEY, 404, "model_not_found"),
    ("wrong key", GOOD, "not-the-key", 401, "invalid_api_key"),
    ("no key", GOOD, None, 401, "invalid_api_key"),
    ("body over the limit", dict(GOOD, pad="x" * (1 << 20)), KEY, 413, "request_too_large"),
])
def test_bad_requests_get_openai_errors(server, what, body, key, status, code):
    r = post(server, "/v1/chat/completions", body, key=key)
    assert r.status_code == status, r.text
    error = r.json()["error"]
    assert error["code"] == code and error["message"] and error["type"]


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/v1/nothing", 404), ("GET", "/v1/chat/completions", 405),
    ("GET", "/v1/models/gpt-4o", 404)])
def test_unknown_routes_get_openai_errors(server, method, path, status):
    r = httpx.request(method, server.url + path, headers={"Authorization": "Bearer " + KEY})
    assert r.status_code == status and "message" in r.json()["error"]


def test_client_raises_typed_errors(server):
    bad = openai.OpenAI(base_url=server.url + "/v1", api_key="wrong", max_retries=0)
    with pytest.raises(openai.AuthenticationError):
        bad.chat.completions.create(model=MODEL, messages=WEATHER, tools=TOOLS)
    good = openai.OpenAI(base_url=server.url + "/v1", api_key=KEY, max_retries=0)
    with pytest.raises(openai.NotFoundError, match="does not exist"):
        good.chat.completions.create(model="gpt-4o", messages=WEATHER, tools=TOOLS)


def test_bad_requests_leave_the_workers_alone(server, client):
    before = server.health()["workers"]
    for body in (b"{", dict(GOOD, tools=[{"type": "function", "function": {}}]),
                 dict(GOOD, pad="x" * (2 << 20))):
        post(server, "/v1/chat/completions", body)
    after = server.health()["workers"]
    assert [w["pid"] for w in after] == [w["pid"] for w in before]
    assert all(w["restarts"] == 0 for w in after)
    r = client.chat.completions.create(model=MODEL, messages=WEATHER, tools=TOOLS)
    assert r.choices[0].message.tool_calls[0].function.name == "get_weather"


def test_a_killed_worker_is_replaced(server, client):
    pids = server.worker_pids()
    os.kill(pids[0], 9)
    for _ in range(6):  # answered all along: by the other worker or the new one
        r = client.chat.completions.create(model=MODEL, messages=WEATHER, tools=TOOLS)
        assert r.choices[0].message.tool_calls[0].function.name == "get_weather"
    h = server.wait_healthy()
    assert h["status"] == "ok"
    assert pids[0] not in [w["pid"] for w in h["workers"]]
    assert sum(w["restarts"] for w in h["workers"]) == 1


def test_requests_over_the_time_limit_get_504():
    # A time limit no request can meet: every engine job is cancelled.
    with LocalServer("--timeout", "0.001", workers=1) as s:
        pid = s.worker_pids()[0]
        for _ in range(3):
            r = post(s, "/v1/chat/completions", GOOD, key=None)
            assert r.status_code == 504 and r.json()["error"]["code"] == "timeout"
        stream = post(s, "/v1/chat/completions", dict(GOOD, stream=True), key=None)
        assert stream.status_code == 200 and '"code":"timeout"' in stream.text
        h = s.wait_healthy()
        assert h["status"] == "ok" and h["workers"][0]["pid"] == pid
        assert h["workers"][0]["restarts"] == 0


# ---------------------------------------------------------------- the stream splitter

class Call:
    def __init__(self, name, arguments, raw, complete=True):
        self.name, self.arguments, self.raw, self.complete = name, arguments, raw, complete


def _joined(deltas):
    heads = [tc for d in deltas for tc in d.get("tool_calls", []) if "id" in tc]
    args = "".join(tc["function"]["arguments"] for d in deltas for tc in d.get("tool_calls", []))
    return [h["function"]["name"] for h in heads], args


@pytest.mark.parametrize("what, pieces, names, call, want_live", [
    ("name as generated", ['{"', 'name', '":"', 'get_weather', '","', 'arguments', '":{"',
                           'city', '":"', 'Par', 'is', '"}}'],
     ["get_weather"], Call("get_weather", {"city": "Paris"},
                           '{"name":"get_weather","arguments":{"city":"Paris"}}'), True),
    ("a name that is no tool's", ['{"name":"get_weather","arguments":{', '"city":"Rome"}}'],
     ["getWeather"], Call("get_weather", {"city": "Rome"},
                          '{"name":"get_weather","arguments":{"city":"Rome"}}'), False),
    # The stream has whole characters; the engine's text has byte tokens.
    ("byte tokens", ['{"name":"f","arguments":{"a":"caf', '\u00e9', '"}}'],
     ["f"], Call("f", {"a": "caf\u00e9"}, '{"name":"f","arguments":{"a":"caf<0xC3><0xA9>"}}'), True),
    ("cut at the length limit", ['{"name":"f","arguments":{"a":"lo', 'ng'],
     ["f"], Call("f", {}, '{"name":"f","arguments":{"a":"long', complete=False), True),
])
def test_stream_splitter_joins_to_the_final_arguments(what, pieces, names, call, want_live):
    s = CallStreamer("call_x", names)
    live = [d for piece in pieces for d in s.feed(piece)]
    deltas = live + s.finish(call)
    got_names, got_args = _joined(deltas)
    assert got_names == [call.name]
    assert got_args == arguments_text(call)
    assert bool(live) == want_live
    if call.complete:
        assert json.loads(got_args) == call.arguments
    assert "<0x" not in got_args


def test_stream_splitter_gives_the_plain_reply_for_no_call():
    s = CallStreamer("call_x", ["f"], reply_text="nothing fits")
    assert [d for p in ['{"name":"no_call","arguments":{}}'] for d in s.feed(p)] == []
    assert s.finish(None) == [{"content": "nothing fits"}]


@pytest.mark.parametrize("args, status, message", [
    (["--model", "{bad}"], 1, "cannot load the model: "),
    (["--model", "{missing}"], 1, "model directory not found"),
    (["--workers", "0"], 2, "--workers must be at least 1"),
    (["--weights", "w", "--vocab", "v"], 2, "serve takes --model DIR"),
])
def test_serve_refuses_to_start(tmp_path, args, status, message):
    import subprocess
    import sys
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "weights.safetensors").write_bytes(b"not a weights file")
    (bad / "vocab.txt").write_text("a\nb\n")
    argv = [a.format(bad=bad, missing=tmp_path / "none") for a in args]
    p = subprocess.run([sys.executable, "-m", "tarvix.cli", "serve", "--port", "1", *argv],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == status and message in p.stderr, p.stderr


# ---------------------------------------------------------------- a worker on a stand-in engine

class FakeEngine:
    """Streams fixed pieces, then `last`; remembers whether it was closed early."""

    def __init__(self, pieces, last):
        self.pieces, self.last, self.closed_early = pieces, last, False

    def stream(self, query, tools, allow_none, shortlist, check):
        done = False
        try:
            yield from self.pieces
            done = True
            yield self.last
        finally:
            self.closed_early = not done


def _work(engine, stream, cancel_after=None):
    from tarvix.server.worker import Worker
    sent = []

    def send(message):  # cancel_after messages in, the server cancels the job
        sent.append(message)
        if cancel_after is not None and len(sent) >= cancel_after:
            w.cancelled.add(7)
    w = Worker(engine, send)
    w.answer({"id": 7, "op": "chat", "query": "q", "tools": TOOLS, "allow_none": True,
              "shortlist": None, "stream": stream, "call_id": "call_1", "reply_text": "no fit"})
    return sent


PIECES = ['{"name":"get_weather","arguments":{', '"city":', '"Oslo"', '}}']
OSLO = Call("get_weather", {"city": "Oslo"}, '{"name":"get_weather","arguments":{"city":"Oslo"}}')
OSLO.prompt_tokens, OSLO.generated_tokens = 40, 9


@pytest.mark.parametrize("stream", [False, True])
def test_worker_answers_a_call_or_no_call(stream):
    sent = _work(FakeEngine(PIECES, OSLO), stream)
    assert sent[-1]["result"] == {"call": {"name": "get_weather", "arguments": '{"city":"Oslo"}',
                                           "complete": True},
                                  "prompt_tokens": 40, "completion_tokens": 9}
    assert bool(sent[:-1]) == stream  # deltas only when streaming
    sent = _work(FakeEngine(['{"name":"no_call"'], None), stream)
    assert sent[-1]["result"]["call"] is None
    assert [m["delta"] for m in sent[:-1]] == ([{"content": "no fit"}] if stream else [])


def test_worker_stops_the_engine_on_cancel():
    engine = FakeEngine(PIECES, OSLO)
    sent = _work(engine, True, cancel_after=2)
    assert sent[-1] == {"id": 7, "error": {"kind": "cancelled", "message": "cancelled"}}
    assert engine.closed_early
