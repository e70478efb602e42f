# The engine as the server's workers use it. Each method maps one to one
# onto the high-level tarvix.Engine (load, stream, retrieve, embed) so that
# the worker reads the same either way.
# TODO: replace this stand-in with tarvix.Engine once it is in the package;
# until then it drives tarvix_rs directly and only unwraps OpenAI entries.
import json
from dataclasses import dataclass, field
from typing import Any, Dict

from .. import models
from ..nocall import NO_CALL_NAME, NO_CALL_TOOL


class ToolListError(ValueError):
    """A tool list the engine cannot use."""


@dataclass(frozen=True)
class ToolCall:
    name: str
    arguments: Dict[str, Any]
    raw: str
    complete: bool
    problems: tuple = ()
    prompt_tokens: int = 0
    generated_tokens: int = 0


def decode_byte_tokens(text):
    return text


def _plain(tools):
    if not isinstance(tools, list) or not tools:
        raise ToolListError("the tool list is empty")
    out = []
    for n, t in enumerate(tools):
        inner = t.get("function", t) if isinstance(t, dict) else None
        if not isinstance(inner, dict) or not isinstance(inner.get("name"), str) or not inner["name"]:
            raise ToolListError("tool %d has no name" % n)
        out.append({k: inner[k] for k in ("name", "description", "parameters") if k in inner})
    return out


class Engine:
    def __init__(self, native):
        self._native = native

    @classmethod
    def load(cls, model_dir=None):
        import tarvix_rs
        files = models.resolve(model_dir)
        return cls(tarvix_rs.TarvixEngine.load(files.weights, files.vocab))

    def stream(self, query, tools, allow_none=False, shortlist=None):
        plain = _plain(tools)
        if shortlist and len(plain) > shortlist:
            picked = self.retrieve(query, plain, shortlist)
            plain = [plain[i] for i, _ in picked]
        if allow_none:
            plain = plain + [NO_CALL_TOOL]
        pieces = []
        text = self._native.run_stream(query, json.dumps(plain, separators=(",", ":")),
                                       lambda i, p: pieces.append(p))
        yield from pieces
        try:
            value = json.loads(text)
            name, arguments, complete = value["name"], value["arguments"], True
        except (ValueError, KeyError, TypeError):
            name, arguments, complete = "", {}, False
        if allow_none and name == NO_CALL_NAME:
            yield None
            return
        yield ToolCall(name, arguments, text, complete, (), len(query.split()) + 1, len(pieces))

    def retrieve(self, query, tools, k):
        plain = _plain(tools)
        texts = [t.get("description") or t["name"] for t in plain]
        return [(i, s) for i, s in self._native.retrieve_tools(query, texts, k)]

    def embed(self, text):
        return self._native.encode_contrastive(text)
