"""tarvix.Engine: the application-facing engine.

It reads tool lists in every common format, returns structured and checked
:class:`~tarvix.ToolCall` results, can answer "no tool fits", streams text in
the caller's spelling, stops at once on Ctrl-C or when a stream is left, and
runs batches over several processes. It is a thin layer over the private
native module ``tarvix._native``; the exact low-level interface stays
``tarvix_rs.TarvixEngine``.
"""
from __future__ import annotations

import errno
import os
import queue
import re
import threading
from types import MappingProxyType
from typing import (Any, Callable, Generator, Iterable, List, Mapping, NamedTuple, Optional,
                    Sequence, Tuple, Union)

from . import _native
from .models import CATALOGUE_FILE, VOCAB_FILE, WEIGHTS_FILE, demo_dir
from .nocall import NO_CALL_NAME, NO_CALL_TOOL
from .result import InvalidCallError, ToolCall, decode_byte_tokens, read_call
from .tools import ToolList, ToolListError, ToolsLike, load_tools, read_tools_file

ModelError = _native.ModelError
PathLike = Union[str, "os.PathLike[str]"]
Request = Union[str, Tuple[str, ToolsLike], Mapping[str, Any]]

# Below this best retrieval score (cosine of the request against the tools'
# descriptions) allow_none answers None without running the model. On the
# demo model a floor of 0 keeps 97% of served requests; higher floors lose
# served requests faster than they find unserved ones (bench/no_call.py).
NONE_THRESHOLD = 0.0

# The default shortlist. On a model that can rank tools, the best-ranked tool
# alone goes to the model, which writes its arguments: the contrastive head
# names the right tool about twice as often as the decoder choosing among the
# whole list (hand-written requests over unseen tools, bench/guide_effect.py).
# A model without a contrastive head is shown every tool.
AUTO = "auto"
Shortlist = Union[int, str, None]


class Ranked(NamedTuple):
    """One row of a retrieval ranking."""

    name: str     # the tool's name as the caller spells it
    score: float  # cosine similarity of the request and the tool's description
    position: int  # index in the caller's tool list


class _Source(NamedTuple):
    """What a worker process needs to build the same engine."""

    weights: Union[str, bytes]
    vocab: str  # a path, or the vocabulary text when weights are bytes
    from_bytes: bool


