"""Tool lists in the formats applications have, read into one internal form.

Accepted, as Python objects or as JSON text (str or bytes):

- a list of plain tools ``{"name", "description", "parameters"}``;
- OpenAI ``{"type": "function", "function": {...}}`` entries;
- MCP tools (``inputSchema``) and Anthropic tools (``input_schema``);
- a wrapper object ``{"tools": [...]}``;
- Gemini ``{"function_declarations": [...]}`` (or ``functionDeclarations``),
  alone or inside a list.

Every list is read once into a :class:`ToolList`: the tools in the caller's
order and spelling, and the compact JSON text the engine reads best (the
engine finds a tool's name only as ``"name":"..."``, without white space).
"""
from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

ToolsLike = Union[str, bytes, Mapping[str, Any], Sequence[Mapping[str, Any]]]

_EMPTY_SCHEMA: Dict[str, Any] = {"type": "object", "properties": {}}
_SCHEMA_KEYS = ("parameters", "inputSchema", "input_schema", "parametersJsonSchema")
_GEMINI_KEYS = ("function_declarations", "functionDeclarations")


class ToolListError(ValueError):
    """A tool list that cannot be used: not JSON, empty, a tool without a
    name, two tools with the same name, or a schema that is not an object."""


@dataclass(frozen=True)
class Tool:
    """One tool in the internal form, with the caller's name."""

    name: str
    description: str = ""
    parameters: Mapping[str, Any] = field(default_factory=lambda: dict(_EMPTY_SCHEMA))

    def as_dict(self) -> Dict[str, Any]:
        d: Dict[str, Any] = {"name": self.name}
        if self.description:
            d["description"] = self.description
        d["parameters"] = self.parameters
        return d

    @property
    def ranking_text(self) -> str:
        """What retrieval ranks the tool by: its description, else its name."""
        return self.description or self.name


