# Tests for tarvix.tools: every tool-list format people have reads to the same
# internal list and compact JSON text, and the lists that cannot be used are
# refused with a message that says why.
import json

import pytest

from tarvix.tools import ToolList, ToolListError, load_tools, read_tools_file

WEATHER = {"name": "getWeather", "description": "Weather for a city",
           "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                          "required": ["city"]}}
MAIL = {"name": "send_email", "description": "Send a mail",
        "parameters": {"type": "object", "properties": {"to": {"type": "string"}}}}
PLAIN = [WEATHER, MAIL]
WANT = json.dumps(PLAIN, separators=(",", ":"))


def openai(t):
    return {"type": "function", "function": t}


def renamed(t, key):
    return {"name": t["name"], "description": t["description"], key: t["parameters"]}


def gemini_schema(schema):
    return {"type": "OBJECT", "properties": {k: {"type": v["type"].upper()}
                                             for k, v in schema["properties"].items()},
            **({"required": schema["required"]} if "required" in schema else {})}


GEMINI = [{"name": t["name"], "description": t["description"],
           "parameters": gemini_schema(t["parameters"])} for t in PLAIN]


@pytest.mark.parametrize("tools", [
    PLAIN,
    json.dumps(PLAIN),                                   # default ": " separators
    json.dumps(PLAIN, indent=2).encode("utf-8"),         # pretty-printed bytes
    [openai(t) for t in PLAIN],                          # OpenAI chat
    [dict(openai(t)["function"], type="function") for t in PLAIN],  # OpenAI responses
    [renamed(t, "inputSchema") for t in PLAIN],          # MCP
    json.dumps({"tools": [renamed(t, "inputSchema") for t in PLAIN]}),  # MCP tools/list
    [renamed(t, "input_schema") for t in PLAIN],         # Anthropic
    {"tools": [openai(t) for t in PLAIN]},
    {"function_declarations": GEMINI},                   # Gemini
    [{"functionDeclarations": GEMINI[:1]}, {"functionDeclarations": GEMINI[1:]}],
    ToolList(load_tools(PLAIN)),
], ids=["plain", "json", "pretty-bytes", "openai", "openai-responses", "mcp", "mcp-wrapper",
        "anthropic", "tools-wrapper", "gemini", "gemini-list", "toollist"])
def test_every_format_reads_to_one_compact_form(tools):
    tool_list = load_tools(tools)
    assert tool_list.names() == ["getWeather", "send_email"]
    assert tool_list.json == WANT


def test_tool_defaults_and_unicode_kept():
    tool_list = load_tools([{"name": "météo", "description": "Temps qu'il fait"}])
    assert tool_list.json == ('[{"name":"météo","description":"Temps qu\'il fait",'
                              '"parameters":{"type":"object","properties":{}}}]')
    assert tool_list[0].ranking_text == "Temps qu'il fait"
    assert load_tools([{"name": "ping"}])[0].ranking_text == "ping"


@pytest.mark.parametrize("tools, message", [
    ([], "the tool list is empty"),
    ("[]", "the tool list is empty"),
    ({"tools": []}, "the tool list is empty"),
    ("[{\"name\": ", "not valid JSON"),
    (b"\xff", "not UTF-8"),
    ([WEATHER, {"description": "no name"}], "tool 2 has no name"),
    ([{"name": "  "}], "tool 1 has no name"),
    ([openai({"description": "x"})], "tool 1 has no name"),
    ([WEATHER, MAIL, WEATHER], "tools 1 and 3 are both named 'getWeather'"),
    (["getWeather"], "tool 1 is not an object but str"),
    ([{"name": "a", "parameters": "string"}], "parameters must be a JSON Schema object"),
    ([{"name": "a", "description": 3}], "description must be text"),
    ('[{"name": "get_\\ud800"}]', "not valid Unicode text"),
    (42, "must be a JSON array of tool objects, not int"),
    (WEATHER, "JSON array of tool objects .* not a single object"),
    ({"function_declarations": {"name": "a"}}, "function_declarations must be a list"),
])
def test_unusable_lists_are_refused(tools, message):
    with pytest.raises(ToolListError, match=message):
        load_tools(tools)


def test_paths_are_pointed_to_read_tools_file(tmp_path):
    path = tmp_path / "tools.json"
    path.write_text(json.dumps({"tools": [openai(t) for t in PLAIN]}, indent=1))
    with pytest.raises(TypeError, match="read_tools_file"):
        load_tools(path)
    with pytest.raises(ToolListError, match="is a file name"):
        load_tools(str(path))
    assert read_tools_file(path).json == WANT
    path.write_text("[]")
    with pytest.raises(ToolListError, match="tools.json: the tool list is empty"):
        read_tools_file(path)


@pytest.mark.parametrize("spelled, found", [
    ("getWeather", "getWeather"),
    ("get_weather", "getWeather"),
    ("get-weather", "getWeather"),
    ("GET_WEATHER", "getWeather"),
    ("sendEmail", "send_email"),
    ("get_forecast", None),
])
def test_lookup_finds_the_callers_spelling(spelled, found):
    tool = load_tools(PLAIN).lookup(spelled)
    assert (tool.name if tool else None) == found


def test_lookup_refuses_an_ambiguous_loose_match():
    tools = load_tools([{"name": "get_weather"}, {"name": "getWeather"}])
    assert tools.lookup("get-weather") is None
    assert tools.lookup("getWeather").name == "getWeather"