class Engine:
    """A loaded model, ready for requests.

    Build one with :meth:`load` (the shipped demo model by default) or
    :meth:`from_bytes`, then call :meth:`call`, :meth:`stream`,
    :meth:`call_batch`, :meth:`retrieve` or :meth:`embed`. An engine is
    immutable and holds no state between requests.
    """

    none_threshold: float = NONE_THRESHOLD

    def __init__(self, native: _native.Engine, source: _Source,
                 catalogue: Optional[str] = None) -> None:
        self._native = native
        self._source = source
        self._catalogue_path = catalogue
        self._config = MappingProxyType(native.config())

    # ------------------------------------------------------------ loading

    @classmethod
    def load(cls, model_dir: Optional[PathLike] = None, *, weights: Optional[PathLike] = None,
             vocab: Optional[PathLike] = None, threads: int = 1) -> "Engine":
        """Loads a model: a directory holding ``weights.safetensors`` and
        ``vocab.txt``, or explicit ``weights=`` and ``vocab=`` files, or the
        shipped demo model when nothing is given. ``threads``: see
        :attr:`threads`.

        Raises FileNotFoundError, IsADirectoryError, PermissionError (with
        ``filename`` set to the file at fault) and :class:`ModelError` for a
        weights file the engine refuses or a vocabulary that does not belong
        to the weights."""
        _check_threads(threads)
        if (weights is None) != (vocab is None):
            raise TypeError("Engine.load() needs weights= and vocab= together")
        if weights is not None and model_dir is not None:
            raise TypeError("Engine.load() takes a model directory or weights= and vocab=, "
                            "not both")
        catalogue = None
        if weights is None:
            if model_dir is None:
                found = demo_dir()
                if found is None:
                    raise FileNotFoundError(errno.ENOENT, "the demo model is not installed; "
                                            "pass a model directory", "tarvix/demo")
                model_dir = found
            directory = os.fspath(model_dir)
            if not os.path.exists(directory):
                raise FileNotFoundError(errno.ENOENT, "model directory not found", directory)
            if not os.path.isdir(directory):
                raise NotADirectoryError(errno.ENOTDIR, "not a model directory", directory)
            weights = os.path.join(directory, WEIGHTS_FILE)
            vocab = os.path.join(directory, VOCAB_FILE)
            path = os.path.join(directory, CATALOGUE_FILE)
            catalogue = path if os.path.isfile(path) else None
        assert vocab is not None
        native = _native.Engine.load(weights, vocab)
        native.set_threads(threads)
        return cls(native, _Source(os.fspath(weights), os.fspath(vocab), False), catalogue)

    @classmethod
    def from_bytes(cls, weights: Union[bytes, bytearray, memoryview], vocab_text: str, *,
                   threads: int = 1) -> "Engine":
        """Builds an engine from the weights file's bytes and the vocabulary's
        text (not file names: use :meth:`load` for files). ``threads``: see
        :attr:`threads`."""
        _check_threads(threads)
        if isinstance(weights, (str, os.PathLike)):
            raise TypeError("Engine.from_bytes() takes the weights' bytes, not a path; "
                            "use Engine.load(weights=..., vocab=...)")
        if not isinstance(vocab_text, str):
            raise TypeError("vocab_text must be the vocabulary as text, not %s"
                            % type(vocab_text).__name__)
        data = bytes(weights)
        native = _native.Engine.from_bytes(data, vocab_text)
        native.set_threads(threads)
        return cls(native, _Source(data, vocab_text, True))

    # ------------------------------------------------------------ facts

    @property
    def config(self) -> Mapping[str, Any]:
        """The model configuration (read-only)."""
        return self._config

    @property
    def threads(self) -> int:
        """How many threads one request may use, 1 (the default) to 64. The
        encoder and the ranking split their rows and attention heads over
        them, and decoding steps their large products and logits. Results are
        the same bits for every count. :meth:`call_batch` workers use one
        each."""
        return self._native.threads()

    @threads.setter
    def threads(self, threads: int) -> None:
        _check_threads(threads)
        self._native.set_threads(threads)

    @property
    def catalogue(self) -> Optional[ToolList]:
        """The model directory's tool catalogue (tools.json), if it has one."""
        return read_tools_file(self._catalogue_path) if self._catalogue_path else None

    @property
    def has_retrieval(self) -> bool:
        """Whether the weights carry the contrastive head behind retrieve() and embed()."""
        return bool(self._config["contrastive_dim"])

    def __repr__(self) -> str:
        c = self._config
        where = ("weights=%r, vocab=%r" % (self._source.weights, self._source.vocab)
                 if not self._source.from_bytes else "from_bytes")
        return ("tarvix.Engine(%s, d_model=%s, layers=%s+%s, vocab_size=%s, contrastive_dim=%s)"
                % (where, c["d_model"], c["num_encoder_layers"], c["num_decoder_layers"],
                   c["vocab_size"], c["contrastive_dim"]))

    # ------------------------------------------------------------ retrieval

    def embed(self, text: str) -> List[float]:
        """The L2-normalised contrastive embedding of `text` (zeros for a text
        without tokens). ModelError without a contrastive head."""
        _check_text("text", text, allow_empty=True)
        vector = self._native.encode_contrastive(text)
        if vector is None:
            raise ModelError("the model has no contrastive head, so it cannot embed text")
        return vector

    def retrieve(self, query: str, tools: Union[ToolsLike, ToolList], k: int = 5) -> List[Ranked]:
        """The `k` tools whose descriptions (or names, for tools without one)
        are most similar to `query`, best first."""
        _check_text("query", query)
        tool_list = load_tools(tools)
        return self._rank(query, tool_list, k)

    def _rank(self, query: str, tools: ToolList, k: int) -> List[Ranked]:
        if not self.has_retrieval:
            raise ModelError("the model has no contrastive head, so it cannot rank tools")
        if not isinstance(k, int) or isinstance(k, bool) or k < 0:
            raise ValueError("k must be a whole number >= 0, got %r" % (k,))
        ranked = self._native.rank_tools(query, [t.ranking_text for t in tools], k)
        return [Ranked(tools[i].name, score, i) for i, score in ranked]

    # ------------------------------------------------------------ calls

    def _prepare(self, query: str, tools: Union[ToolsLike, ToolList], shortlist: Shortlist,
                 allow_none: bool) -> Tuple[ToolList, bool]:
        """(tools passed to the model, whether retrieval already rules every
        tool out)."""
        _check_text("query", query)
        tool_list = load_tools(tools)
        if allow_none and tool_list.get(NO_CALL_NAME) is not None:
            raise ToolListError("a tool is named %r, the name allow_none reserves" % NO_CALL_NAME)
        _check_shortlist(shortlist)
        if shortlist == AUTO:
            shortlist = 1 if self.has_retrieval and len(tool_list) > 1 else None
        nothing_fits = False
        if shortlist is not None or (allow_none and self.has_retrieval):
            k = len(tool_list) if shortlist is None else shortlist
            ranked = self._rank(query, tool_list, max(k, 1))
            nothing_fits = allow_none and ranked[0].score < self.none_threshold
            if shortlist is not None:
                tool_list = tool_list.subset([r.position for r in ranked[:shortlist]])
        if allow_none:
            tool_list = tool_list.plus(load_tools([NO_CALL_TOOL])[0])
        return tool_list, nothing_fits

    def _generate(self, query: str, tools: ToolList, guided: bool, copy_strings: bool,
                  callback: Optional[Callable[[int, str], object]]) -> ToolCall:
        text, ids, complete, prompt = self._native.generate(query, tools.json, guided, callback,
                                                            copy_strings=guided and copy_strings)
        return read_call(text, tools, complete, token_ids=tuple(ids), prompt_tokens=prompt)

    @staticmethod
    def _finish(call: ToolCall, allow_none: bool, check: bool) -> Optional[ToolCall]:
        if allow_none and call.name == NO_CALL_NAME:
            return None
        if check and call.problems:
            raise InvalidCallError(call)
        return call

    def call(self, query: str, tools: Union[ToolsLike, ToolList], *, guided: bool = True,
             copy_strings: bool = True, shortlist: Shortlist = AUTO, allow_none: bool = False,
             check: bool = True) -> Optional[ToolCall]:
        """The tool call for `query`, choosing among `tools` (any accepted
        format, see :mod:`tarvix.tools`).

        guided: constrain generation to the tools' schemas (the default);
        False runs exactly tarvix_rs's ``run`` and checks the result.
        copy_strings: when guided, every string value is copied from the
        request (whole words, either case); enums, numbers and booleans stay
        as the schema says. False lets the model write any text.
        shortlist: pass only the N tools retrieval ranks best to the model;
        None passes every tool and the model chooses; "auto" (the default)
        is 1 on a model with a contrastive head (retrieval chooses the tool,
        the model writes its arguments) and None on one without.
        allow_none: return None when no tool serves the request.
        check: raise InvalidCallError for an invalid or incomplete call
        (otherwise the ToolCall carries its ``problems``).

        Raises ValueError for an empty query, ToolListError for an unusable
        tool list, KeyboardInterrupt (at once) on Ctrl-C."""
        tool_list, nothing_fits = self._prepare(query, tools, shortlist, allow_none)
        if nothing_fits:
            return None
        return self._finish(self._generate(query, tool_list, guided, copy_strings, None), allow_none, check)

    def stream(self, query: str, tools: Union[ToolsLike, ToolList], *, guided: bool = True,
               copy_strings: bool = True, shortlist: Shortlist = AUTO, allow_none: bool = False,
               check: bool = True) -> Generator[Union[str, ToolCall, None], None, None]:
        """Like :meth:`call`, as it is generated: yields pieces of text (tool
        names in the caller's spelling, UTF-8 text whole), then the
        ToolCall (or None). Leaving the loop early, or Ctrl-C, stops the
        generation at once. Bad input raises here, before iteration."""
        tool_list, nothing_fits = self._prepare(query, tools, shortlist, allow_none)
        if nothing_fits:
            return _only(None)
        return self._stream(query, tool_list, guided, copy_strings, allow_none, check)

    def _stream(self, query: str, tool_list: ToolList, guided: bool, copy_strings: bool, allow_none: bool,
                check: bool) -> Generator[Union[str, ToolCall, None], None, None]:
        pieces: "queue.Queue[Tuple[int, Any]]" = queue.Queue()
        stop = threading.Event()

        def on_token(token_id: int, piece: str) -> None:
            if stop.is_set():
                raise _Stopped()
            pieces.put((0, piece))

        def work() -> None:
            try:
                pieces.put((1, self._generate(query, tool_list, guided, copy_strings, on_token)))
            except BaseException as e:  # handed to the consumer
                pieces.put((2, e))

        worker = threading.Thread(target=work, name="tarvix-stream", daemon=True)
        text = _StreamText(tool_list)
        worker.start()
        try:
            while True:
                kind, item = pieces.get()
                if kind == 0:
                    shown = text.feed(item)
                    if shown:
                        yield shown
                elif kind == 1:
                    rest = text.finish()
                    if rest:
                        yield rest
                    yield self._finish(item, allow_none, check)
                    return
                else:
                    raise item
        finally:
            stop.set()
            worker.join()

    def call_batch(self, requests: Iterable[Request],
                   tools: Optional[Union[ToolsLike, ToolList]] = None, *,
                   processes: Optional[int] = None, progress: bool = True, guided: bool = True,
                   copy_strings: bool = True, shortlist: Shortlist = AUTO,
                   allow_none: bool = False) -> List[Optional[ToolCall]]:
        """Calls for many requests over several processes (one engine each),
        results in input order and identical to :meth:`call`'s.

        requests: queries (with `tools` for all of them), ``(query, tools)``
        pairs, or mappings with "query" and "tools". Invalid calls are not
        raised: their ToolCall carries ``problems``. processes: worker count
        (default: all cores; 1 runs here). progress: a progress bar on
        standard error. Ctrl-C stops every worker and raises
        KeyboardInterrupt."""
        from .batch import run_batch
        _check_shortlist(shortlist)
        shared = load_tools(tools) if tools is not None else None
        items: List[Tuple[str, Optional[ToolList]]] = []
        for n, request in enumerate(requests):
            query, own = _split_request(n, request)
            if own is None and shared is None:
                raise ValueError("request %d has no tools and no shared tools were given" % (n + 1))
            try:
                _check_text("query", query)
                items.append((query, load_tools(own) if own is not None else None))
            except (TypeError, ValueError) as e:
                raise type(e)("request %d: %s" % (n + 1, e)) from None
        options = {"guided": guided, "copy_strings": copy_strings, "shortlist": shortlist,
                   "allow_none": allow_none, "check": False}
        return run_batch(self, self._source, items, shared, options, processes, progress)


