# A tool call as OpenAI stream deltas while it is generated. tarvix.Engine
# streams the call's text as the finished call shows it ({"name":"...",
# "arguments":{...}}, names in the caller's spelling, characters whole);
# this cuts it into a first delta carrying the call's id and name, then
# fragments of the arguments text, so that the fragments joined give the
# finished call's arguments string.
import json

from ..result import decode_byte_tokens
from .protocol import NO_TOOL_TEXT

_NAME_KEY = '"name":"'
_ARGS_KEY = '"arguments":'


def arguments_text(call):
    """The arguments of a finished call as the JSON string the client gets:
    the text the model wrote, when it reads back as the call's values (so a
    stream of it agrees with the end result), else those values as compact
    JSON; for a call cut at the length limit, as far as it got."""
    raw = decode_byte_tokens(call.raw)
    at = raw.find(_ARGS_KEY)
    if at >= 0 and raw.endswith("}"):
        text = raw[at + len(_ARGS_KEY):-1]
        try:
            if json.loads(text) == call.arguments:
                return text
        except ValueError:
            pass
    if not call.complete and at >= 0:
        return raw[at + len(_ARGS_KEY):]
    return json.dumps(call.arguments, ensure_ascii=False, separators=(",", ":"))


class CallStreamer:
    """feed(text) and finish(call) return the deltas to send, in order.

    tool_names: the caller's tool names. The name delta goes out as soon as
    the streamed name is one of them; any other name (a call of the reserved
    "no tool fits" choice, say) waits for the finished call."""

    def __init__(self, call_id, tool_names, reply_text=NO_TOOL_TEXT):
        self.call_id, self.names, self.reply_text = call_id, set(tool_names), reply_text
        self.text = ""
        self.named = False   # the delta with id and name has gone out
        self.sent = ""       # arguments text sent so far
        self.args_at = -1    # where the arguments start in self.text

    def _head(self, name, arguments=""):
        return {"tool_calls": [{"index": 0, "id": self.call_id, "type": "function",
                                "function": {"name": name, "arguments": arguments}}]}

    def _more(self, fragment):
        return {"tool_calls": [{"index": 0, "function": {"arguments": fragment}}]}

    def feed(self, text):
        self.text += text
        out = []
        if self.args_at < 0:
            at = self.text.find(_ARGS_KEY)
            if at < 0:
                return out
            self.args_at = at + len(_ARGS_KEY)
            start = self.text.find(_NAME_KEY)
            if start >= 0:
                name = self.text[start + len(_NAME_KEY):at].rstrip(",").rstrip('"')
                if name in self.names:
                    self.named = True
                    out.append(self._head(name))
        if self.named:
            ready = self.text[self.args_at:-1]  # the last character may be the call's own brace
            if len(ready) > len(self.sent) and ready.startswith(self.sent):
                out.append(self._more(ready[len(self.sent):]))
                self.sent = ready
        return out

    def finish(self, call):
        """call: the finished ToolCall, or None when no tool fits."""
        if call is None:
            return [{"content": self.reply_text}]
        text = arguments_text(call)
        if not self.named:
            return [self._head(call.name, text)]
        # What went out is the start of `text` unless the finished call reads
        # differently from its stream; the rest follows either way.
        rest = text[len(self.sent):] if text.startswith(self.sent) else ""
        return [self._more(rest)] if rest else []