def compact_json(value: Any) -> str:
    """JSON without white space and with UTF-8 text kept as it is."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class ToolList(Sequence[Tool]):
    """An immutable list of tools with unique, non-empty names."""

    def __init__(self, tools: Sequence[Tool]) -> None:
        self._tools: Tuple[Tool, ...] = tuple(tools)
        self._by_name = {t.name: t for t in self._tools}
        self.json = compact_json([t.as_dict() for t in self._tools])

    def __getitem__(self, index: Any) -> Any:
        return self._tools[index]

    def __len__(self) -> int:
        return len(self._tools)

    def __iter__(self) -> Iterator[Tool]:
        return iter(self._tools)

    def __repr__(self) -> str:
        return "ToolList([%s])" % ", ".join(repr(t.name) for t in self._tools)

    def names(self) -> List[str]:
        return [t.name for t in self._tools]

    def get(self, name: str) -> Optional[Tool]:
        return self._by_name.get(name)

    def lookup(self, name: str) -> Optional[Tool]:
        """The tool `name` refers to: exactly, else ignoring case and the
        separators of snake, kebab and camel case (``get_weather`` finds
        ``getWeather``) when that is unambiguous."""
        tool = self._by_name.get(name)
        if tool is not None:
            return tool
        key = _loose(name)
        found = [t for t in self._tools if _loose(t.name) == key]
        return found[0] if len(found) == 1 else None

    def subset(self, indices: Sequence[int]) -> "ToolList":
        return ToolList([self._tools[i] for i in indices])

    def plus(self, tool: Tool) -> "ToolList":
        return ToolList(list(self._tools) + [tool])


def _loose(name: str) -> str:
    return re.sub(r"[^0-9a-z]", "", name.lower())


def _lowercase_types(schema: Any) -> Any:
    """Gemini writes JSON Schema types in capitals ("OBJECT", "STRING")."""
    if isinstance(schema, dict):
        out: Dict[str, Any] = {}
        for k, v in schema.items():
            if k == "type" and isinstance(v, str):
                out[k] = v.lower()
            elif k == "type" and isinstance(v, list):
                out[k] = [x.lower() if isinstance(x, str) else x for x in v]
            else:
                out[k] = _lowercase_types(v)
        return out
    if isinstance(schema, list):
        return [_lowercase_types(x) for x in schema]
    return schema


def _entries(value: Any) -> List[Any]:
    """The tool entries of any accepted container shape, flattened."""
    if isinstance(value, Mapping):
        if "tools" in value and isinstance(value["tools"], (list, tuple)):
            return _entries(list(value["tools"]))
        for key in _GEMINI_KEYS:
            if key in value:
                declared = value[key]
                if not isinstance(declared, (list, tuple)):
                    raise ToolListError("%s must be a list of tools" % key)
                return list(declared)
        raise ToolListError('a tool list must be a JSON array of tool objects (or {"tools": '
                            '[...]}), not a single object')
    if isinstance(value, (list, tuple)):
        out: List[Any] = []
        for item in value:
            if isinstance(item, Mapping) and any(k in item for k in _GEMINI_KEYS):
                out.extend(_entries(item))
            else:
                out.append(item)
        return out
    raise ToolListError("a tool list must be a JSON array of tool objects, not %s"
                        % type(value).__name__)


def _read_tool(index: int, entry: Any) -> Tool:
    where = "tool %d" % (index + 1)
    if not isinstance(entry, Mapping):
        raise ToolListError("%s is not an object but %s" % (where, type(entry).__name__))
    inner = entry.get("function")
    if entry.get("type") == "function" and isinstance(inner, Mapping):
        entry = inner  # OpenAI chat format
    name = entry.get("name")
    if not isinstance(name, str) or not name.strip():
        raise ToolListError("%s has no name" % where)
    description = entry.get("description")
    if description is not None and not isinstance(description, str):
        raise ToolListError("%s (%s): description must be text" % (where, name))
    schema: Any = None
    for key in _SCHEMA_KEYS:
        if entry.get(key) is not None:
            schema = entry[key]
            break
    if schema is None:
        schema = dict(_EMPTY_SCHEMA)
    if not isinstance(schema, Mapping):
        raise ToolListError("%s (%s): parameters must be a JSON Schema object" % (where, name))
    return Tool(name, description or "", _lowercase_types(dict(schema)))


def load_tools(tools: Union[ToolsLike, ToolList]) -> ToolList:
    """Reads `tools` (see the module documentation) into a ToolList.

    Raises ToolListError for text that is not JSON, an empty list, an entry
    that is not an object, a tool without a name, duplicate names, or
    parameters that are not an object; TypeError for a file path (read the
    file first, or use :func:`read_tools_file`)."""
    if isinstance(tools, ToolList):
        return tools
    if isinstance(tools, os.PathLike):
        raise TypeError("tools must be a list or JSON text, not a path; "
                        "use tarvix.read_tools_file(%r)" % os.fspath(tools))
    value: Any = tools
    if isinstance(tools, (bytes, bytearray)):
        try:
            value = bytes(tools).decode("utf-8")
        except UnicodeDecodeError:
            raise ToolListError("the tool list is not UTF-8 text") from None
    if isinstance(value, str):
        if value.strip()[:1] not in ("[", "{") and os.path.exists(value):
            raise ToolListError("%r is a file name, not a tool list; "
                                "use tarvix.read_tools_file(%r)" % (value, value))
        try:
            value = json.loads(value)
        except ValueError as e:
            raise ToolListError("the tool list is not valid JSON: %s" % e) from None
    read = [_read_tool(i, entry) for i, entry in enumerate(_entries(value))]
    if not read:
        raise ToolListError("the tool list is empty")
    try:
        compact_json([t.as_dict() for t in read]).encode("utf-8")
    except UnicodeEncodeError:
        raise ToolListError("the tool list is not valid Unicode text "
                            "(it holds a lone surrogate)") from None
    seen: Dict[str, int] = {}
    for i, tool in enumerate(read):
        if tool.name in seen:
            raise ToolListError("tools %d and %d are both named %r"
                                % (seen[tool.name] + 1, i + 1, tool.name))
        seen[tool.name] = i
    return ToolList(read)


def read_tools_file(path: Union[str, "os.PathLike[str]"]) -> ToolList:
    """Reads a tool list from a JSON file (any accepted format)."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return load_tools(data)
    except ToolListError as e:
        raise ToolListError("%s: %s" % (os.fspath(path), e)) from None
