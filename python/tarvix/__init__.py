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

from .engine import Engine, Ranked, ModelError, load  # noqa: E402
from .models import demo_dir  # noqa: E402
from .nocall import NO_CALL_NAME, NO_CALL_TOOL  # noqa: E402
from .result import InvalidCallError, ToolCall  # noqa: E402
from .tools import Tool, ToolList, ToolListError, load_tools, read_tools_file  # noqa: E402

__all__ = [
    "Engine", "ToolCall", "Ranked", "Tool", "ToolList",
    "ModelError", "ToolListError", "InvalidCallError",
    "load", "load_tools", "read_tools_file", "demo_dir",
    "NO_CALL_NAME", "NO_CALL_TOOL", "__version__",
]
