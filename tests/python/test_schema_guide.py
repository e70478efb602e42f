# The schema guide against an independent structured-generation library:
# random tool schemas, compiled by llguidance over the shipped vocabulary as
# the same compact-call language (keys in any order, each at most once), must
# allow the same ids as the guide at every step of walks driven by random
# logits. Calls that random models write under the guide must parse and fit
# their tool's schema.
import itertools
import json
import os
import random
import re
from pathlib import Path

import pytest

llguidance = pytest.importorskip("llguidance")
jsonschema = pytest.importorskip("jsonschema")
native = pytest.importorskip("tarvix._native")

from conftest import build_model, free_strings  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
VOCAB_TEXT = (ROOT / "models" / "demo" / "vocab.txt").read_text(encoding="utf-8")
PIECES = [line.split("\t")[0].replace("\u2581", " ") for line in VOCAB_TEXT.split("\n")[:-1]]
CONTROL = 6  # ids 0..5 have fixed roles: 1 stop, 4 the dropped leading piece
# Under the sanitizer run the interpreter is slow and this module is not the
# one instrumented: fewer walks there.
WALKS = 16 if os.environ.get("TARVIX_SANITIZED") else 60
WORDS = ["city", "time", "days", "title", "unit", "count", "mode", "label", "query", "level"]


def random_value_schema(rng, defs, depth=0):
    kinds = ["string", "integer", "number", "boolean", "null", "enum", "const", "types"]
    if depth < 2:
        kinds += ["array", "object", "anyOf", "ref", "free"]
    kind = rng.choice(kinds)
    if kind in ("string", "integer", "number", "boolean", "null"):
        return {"type": kind}
    if kind == "enum":
        return {"enum": rng.sample(["c", "f", "on", "off", "Paris", 3, 12, True, None], rng.randint(1, 4))}
    if kind == "const":
        return {"const": rng.choice(["daily", 7, False])}
    if kind == "types":
        return {"type": rng.sample(["string", "integer", "null", "boolean"], 2)}
    if kind == "array":
        return {"type": "array", "items": random_value_schema(rng, defs, depth + 1)}
    if kind == "object":
        # One property: the oracle library writes several in their listed order.
        key = rng.choice(WORDS)
        schema = {"type": "object", "properties": {key: random_value_schema(rng, defs, depth + 1)}}
        if rng.random() < 0.5:
            schema["required"] = [key]
        return schema
    if kind == "anyOf":
        return {"anyOf": [random_value_schema(rng, defs, depth + 1) for _ in range(rng.randint(2, 3))]}
    if kind == "ref":
        name = "d%d" % len(defs)
        defs[name] = None  # taken before the definition's own references
        defs[name] = random_value_schema(rng, defs, depth + 1)
        return {"$ref": "#/$defs/" + name}
    return {"type": "object"}


def random_tools(rng):
    tools = []
    for i in range(rng.randint(1, 3)):
        defs = {}
        keys = rng.sample(WORDS, rng.randint(0, 3))
        props = {k: random_value_schema(rng, defs) for k in keys}
        params = {"type": "object", "properties": props,
                  "required": [k for k in keys if rng.random() < 0.5]}
        if defs:
            params["$defs"] = defs
        tools.append({"name": "tool_%d_%s" % (i, rng.choice(WORDS)), "parameters": params})
    return tools


def inline(schema, defs):
    """The schema with $refs replaced by their definitions and known keys
    only, as the guide reads it."""
    if isinstance(schema, list):
        return [inline(s, defs) for s in schema]
    if not isinstance(schema, dict):
        return schema
    if "$ref" in schema:
        return inline(defs[schema["$ref"].split("/")[-1]], defs)
    out = {k: inline(v, defs) for k, v in schema.items()}
    if "properties" in out:
        out["additionalProperties"] = False
    return out


COMPACT = {"whitespace_flexible": False, "item_separator": ",", "key_separator": ":"}


def lark(value):
    return json.dumps(value, ensure_ascii=False)


def oracle_grammar(tools):
    """A Lark grammar of the guide's language: the compact call, and in the
    arguments object every order of every set of keys holding the required ones."""
    rules, calls = [], []
    for i, tool in enumerate(tools):
        params = tool["parameters"]
        props, required = params["properties"], set(params["required"])
        defs = params.get("$defs", {})
        bodies = []
        for n in range(len(props) + 1):
            for keys in itertools.permutations(props, n):
                if required <= set(keys):
                    inner = ' "," '.join("kv_%d_%s" % (i, k) for k in keys)
                    bodies.append('"{" %s "}"' % inner if inner else '"{" "}"')
        for k, schema in props.items():
            value = dict(inline(schema, defs), **{"x-guidance": COMPACT})
            rules.append("kv_%d_%s: %s v_%d_%s" % (i, k, lark('"%s":' % k), i, k))
            rules.append("v_%d_%s: %%json %s" % (i, k, json.dumps(value)))
        rules.append("args_%d: %s" % (i, " | ".join(bodies)))
        calls.append("%s args_%d" % (lark('"%s","arguments":' % tool["name"]), i))
    start = 'start: %s (%s) "}"' % (lark('{"name":'), " | ".join(calls))
    return "\n".join([start] + rules)


