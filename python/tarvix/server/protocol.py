# The OpenAI chat-completions protocol as the server speaks it: reading a
# request body into the few things the engine needs, and shaping the engine's
# answer as a completion, a stream of chunks, an embedding list or an error
# object. No I/O and no engine here: plain dictionaries in, dictionaries out.
import base64
import json
import secrets
import struct
import time
import uuid

# The plain assistant message sent when the request allows no call
# (tool_choice "none") or no listed tool fits it (tool_choice "auto").
NO_TOOL_TEXT = "None of the given tools fits this request."


class ApiError(Exception):
    """An error answered as an OpenAI error object with an HTTP status."""

    def __init__(self, status, message, type="invalid_request_error", param=None,
                 code=None, headers=None):
        super().__init__(message)
        self.status, self.message, self.type = status, message, type
        self.param, self.code, self.headers = param, code, headers or {}

    def body(self):
        return {"error": {"message": self.message, "type": self.type,
                          "param": self.param, "code": self.code}}


def bad_request(message, param=None, code=None):
    return ApiError(400, message, param=param, code=code)


def server_error(status, message, code, retry_after=None):
    headers = {"Retry-After": str(retry_after)} if retry_after is not None else None
    return ApiError(status, message, type="server_error", code=code, headers=headers)


def parse_json(body: bytes):
    try:
        value = json.loads(body)
    except UnicodeDecodeError:
        raise bad_request("the request body is not UTF-8 text", code="invalid_json") from None
    except ValueError as e:
        raise bad_request("the request body is not valid JSON: %s" % e, code="invalid_json") from None
    if not isinstance(value, dict):
        raise bad_request("the request body must be a JSON object", code="invalid_json")
    return value


def _field(body, name, types, what, required=True, default=None):
    if name not in body or body[name] is None:
        if required:
            raise bad_request("missing required field '%s'" % name, param=name,
                              code="missing_field")
        return default
    value = body[name]
    # bool is an int in Python; a JSON true is never a count.
    if not isinstance(value, types) or (isinstance(value, bool) and bool not in
                                        (types if isinstance(types, tuple) else (types,))):
        raise bad_request("'%s' must be %s" % (name, what), param=name, code="invalid_type")
    return value


def check_model(body, served):
    """The model named in the request must be the one this server runs."""
    name = _field(body, "model", str, "a string")
    if name != served:
        raise ApiError(404, "the model '%s' does not exist; this server runs '%s'" % (name, served),
                       param="model", code="model_not_found")
    return name


# ---------------------------------------------------------------- chat

class ChatRequest:
    """What a chat-completions body asks for, in the engine's terms.

    query: the request text (the last user message); tools: the caller's
    tools in their own format; allow_none: whether "no tool fits" is an
    answer; run: False when no call is to be made at all (tool_choice
    "none", or the conversation already ends with tool results);
    reply_text: the plain message given when run is False."""

    def __init__(self, model, query, tools, allow_none, run, reply_text, stream,
                 include_usage, shortlist):
        self.model, self.query, self.tools = model, query, tools
        self.allow_none, self.run, self.reply_text = allow_none, run, reply_text
        self.stream, self.include_usage, self.shortlist = stream, include_usage, shortlist


