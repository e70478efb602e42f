"""Tool calls and embeddings over Ray Data, one engine per actor.

:class:`Caller` and :class:`Embedder` are callable classes for
``Dataset.map_batches``: each actor loads the model once, then maps batches
of rows through :meth:`tarvix.Engine.call` or :meth:`tarvix.Engine.embed`,
giving the same result fields as the local ``tarvix batch`` run
(:func:`tarvix.batchfile.result_row`). :func:`map_calls` and
:func:`map_embeddings` apply them with a fixed pool of actors::

    import ray, tarvix.ray
    ds = ray.data.read_parquet("s3://bucket/tickets/")   # query, tools columns
    tarvix.ray.map_calls(ds, model_dir="model", actors=8).write_parquet("s3://bucket/out/")

Needs the ``ray`` extra: ``pip install tarvix[ray]``.
"""
from __future__ import annotations

from typing import Any, Dict, Optional

import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
import ray  # the Ray package itself: imports are absolute

from .engine import AUTO, Shortlist
from .batchfile import QUERY, RESULT_FIELDS, TOOLS, call_rows, result_row, result_types


def _load(model_dir: Optional[str], weights: Optional[str], vocab: Optional[str]) -> Any:
    from . import Engine
    return Engine.load(model_dir=model_dir, weights=weights, vocab=vocab)


def _with_columns(batch: pa.Table, columns: Dict[str, pa.Array]) -> pa.Table:
    for name, values in columns.items():
        i = batch.schema.get_field_index(name)
        batch = batch.set_column(i, name, values) if i >= 0 else batch.append_column(name, values)
    return batch


class Caller:
    """Maps a batch of rows with ``query`` and ``tools`` columns to tool
    calls: every column is kept and the result fields are added (a column of
    the same name is replaced). ``tools`` holds a tool list per row, as JSON
    text or as objects; rows without one use `tools`. The other arguments
    are those of Engine.load and Engine.call.

    A row whose request the engine refuses (a malformed tool list, say)
    gets its error in the ``error`` field; the run goes on. The rows are
    those of the local run (:func:`tarvix.batchfile.call_rows`)."""

    def __init__(self, model_dir: Optional[str] = None, weights: Optional[str] = None,
                 vocab: Optional[str] = None, *, tools: Any = None, guided: bool = True,
                 copy_strings: bool = True, shortlist: Shortlist = AUTO,
                 allow_none: bool = False) -> None:
        self._engine = _load(model_dir, weights, vocab)
        self._tools = tools
        self._options = {"guided": guided, "copy_strings": copy_strings, "shortlist": shortlist,
                         "allow_none": allow_none}

    def __call__(self, batch: pa.Table) -> pa.Table:
        queries = batch.column(QUERY).to_pylist()
        tools = (batch.column(TOOLS).to_pylist() if TOOLS in batch.column_names
                 else [None] * len(queries))
        outcomes = call_rows(self._engine, list(zip(queries, tools)), self._options, self._tools)
        rows = [result_row(o) for o in outcomes]
        types = result_types()
        return _with_columns(batch, {f: pa.array([r[f] for r in rows], type=types[f])
                                     for f in RESULT_FIELDS})


class Embedder:
    """Maps a batch of rows with a text column (`column`) to embeddings,
    added as a list-of-float32 column (`output`)."""

    def __init__(self, model_dir: Optional[str] = None, weights: Optional[str] = None,
                 vocab: Optional[str] = None, *, column: str = "text",
                 output: str = "embedding") -> None:
        self._engine = _load(model_dir, weights, vocab)
        self._column, self._output = column, output

    def __call__(self, batch: pa.Table) -> pa.Table:
        vectors = [self._engine.embed(t) for t in batch.column(self._column).to_pylist()]
        return _with_columns(batch, {self._output: pa.array(vectors, type=pa.list_(pa.float32()))})


def _actors(actors: Optional[int]) -> int:
    """The pool size: `actors`, or by default one per CPU of the cluster but
    one, which is left to the tasks that read the dataset (a pool holding
    every CPU starves them and the run stalls)."""
    if actors is not None:
        if actors < 1:
            raise ValueError("actors must be at least 1, got %r" % (actors,))
        return actors
    return max(1, int(ray.cluster_resources().get("CPU", 1)) - 1)


def _map(ds: "ray.data.Dataset", cls: type, actors: Optional[int], batch_size: int,
         kwargs: Dict[str, Any], map_args: Dict[str, Any]) -> "ray.data.Dataset":
    # Ray Data restarts an actor that dies and reruns its tasks on the new
    # one, so every row comes out once.
    args: Dict[str, Any] = {"num_cpus": 1}
    args.update(map_args)
    return ds.map_batches(cls, fn_constructor_kwargs=kwargs, batch_format="pyarrow",
                          batch_size=batch_size,
                          compute=ray.data.ActorPoolStrategy(size=_actors(actors)), **args)


def map_calls(ds: "ray.data.Dataset", *, model_dir: Optional[str] = None,
              weights: Optional[str] = None, vocab: Optional[str] = None, tools: Any = None,
              guided: bool = True, copy_strings: bool = True, shortlist: Shortlist = AUTO,
              allow_none: bool = False, actors: Optional[int] = None, batch_size: int = 32,
              caller: type = Caller, **map_args: Any) -> "ray.data.Dataset":
    """`ds` with the result fields of each row's tool call, computed by a
    pool of `actors` (default: one per CPU of the cluster but one), each
    holding one engine and one CPU. `map_args` go to ``map_batches`` (``num_cpus``,
    ``max_task_retries``, ``runtime_env``, ...)."""
    kwargs = {"model_dir": model_dir, "weights": weights, "vocab": vocab, "tools": tools,
              "guided": guided, "copy_strings": copy_strings, "shortlist": shortlist,
              "allow_none": allow_none}
    return _map(ds, caller, actors, batch_size, kwargs, map_args)


def map_embeddings(ds: "ray.data.Dataset", *, model_dir: Optional[str] = None,
                   weights: Optional[str] = None, vocab: Optional[str] = None,
                   column: str = "text", output: str = "embedding",
                   actors: Optional[int] = None, batch_size: int = 64,
                   **map_args: Any) -> "ray.data.Dataset":
    """`ds` with an embedding column for its `column` of text (see map_calls)."""
    kwargs = {"model_dir": model_dir, "weights": weights, "vocab": vocab,
              "column": column, "output": output}
    return _map(ds, Embedder, actors, batch_size, kwargs, map_args)
