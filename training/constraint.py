"""The engine's decoding constraint (tool-name and argument-key tries driven by a byte-level
JSON follower, tarvix._native.Constraint), used to decode with the reference model exactly as
the engine does and to check that every training target is reachable under the constraint.
"""
import torch

from tarvix import _native

BLOCKED = -1.0e9


class Constraint:
    """The constraint of one request: tok is a vocab.Tokenizer, tools_json the tool list as
    the engine receives it."""

    def __init__(self, tok, tools_json):
        self.native = _native.Constraint(tok.native, tools_json)

    def advance_token(self, tid):
        self.native.advance_token(tid)

    def allowed(self):
        """The ids allowed next, or None when nothing is constrained this step."""
        return self.native.allowed()

    def bias(self, vocab_size):
        ok = self.native.allowed()
        if ok is None:
            return None
        b = torch.full((vocab_size,), BLOCKED)
        b[[t for t in ok if t < vocab_size]] = 0.0
        return b


def reachable(target_ids, tools_json, tok):
    """True when every id of the target is allowed at its step under the constraint."""
    c = _native.Constraint(tok.native, tools_json)
    for t in target_ids:
        ok = c.allowed()
        if ok is not None and t not in ok:
            return False
        c.advance_token(t)
    return True
