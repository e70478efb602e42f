"""Form of the hand-written evaluation sets in training/eval: every row is a request, a tool
list of 2-6 tools (the shipped catalogue when the list is absent) and the call it expects,
and every expected call is one that its tool's parameters accept."""
import copy
import json
import os
import re
import sys

import jsonschema
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "training"))
from conftest import free_strings  # noqa: E402
from data import to_snake_case  # noqa: E402

EVAL = os.path.join(ROOT, "training", "eval")
with open(os.path.join(ROOT, "models", "demo", "tools.json"), encoding="utf-8") as f:
    CATALOGUE = {t["name"]: t for t in json.load(f)}
META = jsonschema.Draft202012Validator(jsonschema.Draft202012Validator.META_SCHEMA)

# file -> (has a tool list, expected call may be null, minimum rows)
SETS = {
    "unseen_tools.jsonl": (True, False, 160),
    "catalogue.jsonl": (False, False, 110),
    "no_call.jsonl": (True, True, 80),
}


def load(name):
    with open(os.path.join(EVAL, name), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def closed(schema):
    """The schema with additionalProperties false on every object, so unknown keys fail."""
    schema = copy.deepcopy(schema)
    stack = [schema]
    while stack:
        s = stack.pop()
        if s.get("type") == "object":
            s["additionalProperties"] = False
            stack.extend(s.get("properties", {}).values())
        elif s.get("type") == "array":
            stack.append(s.get("items", {}))
    return schema


def tool_lists(name):
    has_tools = SETS[name][0]
    return [row["tools"] if has_tools else list(CATALOGUE.values()) for row in load(name)]


@pytest.mark.parametrize("name", sorted(SETS))
def test_rows_have_the_agreed_fields(name):
    has_tools, null_expected, minimum = SETS[name]
    rows = load(name)
    assert len(rows) >= minimum
    for row in rows:
        keys = {"query", "expected", "kind"} | ({"tools"} if has_tools else set())
        assert set(row) == keys, row
        assert isinstance(row["query"], str) and row["query"].strip() == row["query"] != ""
        assert isinstance(row["kind"], str) and re.fullmatch(r"[a-z][a-z0-9-]*", row["kind"])
        assert (row["expected"] is None) == null_expected, row["query"]


@pytest.mark.parametrize("name", sorted(s for s in SETS if SETS[s][0]))
def test_tool_lists_are_small_and_well_formed(name):
    distinct = {}
    for tools in tool_lists(name):
        assert 2 <= len(tools) <= 6
        names = [t["name"] for t in tools]
        assert len(set(map(to_snake_case, names))) == len(names), names
        distinct.update((json.dumps(t, sort_keys=True), t) for t in tools)
    for tool in distinct.values():
        assert set(tool) == {"name", "description", "parameters"}, tool["name"]
        params = tool["parameters"]
        assert params["type"] == "object"
        assert set(params["required"]) <= set(params["properties"]), tool["name"]
        META.validate(params)


@pytest.mark.parametrize("name", sorted(SETS))
def test_expected_calls_fit_their_tool_and_request(name):
    for row, tools in zip(load(name), tool_lists(name)):
        if row["expected"] is None:
            continue
        by_name = {t["name"]: t for t in tools}
        call = row["expected"]
        assert set(call) == {"name", "arguments"}
        assert call["name"] in by_name, row["query"]
        params = by_name[call["name"]]["parameters"]
        jsonschema.Draft202012Validator(closed(params)).validate(call["arguments"])
        for text in free_strings(call["arguments"], params):
            assert text in row["query"], (row["query"], text)


def test_queries_are_not_repeated_across_sets():
    seen = {}
    for name in SETS:
        for row in load(name):
            key = " ".join(row["query"].lower().split())
            assert key not in seen, (row["query"], name, seen[key])
            seen[key] = name


def test_invented_tools_stay_out_of_the_catalogue():
    """Tools in the lists are either catalogue tools verbatim (as distractors) or invented
    ones whose snake-case name the catalogue does not hold; the unseen set always expects
    an invented one, and the README lists every invented name for the training generator
    to leave out."""
    with open(os.path.join(EVAL, "README.md"), encoding="utf-8") as f:
        listed = set(re.findall(r"`([^`\s]+)`", f.read()))
    invented = set()
    for name in ("unseen_tools.jsonl", "no_call.jsonl"):
        for row in load(name):
            for tool in row["tools"]:
                if tool["name"] in CATALOGUE:
                    assert tool == CATALOGUE[tool["name"]]
                else:
                    assert to_snake_case(tool["name"]) not in CATALOGUE, tool["name"]
                    invented.add(tool["name"])
            if row["expected"] is not None:
                assert row["expected"]["name"] not in CATALOGUE, row["query"]
    assert invented <= listed, sorted(invented - listed)
