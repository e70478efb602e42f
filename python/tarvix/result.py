"""The structured result of a request: :class:`ToolCall`, and how the
engine's text becomes one (JSON parsing, byte tokens turned back into UTF-8
text, the tool's name in the caller's spelling, the schema checked)."""
from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from .tools import Tool, ToolList, compact_json

_BYTE_RUN = re.compile(r"(?:<0x[0-9A-Fa-f]{2}>)+")


class InvalidCallError(ValueError):
    """The model's answer is not a valid call of one of the tools.

    ``problems`` lists what is wrong (unparsable or incomplete JSON, an
    unknown tool, arguments the tool's schema refuses); ``call`` is the
    ToolCall as read, ``raw`` the engine's text."""

    def __init__(self, call: "ToolCall") -> None:
        self.call = call
        self.raw = call.raw
        self.problems: Tuple[str, ...] = call.problems
        super().__init__("invalid tool call %s: %s" % (call.raw or "''", "; ".join(call.problems)))


@dataclass(frozen=True)
class ToolCall:
    """One tool call.

    ``name`` is spelled as in the caller's tool list and ``arguments`` holds
    the decoded values. ``raw`` is the engine's text, ``complete`` tells
    whether generation ended by itself (not at the length limit), and
    ``problems`` is empty for a valid call. ``prompt_tokens`` and
    ``generated_tokens`` count the encoder prompt and the generated ids."""

    name: str
    arguments: Dict[str, Any]
    raw: str
    complete: bool
    problems: Tuple[str, ...] = ()
    prompt_tokens: int = 0
    generated_tokens: int = 0
    token_ids: Tuple[int, ...] = field(default=(), repr=False)

    @property
    def valid(self) -> bool:
        return not self.problems

    def to_dict(self) -> Dict[str, Any]:
        return {"name": self.name, "arguments": self.arguments}

    def to_json(self) -> str:
        """The call as compact JSON text with UTF-8 values."""
        return compact_json(self.to_dict())


def decode_byte_tokens(text: str) -> str:
    """Runs of byte tokens such as ``<0xE3><0x81><0x82>`` as the UTF-8 text
    they spell (a broken sequence keeps U+FFFD)."""
    return _BYTE_RUN.sub(
        lambda m: bytes(int(m.group(0)[i + 3:i + 5], 16)
                        for i in range(0, len(m.group(0)), 6)).decode("utf-8", "replace"),
        text)


def _decode_values(value: Any) -> Any:
    if isinstance(value, str):
        return decode_byte_tokens(value)
    if isinstance(value, dict):
        return {decode_byte_tokens(k): _decode_values(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode_values(v) for v in value]
    return value


def _schema_problems(tool: Tool, arguments: Dict[str, Any]) -> List[str]:
    import jsonschema  # type: ignore[import-untyped, unused-ignore]

    try:
        validator_class = jsonschema.validators.validator_for(tool.parameters)
        validator = validator_class(tool.parameters)
        errors = sorted(validator.iter_errors(arguments), key=lambda e: list(e.absolute_path))
    except jsonschema.exceptions.SchemaError as e:
        return ["the schema of %s cannot be checked: %s" % (tool.name, e.message)]
    out = []
    for error in errors:
        where = "/".join(str(p) for p in error.absolute_path)
        out.append("arguments%s: %s" % ("/" + where if where else "", error.message))
    return out


def read_call(text: str, tools: ToolList, complete: bool, *, token_ids: Tuple[int, ...] = (),
              prompt_tokens: int = 0) -> ToolCall:
    """The ToolCall the engine's `text` stands for, with every problem found."""
    problems: List[str] = []
    name, arguments = "", {}  # type: str, Dict[str, Any]
    if not complete:
        problems.append("generation stopped at the length limit before the call was complete")
    try:
        value = json.loads(text)
    except ValueError as e:
        value = None
        problems.append("not valid JSON (%s)" % e if text else "the model produced no text")
    if value is not None:
        if not isinstance(value, dict):
            problems.append("not a JSON object")
        else:
            raw_name = value.get("name")
            raw_args = value.get("arguments", {})
            if not isinstance(raw_name, str):
                problems.append("no tool name")
            else:
                tool = tools.lookup(decode_byte_tokens(raw_name))
                if tool is None:
                    name = decode_byte_tokens(raw_name)
                    problems.append("unknown tool %r" % name)
                else:
                    name = tool.name
            if not isinstance(raw_args, dict):
                problems.append("arguments are not a JSON object")
            else:
                arguments = _decode_values(raw_args)
                tool = tools.get(name)
                if tool is not None:
                    problems.extend(_schema_problems(tool, arguments))
    return ToolCall(name, arguments, text, complete, tuple(problems), prompt_tokens,
                    len(token_ids), tuple(token_ids))
