"""Python port of the engine's decoding constraint (tool-name and argument-key tries driven
by a byte-level JSON follower), used to decode with the reference model exactly as the
engine does and to check that every training target is reachable under the constraint.
"""
import json

import torch

NAME_KEY = b'"name":"'
ARGS_KEY = b'"arguments":{'
BLOCKED = -1.0e9


class Trie:
    def __init__(self, words=()):
        self.children, self.terminal = [{}], [False]
        for w in words:
            self.insert(w.encode("utf-8"))

    def insert(self, word):
        node = 0
        for b in word:
            nxt = self.children[node].get(b)
            if nxt is None:
                nxt = len(self.children)
                self.children[node][b] = nxt
                self.children.append({})
                self.terminal.append(False)
            node = nxt
        self.terminal[node] = True

    def walk(self, data, node=0):
        for b in data:
            node = self.children[node].get(b)
            if node is None:
                return None
        return node


def parse_tool_params(tools_json):
    """(snake_name, params) per tool, for the well-formed schemas this project generates."""
    from data import to_snake_case
    out = []
    for t in json.loads(tools_json):
        props = t.get("parameters", {}).get("properties", {})
        out.append((to_snake_case(t["name"]), list(props.keys())))
    return out


class Constraint:
    def __init__(self, tools, pieces):
        """tools: [(snake_name, [param, ...])]; pieces: token_piece text of every id."""
        self.name_trie = Trie(name for name, _ in tools)
        self.param_tries = {name: Trie(params) for name, params in tools}
        self.pieces = [p.encode("utf-8") for p in pieces]
        self.tool_name, self.buf, self.window = "", b"", b""
        self.args_depth = self.depth = 0
        self.in_args = self.in_string = self.escape = False
        self.capture = None  # None, "name" or "key"

    def advance(self, b):
        if self.capture is not None:
            if b == 0x22:
                if self.capture == "name":
                    self.tool_name = self.buf.decode("utf-8", "replace")
                self.buf, self.capture = b"", None
            else:
                self.buf += bytes([b])
            return
        self.window = (self.window + bytes([b]))[-13:]
        if not self.in_string:
            if b == 0x5D:
                self.depth = max(0, self.depth - 1)
                return
            if b == 0x7D:
                self.depth = max(0, self.depth - 1)
                if self.in_args and self.depth < self.args_depth:
                    self.in_args = False
                return
            if b in (0x7B, 0x5B):
                self.depth += 1
            if not self.in_args and self.window.endswith(NAME_KEY):
                self.capture, self.buf = "name", b""
            elif self.window.endswith(ARGS_KEY):
                self.in_args, self.args_depth = True, self.depth
            elif self.in_args and self.depth == self.args_depth and self.window[-2:] in (b'{"', b',"'):
                self.capture, self.buf = "key", b""
            elif b == 0x22 and len(self.window) >= 2 and self.window[-2] == 0x3A:
                self.in_string = True
            return
        if self.escape:
            self.escape = False
        elif b == 0x22:
            self.in_string = False
        elif b == 0x5C:
            self.escape = True

    def advance_token(self, tid):
        if tid < len(self.pieces):
            for b in self.pieces[tid]:
                self.advance(b)

    def allowed(self):
        """The set of allowed ids, or None when nothing is constrained this step."""
        if self.capture is None:
            return None
        trie = self.name_trie if self.capture == "name" else self.param_tries.get(self.tool_name)
        if trie is None or (self.capture == "key" and not self.param_tries):
            return None
        start = trie.walk(self.buf)
        if start is None:
            return None
        ok = []
        for t, piece in enumerate(self.pieces):
            node, good = start, True
            for b in piece:
                if b == 0x22:
                    good = trie.terminal[node]
                    break
                node = trie.children[node].get(b)
                if node is None:
                    good = False
                    break
            if good:
                ok.append(t)
        return ok or None

    def bias(self, vocab_size):
        ok = self.allowed()
        if ok is None:
            return None
        b = torch.full((vocab_size,), BLOCKED)
        b[[t for t in ok if t < vocab_size]] = 0.0
        return b


def reachable(target_ids, tools, pieces):
    """True when every id of the target is allowed at its step under the constraint."""
    c = Constraint(tools, pieces)
    for t in target_ids:
        ok = c.allowed()
        if ok is not None and t not in ok:
            return False
        c.advance_token(t)
    return True