class OracleTokenizer:
    """The vocabulary as llguidance sees it: the guide's bytes of every id,
    the control ids as special tokens, greedy longest-match encoding."""

    def __init__(self, token_bytes):
        self.eos_token_id = 1
        self.bos_token_id = None
        self.special_token_ids = list(range(CONTROL))
        self.tokens = [b"\xff<%d>" % i if i < CONTROL else b for i, b in enumerate(token_bytes)]
        self._by_bytes = {}
        for i, b in enumerate(token_bytes):
            if i >= CONTROL and b:
                self._by_bytes.setdefault(b, i)
        self._longest = max(len(b) for b in token_bytes)

    def __call__(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else text
        ids, pos = [], 0
        while pos < len(data):
            for n in range(min(self._longest, len(data) - pos), 0, -1):
                if data[pos:pos + n] in self._by_bytes:
                    ids.append(self._by_bytes[data[pos:pos + n]])
                    pos += n
                    break
        return ids


def oracle_allowed(matcher, token_bytes):
    """Content ids the oracle allows next. Where its grammar forces the next
    bytes it offers only their canonical tokens, so each id is checked alone."""
    ids = [i for i in range(CONTROL, len(token_bytes)) if b"\x7f" not in token_bytes[i]]
    if matcher.compute_ff_bytes():
        return {i for i in ids if token_bytes[i] and matcher.validate_tokens([i]) == 1}
    mask = matcher.compute_bitmask()
    return {i for i in ids if token_bytes[i] and (mask[i >> 3] >> (i & 7)) & 1}


@pytest.fixture(scope="module")
def token_bytes():
    return native.SchemaGuide(PIECES, "[]").token_bytes()


@pytest.fixture(scope="module")
def oracle_tokenizer(token_bytes):
    return llguidance.LLTokenizer(llguidance.TokenizerWrapper(OracleTokenizer(token_bytes)))


def test_allowed_sets_agree_with_llguidance_on_random_schemas(token_bytes, oracle_tokenizer):
    rng = random.Random(19)
    closing = [i for i, b in enumerate(token_bytes) if b[-1:] in (b'"', b"}", b"]")]
    steps = walks = completed = 0
    for walk in range(WALKS):
        tools = random_tools(rng)
        guide = native.SchemaGuide(PIECES, json.dumps(tools))
        matcher = llguidance.LLMatcher(oracle_tokenizer,
                                       llguidance.LLMatcher.grammar_from_lark(oracle_grammar(tools)))
        assert not matcher.is_error(), matcher.get_error()
        walks += 1
        text = b""
        for step in range(60):
            ours = set(guide.allowed())
            if guide.complete():
                assert ours == {1} and matcher.is_accepting(), text
                completed += 1
                break
            # The oracle refuses a raw DEL (0x7F) in strings, which JSON allows.
            content = {i for i in ours if i >= CONTROL and b"\x7f" not in token_bytes[i]}
            if step == 0:  # white space and the leading piece may come first; the oracle starts at "{"
                content = {i for i in content if token_bytes[i][:1] == b"{"}
            assert content == oracle_allowed(matcher, token_bytes), (tools, text)
            steps += 1
            # Random logits, tilted toward closing pieces as the walk grows.
            logits = {i: rng.random() + (0.02 * step if i in closing else 0.0) for i in content}
            choice = max(logits, key=logits.get)
            assert guide.advance(choice) and matcher.consume_token(choice)
            text += token_bytes[choice]
    assert walks == WALKS and completed >= WALKS // 2 and steps >= 25 * WALKS, (completed, steps)


def test_random_models_write_calls_that_parse_and_fit_the_schema():
    rng = random.Random(7)
    completed = 0
    for seed in range(WALKS // 8 + 2):
        engine = native.Engine.from_bytes(
            build_model(seed=seed, vocab_size=len(PIECES), max_dec_len=48, max_enc_len=128), VOCAB_TEXT)
        for _ in range(3):
            tools = random_tools(rng)
            # Callers' own spellings come back in the result.
            for tool in tools:
                tool["name"] = "".join(w.capitalize() if j else w
                                       for j, w in enumerate(tool["name"].split("_")))
            text, ids, complete, _ = engine.generate("what now", json.dumps(tools), guided=True)
            assert len(ids) <= 48
            if not complete:
                continue
            completed += 1
            call = json.loads(text)
            assert list(call) == ["name", "arguments"]
            tool = next(t for t in tools if t["name"] == call["name"])
            jsonschema.validate(call["arguments"], tool["parameters"])
    assert completed >= 2


def whole_words_of(text, query):
    """Whether text stands in query (either case) starting and ending at word
    boundaries: each end is next to a byte outside words or is one itself."""
    word = re.compile(r"[0-9a-z\x80-\U0010ffff]")
    low, text = query.lower(), text.lower()
    for start in (m.start() for m in re.finditer(re.escape(text), low)):
        end = start + len(text)
        if ((start == 0 or not word.match(low[start - 1]) or not word.match(low[start]))
                and (end == len(low) or not word.match(low[end]) or not word.match(low[end - 1]))):
            return True
    return False


def test_calls_copy_their_strings_from_the_request_unless_told_not_to():
    """The high-level default copies every free string value from the request
    (whole words); copy_strings=False is exactly the plain guided engine."""
    import tarvix
    engine = tarvix.Engine.load()
    rows = [json.loads(line) for line in
            (ROOT / "training" / "eval" / "unseen_tools.jsonl").read_text(encoding="utf-8").splitlines()]
    copied = differ = 0
    for row in rows[:60]:
        call = engine.call(row["query"], row["tools"], shortlist=None, check=False)
        if call.complete:
            schema = next(t for t in row["tools"] if t["name"] == call.name).get("parameters", {})
            strings = free_strings(call.arguments, schema)
            assert all(s == s.strip() and whole_words_of(s, row["query"]) for s in strings), (
                row["query"], call.raw)
            copied += len(strings)
        free = engine.call(row["query"], row["tools"], shortlist=None, copy_strings=False, check=False)
        plain = engine._native.generate(row["query"], tarvix.load_tools(row["tools"]).json, True)[0]
        assert free.raw == plain
        differ += free.raw != call.raw
    assert copied >= 30 and differ >= 5