def _text_of(content, where):
    """A message's text: a string, or the text parts of a list of parts."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for part in content:
            if isinstance(part, dict) and part.get("type") == "text" and isinstance(part.get("text"), str):
                parts.append(part["text"])
            else:
                raise bad_request("%s: only text content parts are supported" % where,
                                  param="messages", code="unsupported_content")
        return "\n".join(parts)
    if content is None:
        return ""
    raise bad_request("%s: 'content' must be a string or a list of text parts" % where,
                      param="messages", code="invalid_type")


def tool_name(tool):
    """The function name of an OpenAI tool entry, or of a bare function."""
    if isinstance(tool, dict):
        inner = tool.get("function") if isinstance(tool.get("function"), dict) else tool
        name = inner.get("name")
        if isinstance(name, str):
            return name
    return None


def parse_chat(body, served_model):
    model = check_model(body, served_model)
    messages = _field(body, "messages", list, "a list of messages")
    if not messages:
        raise bad_request("'messages' must not be empty", param="messages", code="missing_field")
    for n, m in enumerate(messages):
        if not isinstance(m, dict) or not isinstance(m.get("role"), str):
            raise bad_request("messages[%d] must be an object with a 'role'" % n,
                              param="messages", code="invalid_type")
    user_at = [n for n, m in enumerate(messages) if m["role"] == "user"]
    if not user_at:
        raise bad_request("the conversation has no user message", param="messages",
                          code="missing_field")
    last = user_at[-1]
    query = _text_of(messages[last].get("content"), "messages[%d]" % last)

    tools = _field(body, "tools", list, "a list of tools", required=False, default=[])
    stream = _field(body, "stream", bool, "true or false", required=False, default=False)
    options = _field(body, "stream_options", dict, "an object", required=False, default={})
    include_usage = bool(options.get("include_usage", False))
    shortlist = _field(body, "shortlist", int, "a whole number", required=False)
    if shortlist is not None and shortlist < 0:
        raise bad_request("'shortlist' must be at least 0", param="shortlist", code="invalid_value")
    # Absent: the engine's "auto" (retrieval chooses the tool when the model
    # can rank); 0: every tool goes to the model.
    shortlist = "auto" if shortlist is None else shortlist or None

    choice = body.get("tool_choice")
    if choice is None:
        choice = "auto"  # with no tools as well: this server answers only with calls
    run, allow_none = True, True
    if choice == "none":
        run = False
    elif choice == "auto":
        pass
    elif choice == "required":
        allow_none = False
    elif isinstance(choice, dict) and tool_name(choice) is not None:
        wanted = tool_name(choice)
        tools = [t for t in tools if tool_name(t) == wanted]
        if not tools:
            raise bad_request("tool_choice names the function '%s', which is not in 'tools'" % wanted,
                              param="tool_choice", code="invalid_value")
        allow_none = False
    else:
        raise bad_request("'tool_choice' must be \"auto\", \"required\", \"none\" or "
                          "{\"type\": \"function\", \"function\": {\"name\": ...}}",
                          param="tool_choice", code="invalid_value")
    if run and not tools:
        raise bad_request("'tools' must list at least one tool for tool_choice %s"
                          % json.dumps(choice), param="tools", code="missing_field")

    # An agent loop sends the tool's result back for a final answer. This
    # server only makes calls, so it hands the results back as the answer
    # rather than calling a tool again for the same request.
    results = [_text_of(m.get("content"), "messages[%d]" % n)
               for n, m in enumerate(messages[last + 1:], last + 1) if m["role"] == "tool"]
    reply = NO_TOOL_TEXT
    if results:
        run, reply = False, "\n".join(results)
    return ChatRequest(model, query, tools, allow_none, run, reply, stream, include_usage, shortlist)


def new_completion_id():
    return "chatcmpl-" + uuid.uuid4().hex


def new_call_id():
    return "call_" + secrets.token_hex(12)


def usage(prompt_tokens, completion_tokens):
    return {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens}


def completion(cid, model, call, call_id, prompt_tokens, completion_tokens, reply_text=NO_TOOL_TEXT):
    """A chat.completion object. call: {"name", "arguments" (a JSON string),
    "complete"} or None for a plain assistant message."""
    if call is None:
        message = {"role": "assistant", "content": reply_text}
        finish = "stop"
    else:
        message = {"role": "assistant", "content": None, "tool_calls": [{
            "id": call_id, "type": "function",
            "function": {"name": call["name"], "arguments": call["arguments"]}}]}
        finish = "tool_calls" if call["complete"] else "length"
    return {"id": cid, "object": "chat.completion", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish}],
            "usage": usage(prompt_tokens, completion_tokens)}


def chunk(cid, model, created, delta, finish_reason=None):
    return {"id": cid, "object": "chat.completion.chunk", "created": created, "model": model,
            "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}]}


def usage_chunk(cid, model, created, prompt_tokens, completion_tokens):
    return {"id": cid, "object": "chat.completion.chunk", "created": created, "model": model,
            "choices": [], "usage": usage(prompt_tokens, completion_tokens)}


def sse(obj):
    return "data: %s\n\n" % json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


SSE_DONE = "data: [DONE]\n\n"


# ---------------------------------------------------------------- embeddings, retrieval

def parse_embeddings(body, served_model):
    model = check_model(body, served_model)
    value = _field(body, "input", (str, list), "a string or a list of strings")
    texts = [value] if isinstance(value, str) else value
    if not texts or not all(isinstance(t, str) for t in texts):
        raise bad_request("'input' must be a string or a non-empty list of strings "
                          "(token arrays are not accepted)", param="input", code="invalid_type")
    fmt = _field(body, "encoding_format", str, "\"float\" or \"base64\"", required=False,
                 default="float")
    if fmt not in ("float", "base64"):
        raise bad_request("'encoding_format' must be \"float\" or \"base64\"",
                          param="encoding_format", code="invalid_value")
    if body.get("dimensions") is not None:
        raise bad_request("'dimensions' cannot be chosen for this model", param="dimensions",
                          code="unsupported")
    return model, texts, fmt


def embedding_list(model, vectors, fmt, prompt_tokens):
    def encode(v):
        if fmt == "base64":  # little-endian float32, as the openai client decodes it
            return base64.b64encode(struct.pack("<%df" % len(v), *v)).decode("ascii")
        return v
    return {"object": "list", "model": model,
            "data": [{"object": "embedding", "index": n, "embedding": encode(v)}
                     for n, v in enumerate(vectors)],
            "usage": {"prompt_tokens": prompt_tokens, "total_tokens": prompt_tokens}}


def parse_retrieve(body, served_model):
    model = check_model(body, served_model) if "model" in body else served_model
    query = _field(body, "query", str, "a string")
    tools = _field(body, "tools", list, "a list of tools")
    k = _field(body, "k", int, "a whole number", required=False, default=5)
    if k < 1:
        raise bad_request("'k' must be at least 1", param="k", code="invalid_value")
    return model, query, tools, k


def ranking(model, ranked):
    """ranked: {"index", "name", "score"} rows, best first."""
    return {"object": "list", "model": model, "data": ranked}


def model_list(model, created):
    return {"object": "list", "data": [model_card(model, created)]}


def model_card(model, created):
    return {"id": model, "object": "model", "created": created, "owned_by": "tarvix"}
