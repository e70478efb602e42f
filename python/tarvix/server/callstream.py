# A tool call as OpenAI stream deltas while it is generated: the pieces of
# the engine's text {"name":"...","arguments":{...}} are cut into a first
# delta carrying the call's id and name and then fragments of the arguments
# text, so that the fragments joined give the completed call's arguments.
import json
import re

from .protocol import NO_TOOL_TEXT

_NAME_KEY = '"name":"'
_ARGS_KEY = '"arguments":'
# A run of byte tokens ("<0xC3><0xA9>") at the end of the text, the last one
# possibly still incomplete: it may be part of a character not yet finished.
_TRAILING_BYTES = re.compile(r"(?:<0x[0-9A-Fa-f]{2}>)*(?:<(?:0(?:x[0-9A-Fa-f]{0,2})?)?)?$")


def arguments_text(call, decode):
    """The arguments of a finished call as the JSON string the client gets:
    the text the model wrote when it reads back as the same values (so a
    stream of it agrees with the end result), else those values as compact
    JSON."""
    raw = call.raw
    at = raw.find(_ARGS_KEY)
    if at >= 0 and raw.endswith("}"):
        text = decode(raw[at + len(_ARGS_KEY):-1])
        try:
            if json.loads(text) == call.arguments:
                return text
        except ValueError:
            pass
    if not call.complete and at >= 0:
        return decode(raw[at + len(_ARGS_KEY):])  # cut at the length limit: as far as it got
    return json.dumps(call.arguments, ensure_ascii=False, separators=(",", ":"))


class CallStreamer:
    """feed(piece) and finish(call) return the deltas to send, in order.

    tool_names: the caller's tool names. The name delta goes out as soon as
    the generated name is one of them; a name the engine writes in another
    spelling waits for the finished call, which carries the caller's.
    decode: turns the engine's byte tokens into the text they spell."""

    def __init__(self, call_id, tool_names, decode, reply_text=NO_TOOL_TEXT):
        self.call_id, self.names, self.reply_text = call_id, set(tool_names), reply_text
        self.decode = decode
        self.text = ""
        self.named = False   # the delta with id and name has gone out
        self.sent = ""       # arguments text sent so far
        self.args_at = -1    # where the arguments start in self.text

    def _head(self, name, arguments=""):
        return {"tool_calls": [{"index": 0, "id": self.call_id, "type": "function",
                                "function": {"name": name, "arguments": arguments}}]}

    def _more(self, fragment):
        return {"tool_calls": [{"index": 0, "function": {"arguments": fragment}}]}

    def feed(self, piece):
        self.text += piece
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
            # Hold back the last character (the call's own closing brace)
            # and byte tokens whose character may not be finished.
            ready = self.text[self.args_at:-1]
            ready = self.decode(ready[:_TRAILING_BYTES.search(ready).start()])
            if len(ready) > len(self.sent) and ready.startswith(self.sent):
                out.append(self._more(ready[len(self.sent):]))
                self.sent = ready
        return out

    def finish(self, call):
        """call: the finished ToolCall, or None when no tool fits."""
        if call is None:
            return [{"content": self.reply_text}]
        text = arguments_text(call, self.decode)
        if not self.named:
            return [self._head(call.name, text)]
        # The text sent so far is what the model wrote, and so the start of
        # `text` unless the finished call reads differently (a byte token
        # the stream could not decode): the rest is sent either way.
        rest = text[len(self.sent):] if text.startswith(self.sent) else ""
        return [self._more(rest)] if rest else []
