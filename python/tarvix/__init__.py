"""tarvix: on-device tool calling.

A request and a list of tools in, one JSON tool call out, from a small 4-bit
encoder-decoder model on the CPU, bit-deterministic::

    import tarvix

    engine = tarvix.Engine.load()          # the shipped demo model
    call = engine.call("weather in Paris", tools)
    call.name, call.arguments               # "getWeather", {"city": "Paris"}

:class:`Engine` reads tool lists in the common formats (plain, OpenAI, MCP,
Anthropic, Gemini), returns checked :class:`ToolCall` results, streams, runs
batches over several processes and ranks tools by retrieval. The exact
low-level interface is the ``tarvix_rs`` module (``tarvix_rs.TarvixEngine``).
"""
__version__ = "0.1.0"

from typing import TYPE_CHECKING, Any

from .models import demo_dir  # noqa: E402
from .nocall import NO_CALL_NAME, NO_CALL_TOOL  # noqa: E402
from .result import InvalidCallError, ToolCall  # noqa: E402
from .tools import Tool, ToolList, ToolListError, load_tools, read_tools_file  # noqa: E402

if TYPE_CHECKING:
    from .engine import Engine, ModelError, Ranked, load

# The engine and its names load the native module on first use, so that the
# pure-Python parts (tool lists, the reserved tool, weights conversion) also
# import from a source tree that has no compiled module, as training does.
_ENGINE_NAMES = ("Engine", "ModelError", "Ranked", "load")


def __getattr__(name: str) -> Any:
    if name in _ENGINE_NAMES:
        from . import engine
        return getattr(engine, name)
    raise AttributeError("module 'tarvix' has no attribute %r" % name)


__all__ = [
    "Engine", "ToolCall", "Ranked", "Tool", "ToolList",
    "ModelError", "ToolListError", "InvalidCallError",
    "load", "load_tools", "read_tools_file", "demo_dir",
    "NO_CALL_NAME", "NO_CALL_TOOL", "__version__",
]