def _only(item: None) -> Generator[None, None, None]:
    yield item


class _Stopped(Exception):
    """Raised from the stream's token callback once the consumer has gone."""


def _check_text(name: str, value: Any, allow_empty: bool = False) -> None:
    if not isinstance(value, str):
        raise TypeError("%s must be text, not %s" % (name, type(value).__name__))
    if not allow_empty and not value.strip():
        raise ValueError("the %s is empty" % name)
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("the %s is not valid Unicode text (it holds a lone surrogate)"
                         % name) from None


def _check_shortlist(shortlist: Shortlist) -> None:
    if shortlist is not None and shortlist != AUTO and (
            not isinstance(shortlist, int) or isinstance(shortlist, bool) or shortlist < 1):
        raise ValueError("shortlist must be a whole number >= 1, None or %r, got %r" % (AUTO, shortlist))


def _split_request(n: int, request: Request) -> Tuple[str, Optional[ToolsLike]]:
    if isinstance(request, str):
        return request, None
    if isinstance(request, Mapping):
        if "query" not in request:
            raise ValueError("request %d has no \"query\"" % (n + 1))
        return request["query"], request.get("tools")
    if isinstance(request, (tuple, list)) and len(request) == 2:
        return request[0], request[1]
    raise TypeError("request %d must be a query, a (query, tools) pair or a mapping, not %s"
                    % (n + 1, type(request).__name__))


