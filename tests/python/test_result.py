# Tests for tarvix.result: the engine's text read into a ToolCall, with byte
# tokens decoded, the tool's name in the caller's spelling and every problem
# that makes a call unusable listed.
import pytest

from tarvix.result import InvalidCallError, decode_byte_tokens, read_call
from tarvix.tools import load_tools

TOOLS = load_tools([
    {"name": "getWeather", "parameters": {
        "type": "object", "properties": {"city": {"type": "string"},
                                         "unit": {"enum": ["celsius", "fahrenheit"]}},
        "required": ["city"]}},
    {"name": "setTimer", "parameters": {
        "type": "object", "properties": {"minutes": {"type": "integer"}}}},
])


@pytest.mark.parametrize("text, want", [
    ("<0xE3><0x81><0x82>", "\u3042"),
    ("Caf<0xC3><0xA9> au lait", "Caf\u00e9 au lait"),
    ("<0xc3><0xa9>", "\u00e9"),             # lower-case hex digits
    ("<0xE3><0x81>", "\ufffd"),             # a cut sequence is replaced, not dropped
    ("<0x0A> and <0x41>", "\n and A"),
    ("<0xZZ> <0x4>", "<0xZZ> <0x4>"),      # not byte tokens
])
def test_byte_tokens_become_utf8_text(text, want):
    assert decode_byte_tokens(text) == want


@pytest.mark.parametrize("raw, complete, name, arguments, problems", [
    ('{"name":"getWeather","arguments":{"city":"Paris"}}', True, "getWeather",
     {"city": "Paris"}, []),
    ('{"name":"get_weather","arguments":{"city":"<0xE6><0x9D><0xB1><0xE4><0xBA><0xAC>"}}', True,
     "getWeather", {"city": "\u6771\u4eac"}, []),
    ('{"name":"getWeather","arguments":{}}', True, "getWeather", {},
     ["arguments: 'city' is a required property"]),
    ('{"name":"getWeather","arguments":{"city":"Oslo","unit":"kelvin"}}', True, "getWeather",
     {"city": "Oslo", "unit": "kelvin"}, ["arguments/unit: 'kelvin' is not one of"]),
    ('{"name":"setTimer","arguments":{"minutes":true}}', True, "setTimer", {"minutes": True},
     ["arguments/minutes: True is not of type 'integer'"]),
    ('{"name":"bookTaxi","arguments":{}}', True, "bookTaxi", {}, ["unknown tool 'bookTaxi'"]),
    ('{"name":"setTimer","arguments":{"minutes":1', False, "", {},
     ["stopped at the length limit", "not valid JSON"]),
    ("", True, "", {}, ["the model produced no text"]),
    ('["setTimer"]', True, "", {}, ["not a JSON object"]),
    ('{"name":"setTimer","arguments":[]}', True, "setTimer", {},
     ["arguments are not a JSON object"]),
])
def test_read_call_lists_every_problem(raw, complete, name, arguments, problems):
    call = read_call(raw, TOOLS, complete, token_ids=(7, 8), prompt_tokens=30)
    assert (call.name, call.arguments, call.raw, call.complete) == (name, arguments, raw, complete)
    assert len(call.problems) == len(problems)
    for got, want in zip(call.problems, problems):
        assert want in got
    assert call.valid == (not problems)
    assert (call.prompt_tokens, call.generated_tokens) == (30, 2)


def test_invalid_call_error_carries_the_call():
    call = read_call('{"name":"setTimer","arguments":{"minutes":"ten"}}', TOOLS, True)
    error = InvalidCallError(call)
    assert isinstance(error, ValueError) and error.call is call and error.raw == call.raw
    assert "arguments/minutes: 'ten' is not of type 'integer'" in str(error)
    assert call.to_json() == '{"name":"setTimer","arguments":{"minutes":"ten"}}'
