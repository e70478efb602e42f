"""Engine.call_batch over worker processes: each worker loads its own engine
once (from the same files or bytes), requests go out in chunks and come back
in input order, a tqdm bar counts them, and Ctrl-C ends every worker.

Workers start with "forkserver" where the platform has it, else "spawn",
so a script calling call_batch needs the usual ``if __name__ == "__main__":``
guard."""
from __future__ import annotations

import multiprocessing
import os
import signal
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from .tools import ToolList

if TYPE_CHECKING:
    from .engine import Engine, _Source
    from .result import ToolCall

Item = Tuple[str, Optional[ToolList]]

_worker: Optional[Tuple["Engine", Optional[ToolList], Dict[str, Any]]] = None
_worker_error: Optional[BaseException] = None


def _start_worker(source: "_Source", shared: Optional[ToolList], options: Dict[str, Any]) -> None:
    global _worker, _worker_error
    # Ctrl-C reaches the whole process group; the parent alone handles it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from .engine import Engine
    try:
        if isinstance(source.weights, bytes):
            engine = Engine.from_bytes(source.weights, source.vocab)
        else:
            engine = Engine.load(weights=source.weights, vocab=source.vocab)
    except Exception as e:  # raised by the first request: a pool whose
        _worker_error = e   # initializer fails would restart workers forever
        return
    _worker = (engine, shared, options)


def _call(engine: "Engine", item: Item, shared: Optional[ToolList],
          options: Dict[str, Any]) -> Optional["ToolCall"]:
    query, own = item
    tools = own if own is not None else shared
    assert tools is not None
    return engine.call(query, tools, **options)


def _work(item: Item) -> Optional["ToolCall"]:
    if _worker_error is not None:
        raise _worker_error
    assert _worker is not None
    engine, shared, options = _worker
    return _call(engine, item, shared, options)


def _context() -> Any:
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


def run_batch(engine: "Engine", source: "_Source", items: Sequence[Item],
              shared: Optional[ToolList], options: Dict[str, Any], processes: Optional[int],
              progress: bool) -> List[Optional["ToolCall"]]:
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    n = len(items)
    if processes is None:
        processes = os.cpu_count() or 1
    if processes < 1:
        raise ValueError("processes must be at least 1, got %d" % processes)
    processes = min(processes, max(n, 1))
    bar = tqdm(total=n, disable=not progress, unit="req", dynamic_ncols=True, leave=False)
    results: List[Optional["ToolCall"]] = []
    try:
        if processes == 1:
            for item in items:
                results.append(_call(engine, item, shared, options))
                bar.update(1)
            return results
        # Workers import this very package: put its directory first on the
        # path they inherit, ahead of any source tree the caller added.
        saved = list(sys.path)
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        try:
            pool = _context().Pool(processes, _start_worker, (source, shared, options))
        finally:
            sys.path[:] = saved
        try:
            chunk = max(1, min(16, n // (processes * 8)))
            for result in pool.imap(_work, items, chunksize=chunk):
                results.append(result)
                bar.update(1)
            pool.close()
        except BaseException:
            pool.terminate()
            raise
        finally:
            pool.join()
        return results
    finally:
        bar.close()
