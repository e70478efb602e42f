# Tests for the engine's text pipeline in tarvix._native (Tokenizer,
# Constraint, prompt text), which training and the PyTorch reference use to
# see what the engine sees: ids, prompt length and output text agree with a
# model run by the engine, allowed sets follow the tool names and keys, and
# the scored merge equals a literal rescanning merge on the shipped
# vocabulary. Greedy decoding under the constraint is compared with the
# engine's in test_reference_agreement.py.
import json
import math
import os

import pytest

from conftest import QUERIES, TOOLS_JSON, VOCAB, VOCAB_TEXT, build_model

from tarvix import _native

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_VOCAB = os.path.join(ROOT, "models", "demo", "vocab.txt")
M = "\u2581"


@pytest.fixture(scope="module")
def tok():
    return _native.Tokenizer(VOCAB_TEXT)


@pytest.fixture(scope="module")
def model(tok):
    """A model of the fixture vocabulary whose outputs vary with the query."""
    return _native.Engine.from_bytes(build_model(seed=5), VOCAB_TEXT)


# --- Tokenizer ---

@pytest.mark.parametrize("text, ids", [
    ("weather in Paris", [19, 20, 21]),
    ("  what \t\n is  ", [18, 24]),                 # trimmed, each white-space run one marker
    ("", []),
    (" \n ", []),
    ("été", [17, 44, 41, 44]),                      # "▁" then é t é
    ("get_weather", [17, 13]),
    ("x", [17, 3]),                                  # no piece and no byte token: unknown
    ("a\nb", [17, 30, 17, 31]),
])
def test_encode_is_the_engines(tok, model, text, ids):
    assert tok.encode(text) == ids
    assert model.tokenize(text) == ids


@pytest.mark.parametrize("text, normalized", [
    ("  a \t b ", M + "a" + M + "b"),
    ("a\u3000\u2003b", M + "a" + M + "b"),          # Unicode White_Space, not only ASCII
    ("a" + M + "b", M + "a" + M + "b"),             # a literal marker stays
    ("\u200bx", M + "\u200bx"),                     # zero width space is not white space
    ("\t\n", ""),
])
def test_normalize_and_encoding_normalized_text(tok, text, normalized):
    assert _native.Tokenizer.normalize(text) == normalized
    assert tok.encode_normalized(normalized) == tok.encode(text)


def test_encode_normalized_adds_no_marker(tok):
    assert tok.encode_normalized("weather") == [42, 34, 30, 41, 3, 34, 39]  # no "h" piece
    assert tok.encode_normalized(M + "weather") == [19]
    assert tok.encode_normalized("") == []


@pytest.mark.parametrize("ids, text", [
    ([19, 20, 21], "weather in Paris"),          # the leading space removed
    ([6, 8, 11, 8, 7], '{"name"}'),
    ([17, 17, 30], "a"),
    ([43, 30], "<0x0A>a"),                        # byte tokens print as written
    ([30, len(VOCAB), 2 ** 32 - 1, 31], "ab"),    # ids beyond the vocabulary skipped
    ([], ""),
])
def test_decode(tok, ids, text):
    assert tok.decode(ids) == text


def test_tokens_pieces_and_length(tok):
    assert len(tok) == len(VOCAB)
    assert tok.tokens() == VOCAB
    assert tok.pieces() == [t.replace(M, " ") for t in VOCAB]