_BYTE_TAIL = re.compile(r"(?:<0x[0-9A-Fa-f]{2}>)*(?:<(?:0(?:x[0-9A-Fa-f]{0,2})?)?)?\Z")


class _StreamText:
    """Turns the stream of vocabulary pieces into text as the final call
    shows it: leading space dropped, byte tokens as UTF-8 text, and the
    tool's name in the caller's spelling. Text that may still change (a name
    not yet closed, a run of byte tokens) is held back."""

    _NAME_KEY = '"name":"'

    def __init__(self, tools: ToolList) -> None:
        self._tools = tools
        self._raw = ""
        self._shown = 0

    def _render(self, final: bool) -> str:
        text = self._raw.lstrip()
        cut = len(text)
        start = text.find(self._NAME_KEY)
        if start >= 0:
            begin = start + len(self._NAME_KEY)
            end = text.find('"', begin)
            if end < 0:
                if not final:
                    cut = begin
            else:
                tool = self._tools.lookup(decode_byte_tokens(text[begin:end]))
                if tool is not None:
                    text = text[:begin] + tool.name + text[end:]
                    cut += len(tool.name) - (end - begin)
        if not final:
            # A trailing run of byte tokens (or the start of one) can still grow.
            cut = _BYTE_TAIL.search(text, 0, cut).start()  # type: ignore[union-attr]
        return decode_byte_tokens(text[:cut])

    def feed(self, piece: str) -> str:
        self._raw += piece
        return self._emit(self._render(final=False))

    def finish(self) -> str:
        return self._emit(self._render(final=True))

    def _emit(self, shown: str) -> str:
        new = shown[self._shown:] if len(shown) > self._shown else ""
        self._shown = max(self._shown, len(shown))
        return new


def load(model_dir: Optional[PathLike] = None, *, weights: Optional[PathLike] = None,
         vocab: Optional[PathLike] = None, threads: int = 1) -> Engine:
    """Shorthand for :meth:`Engine.load`."""
    return Engine.load(model_dir, weights=weights, vocab=vocab, threads=threads)


MAX_THREADS = 64


def _check_threads(threads: Any) -> None:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError("threads must be a whole number, not %s" % type(threads).__name__)
    if not 1 <= threads <= MAX_THREADS:
        raise ValueError("threads must be from 1 to %d, got %d" % (MAX_THREADS, threads))