@pytest.mark.parametrize("call, exc, match", [
    (lambda t: t.encode(b"x"), TypeError, "argument 'text'"),
    (lambda t: t.encode("\udc80"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda t: t.decode("abc"), TypeError, "argument 'ids'"),
    (lambda t: t.decode([1.0]), TypeError, "argument 'ids'"),
    (lambda t: t.decode([-1]), OverflowError, "negative"),
    (lambda t: t.decode([2 ** 32]), OverflowError, "argument 'ids': token id 4294967296 out of range"),
    (lambda t: _native.Tokenizer(None), TypeError, "argument 'vocab_text'"),
    (lambda t: _native.Constraint(VOCAB_TEXT, TOOLS_JSON), TypeError,
     "argument 'tokenizer': 'str' object cannot be converted to 'Tokenizer'"),
    (lambda t: _native.build_prompt([1], [2], -1), OverflowError, "negative"),
])
def test_arguments_are_checked(tok, call, exc, match):
    with pytest.raises(exc, match=match):
        call(tok)


def literal_merge(vocab_text, text):
    """The scored merge as its rule reads: start from characters (byte tokens for those
    the vocabulary lacks), then merge the adjacent pair whose concatenation has the best
    score, leftmost among equals, until no pair is a token."""
    ids, scores = {}, {}
    for i, line in enumerate(vocab_text.split("\n")[:-1]):
        token, _, score = line.partition("\t")
        ids[token], scores[token] = i, float(score)
    pieces = []
    for ch in _native.Tokenizer.normalize(text):
        pieces += [ch] if ch in ids else ["<0x%02X>" % b for b in ch.encode("utf-8")]
    while True:
        best, at = -math.inf, -1
        for i in range(len(pieces) - 1):
            s = scores.get(pieces[i] + pieces[i + 1], -math.inf)
            if s > best:
                best, at = s, i
        if at < 0:
            return [ids.get(p, 3) for p in pieces]
        pieces[at:at + 2] = [pieces[at] + pieces[at + 1]]


@pytest.mark.skipif(not os.path.exists(DEMO_VOCAB), reason="demo vocabulary not trained yet")
@pytest.mark.parametrize("text", [
    "what's the weather in Paris", "x", "Set a timer for 25 minutes please",
    "send a message to Alice: I am running late", "Ünïcödé — text with 漢字 and emoji 🙂",
    "  a \t\n b  ", "", '{"name":"get_weather","arguments":{}}'])
def test_scored_encode_equals_literal_merging_on_the_shipped_vocabulary(text):
    with open(DEMO_VOCAB, encoding="utf-8") as f:
        vocab_text = f.read()
    assert _native.Tokenizer(vocab_text).encode(text) == literal_merge(vocab_text, text)


# --- Prompt and output text ---

@pytest.mark.parametrize("name, snake", [
    ("getWeather", "get_weather"), ("XMLParser", "xml_parser"), ("get-current weather", "get_current_weather"),
    ("\u00dcberCool", "\u00dcber_cool"),  # only ASCII A-Z are lowercased
])
def test_to_snake_case(name, snake):
    assert _native.to_snake_case(name) == snake


CAMEL_TOOLS = json.dumps([{"name": "getWeather", "parameters": {"properties": {"city": {}}}},
                          {"name": "send_email", "description": "a  b"}], indent=1, separators=(",", ":"))


@pytest.mark.parametrize("tools_json, text", [
    (CAMEL_TOOLS, '[{"name":"get_weather","parameters":{"properties":{"city":{}}}},'
                  '{"name":"send_email","description":"a  b"}]'),
    ('[{"name": "getWeather"}]', '[{"name":"getWeather"}]'),  # a name is found only as "name":"..."

    ("not json", "notjson"),
])
def test_prompt_tool_text(tools_json, text):
    assert _native.prompt_tool_text(tools_json) == text


@pytest.mark.parametrize("text, pairs, out", [
    ('{"name":"a","x":"a"}', [("a", "B")], '{"name":"B","x":"a"}'),
    ('{"name" : "a"}', [("a", "B"), ("a", "C")], '{"name":"B"}'),  # the first pair wins
    ('{"name":"a\\"b"}', [('a\\"b', "c")], '{"name":"c"}'),          # escapes compared as written
    ('{"name":"a', [("a", "B")], '{"name":"B'),                      # unclosed value
    ('{"name":"a"}', [], '{"name":"a"}'),
])
def test_replace_name_values(text, pairs, out):
    assert _native.replace_name_values(text, pairs) == out


@pytest.mark.parametrize("q, t, max_enc_len, prompt", [
    ([7, 8, 9], [10, 11], 16, [7, 8, 9, 5, 10, 11]),
    ([7, 8, 9], [10, 11], 5, [7, 8, 9, 5, 10]),        # tool ids cut first
    ([7, 8, 9], [10, 11], 3, [7, 5, 10]),              # query cut to max - 2, one tool id kept
    ([], [], 4, [5]),
    ([7], [10], 1, [5]),
])
def test_build_prompt(q, t, max_enc_len, prompt):
    assert _native.build_prompt(q, t, max_enc_len) == prompt


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("tools_json", [TOOLS_JSON, CAMEL_TOOLS])
def test_prompt_and_call_text_are_the_engines(tok, model, query, tools_json):
    text, ids, _, prompt_tokens = model.generate(query, tools_json)
    prompt = tok.prompt(query, tools_json, 64)  # the fixture model's max_enc_len
    assert len(prompt) == prompt_tokens
    if prompt:
        tool_ids = tok.encode(_native.prompt_tool_text(tools_json))
        assert prompt == _native.build_prompt(tok.encode(query), tool_ids, 64)
    assert tok.call_text(ids, tools_json) == text


def test_call_text_restores_caller_names_and_drops_the_leading_piece(tok):
    # <lead> (id 4) is removed once from the front; get_weather becomes getWeather.
    ids = [4, 6, 8, 11, 8, 9, 8, 13, 8, 7]
    assert tok.decode(ids) == '<lead>{"name":"get_weather"}'
    assert tok.call_text(ids, CAMEL_TOOLS) == '{"name":"getWeather"}'
    assert tok.prompt("", "", 64) == []


# --- Constraint ---

# Ids: 6 "{", 7 "}", 8 '"', 9 ":", 10 ",", 11 name, 12 arguments, 13 get_weather,
# 14 send_email, 15 city, 16 to, 32 "c", 34 "e", 40 "s".
NAME_OPEN = [6, 8, 11, 8, 9, 8]
# The fixture tools written as callers should: the engine finds names only as "name":"...".
COMPACT_TOOLS = json.dumps(json.loads(TOOLS_JSON), separators=(",", ":"))


@pytest.mark.parametrize("prefix, allowed", [
    ([], None),                                     # nothing captured: no constraint
    ([6, 8, 11, 8, 9], None),
    (NAME_OPEN, [13, 14, 40]),                      # pieces starting a tool name
    (NAME_OPEN + [40], [34]),                       # "s" -> "e" of send_email
    (NAME_OPEN + [13], [8]),                        # a complete name: only the quote
    (NAME_OPEN + [13, 8, 10, 8, 12, 8, 9, 6, 8], [15, 32]),   # get_weather's key: city
    (NAME_OPEN + [14, 8, 10, 8, 12, 8, 9, 6, 8], [16, 41]),   # send_email's key: to
    (NAME_OPEN + [13, 8, 10, 8, 12, 8, 9, 6, 8, 15, 8, 9, 8, 40], None),  # inside a value
    (NAME_OPEN + [31], None),                       # the name left the trie: unconstrained
])
def test_constraint_allowed_sets(tok, prefix, allowed):
    c = _native.Constraint(tok, COMPACT_TOOLS)
    for i in prefix:
        c.advance_token(i)
    assert c.allowed() == allowed


def test_constraint_ignores_ids_beyond_the_vocabulary(tok):
    c = _native.Constraint(tok, COMPACT_TOOLS)
    for i in NAME_OPEN + [len(VOCAB), 2 ** 40]:
        c.advance_token(i)
    assert c.allowed() == [13, 14, 40]
