"""Batch runs over files of requests: the row a call turns into, reading
requests from JSONL or Parquet and writing the rows back, and the
`tarvix batch` command, which runs on a Ray cluster when there is one and on
local processes otherwise.

A request row holds ``query`` (text) and ``tools`` (a tool list as JSON text
or as objects); every other field is passed through to the output row
unchanged. The output row adds the fields of :func:`result_row`.
"""
from __future__ import annotations

import json
import os
import sys
from typing import Any, Dict, List, Optional

from .engine import AUTO
from .tools import compact_json

QUERY, TOOLS = "query", "tools"
TEXT, EMBEDDING = "text", "embedding"  # the row and result field of --embed

# The fields a result adds to its row, in order: the tool's name as the
# caller spells it, the arguments as compact JSON text (text, so that rows
# with different argument keys share one column type), the engine's text,
# whether generation ended by itself, and what went wrong. A row where no
# tool fits (allow_none) has every field null.
RESULT_FIELDS = ("name", "arguments", "raw", "complete", "error")


class BatchError(Exception):
    """A request file or option that cannot be used (the command prints it)."""


def result_row(outcome: Any) -> Dict[str, Any]:
    """The result fields for what one request gave: a ToolCall, None (no
    tool fits) or the exception the request raised. A call the engine made
    but that has problems (unknown tool, arguments its schema refuses) keeps
    its fields and lists the problems in ``error``."""
    if outcome is None:
        return dict.fromkeys(RESULT_FIELDS)
    if isinstance(outcome, BaseException):
        row = dict.fromkeys(RESULT_FIELDS)
        row["raw"] = getattr(outcome, "raw", None)
        row["error"] = "%s: %s" % (type(outcome).__name__, outcome)
        return row
    problems = tuple(getattr(outcome, "problems", ()))
    return {"name": outcome.name,
            "arguments": compact_json(outcome.arguments),
            "raw": outcome.raw,
            "complete": bool(outcome.complete),
            "error": "; ".join(problems) if problems else None}


def call_rows(engine: Any, requests: List[Any], options: Dict[str, Any], tools: Any = None,
              processes: Optional[int] = 1, progress: bool = False) -> List[Any]:
    """What each ``(query, tools)`` request gives, through
    ``engine.call_batch`` (`tools` serves requests whose own is None): a
    ToolCall (its ``problems`` listed, not raised), None, or the ValueError
    or TypeError of a request the engine refuses (a query that is empty or
    not text, a malformed tool list).

    call_batch refuses a whole batch for one such request; then the
    requests that look refused are answered one by one by ``engine.call``,
    which gives each its own error, and the others go through call_batch
    again. Which requests look refused only decides where each one runs:
    call and call_batch give the same results."""
    try:
        return _call_batch(engine, requests, options, tools, processes, progress)
    except (TypeError, ValueError):
        pass
    suspect = [_looks_refused(query, own, tools) for query, own in requests]
    out: List[Any] = [None] * len(requests)
    rest = [i for i, s in enumerate(suspect) if not s]
    try:
        for i, result in zip(rest, _call_batch(engine, [requests[i] for i in rest], options,
                                               tools, processes, progress)):
            out[i] = result
    except (TypeError, ValueError):  # one slipped through: every request on its own
        suspect = [True] * len(requests)
    for i, (query, own) in enumerate(requests):
        if suspect[i]:
            out[i] = _call_one(engine, query, own, options, tools)
    return out


def _call_batch(engine: Any, requests: List[Any], options: Dict[str, Any], tools: Any,
                processes: Optional[int], progress: bool) -> List[Any]:
    if not requests:
        return []
    return list(engine.call_batch(requests, tools, processes=processes, progress=progress,
                                  **options))


def _looks_refused(query: Any, own: Any, tools: Any) -> bool:
    from .tools import load_tools
    if not isinstance(query, str) or not query.strip():
        return True
    try:
        load_tools(own if own is not None else tools)
    except (TypeError, ValueError):
        return True
    return False


def _call_one(engine: Any, query: Any, own: Any, options: Dict[str, Any], tools: Any) -> Any:
    try:
        if own is None and tools is None:
            raise ValueError("the request has no tools and no shared tool list was given")
        return engine.call(query, own if own is not None else tools, check=False, **options)
    except (TypeError, ValueError) as e:
        return e


# ---------------------------------------------------------------- files

def file_format(path: str) -> str:
    """'jsonl' or 'parquet', from the file name."""
    lower = path.lower().rstrip("/")
    if lower.endswith(".parquet") or lower.endswith(".pq"):
        return "parquet"
    if lower.endswith((".jsonl", ".ndjson", ".json")):
        return "jsonl"
    raise BatchError("cannot tell the format of %s: name it .jsonl or .parquet" % path)


def parse_line(line: str, where: str, key: str = QUERY) -> Dict[str, Any]:
    """One JSONL request row; BatchError naming `where` when it is not a
    JSON object with a text `key`."""
    try:
        row = json.loads(line)
    except ValueError as e:
        raise BatchError("%s: not valid JSON: %s" % (where, e)) from None
    if not isinstance(row, dict):
        raise BatchError("%s: a request must be a JSON object" % where)
    if not isinstance(row.get(key), str):
        raise BatchError("%s: a request needs a text \"%s\"" % (where, key))
    return row


def read_rows(path: str, key: str = QUERY) -> List[Dict[str, Any]]:
    """The request rows of a JSONL or Parquet file, in order (blank lines
    skipped), each with a text `key`."""
    fmt = file_format(path)
    if not os.path.exists(path):
        raise BatchError("cannot read %s: no such file" % path)
    if fmt == "parquet":
        table: List[Dict[str, Any]] = _pyarrow().parquet.read_table(path).to_pylist()
        for n, row in enumerate(table, 1):
            if not isinstance(row.get(key), str):
                raise BatchError("%s: row %d: a request needs a text \"%s\"" % (path, n, key))
        return table
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if line.strip():
                rows.append(parse_line(line, "%s:%d" % (path, n), key))
    return rows


def output_row(request: Dict[str, Any], result: Dict[str, Any]) -> Dict[str, Any]:
    """The written row: the request's own fields but its tool list, then the
    result fields."""
    out = {k: v for k, v in request.items() if k != TOOLS}
    out.update(result)
    return out


def _pyarrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.parquet  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
    except ImportError:
        raise BatchError("Parquet files need pyarrow: pip install pyarrow") from None
    return pyarrow


def result_types() -> Dict[str, Any]:
    """The Arrow type of each result field (a column of nulls keeps it)."""
    pa = _pyarrow()
    return {"name": pa.string(), "arguments": pa.string(), "raw": pa.string(),
            "complete": pa.bool_(), "error": pa.string()}


def write_rows(path: str, rows: List[Dict[str, Any]]) -> None:
    """Writes output rows to a JSONL or Parquet file (by its name). The rows
    go to a side file that takes the name once complete, so a failed write
    leaves no truncated output."""
    partial = path + ".partial"
    try:
        if file_format(path) == "jsonl":
            with open(partial, "w", encoding="utf-8") as f:
                f.write("".join(compact_json(r) + "\n" for r in rows))
        else:
            pa = _pyarrow()
            table = pa.Table.from_pylist(rows)
            types = dict(result_types(), **{EMBEDDING: pa.list_(pa.float32())})
            schema = pa.schema([pa.field(f.name, types.get(f.name, f.type))
                                for f in table.schema])
            pa.parquet.write_table(table.cast(schema), partial)
        os.replace(partial, path)
    except OSError as e:
        if os.path.exists(partial):
            os.unlink(partial)
        raise BatchError("cannot write %s: %s" % (path, e.strerror or e)) from None


# ---------------------------------------------------------------- local run

def run_local(rows: List[Dict[str, Any]], engine: Any, options: Dict[str, Any],
              default_tools: Any = None, processes: Optional[int] = None,
              progress: bool = True) -> List[Dict[str, Any]]:
    """Output rows for `rows` from local processes, one engine each."""
    requests = [(r[QUERY], r.get(TOOLS)) for r in rows]
    outcomes = call_rows(engine, requests, options, default_tools, processes, progress)
    return [output_row(r, result_row(o)) for r, o in zip(rows, outcomes)]


def embed_local(rows: List[Dict[str, Any]], engine: Any) -> List[Dict[str, Any]]:
    """Output rows with the embedding of each row's text, from this process."""
    return [output_row(r, {EMBEDDING: engine.embed(r[TEXT])}) for r in rows]


# ---------------------------------------------------------------- Ray run

ROW = "row"  # a request's place in the input, carried through the Ray run


def tools_text(value: Any) -> Optional[str]:
    """A row's tool list as one text column value: JSON text stays as it
    is, objects become compact JSON (which reads back to equal objects)."""
    if value is None or isinstance(value, str):
        return value
    return compact_json(value)


def run_ray(rows: List[Dict[str, Any]], engine_args: Dict[str, Any], options: Dict[str, Any],
            default_tools: Any, workers: Optional[int], batch_size: int,
            progress: bool, embed: bool = False) -> List[Dict[str, Any]]:
    """Output rows for `rows` (their calls, or with `embed` their texts'
    embeddings) from a pool of Ray actors. The rows are read here and only
    query and tools (or text) and place travel to the cluster (Ray's file
    readers would need CPUs of their own beside a pool that takes them all);
    each result comes back to its row, and a row missing or answered twice
    fails the run."""
    import pyarrow as pa
    import ray
    from . import ray as tarvix_ray
    context = ray.data.DataContext.get_current()
    context.enable_progress_bars = progress
    columns = {ROW: pa.array(range(len(rows)), pa.int64())}
    if embed:
        columns[TEXT] = pa.array([r[TEXT] for r in rows], pa.string())
    else:
        columns[QUERY] = pa.array([r[QUERY] for r in rows], pa.string())
        columns[TOOLS] = pa.array([tools_text(r.get(TOOLS)) for r in rows], pa.string())
    table = pa.table(columns)
    blocks = [table.slice(i, batch_size) for i in range(0, len(rows), batch_size)] or [table]
    if workers is None:  # nothing here reads files on the cluster: every CPU can call
        workers = max(1, int(ray.cluster_resources().get("CPU", 1)))
    ds: Any = ray.data.from_arrow(blocks)
    if embed:
        ds = tarvix_ray.map_embeddings(ds, actors=workers, batch_size=batch_size, **engine_args)
        fields = [EMBEDDING]
    else:
        ds = tarvix_ray.map_calls(ds, tools=default_tools, actors=workers,
                                  batch_size=batch_size, **engine_args, **options)
        fields = list(RESULT_FIELDS)
    results: List[Optional[Dict[str, Any]]] = [None] * len(rows)
    batches: Any = ds.select_columns([ROW] + fields).iter_batches(batch_format="pyarrow")
    for batch in batches:
        for result in batch.to_pylist():
            i = result.pop(ROW)
            if results[i] is not None:
                raise BatchError("row %d came back twice from the Ray run" % (i + 1))
            results[i] = result
    missing = [i + 1 for i, r in enumerate(results) if r is None]
    if missing:
        raise BatchError("%d rows did not come back from the Ray run (first: row %d)"
                         % (len(missing), missing[0]))
    return [output_row(r, result) for r, result in zip(rows, results) if result is not None]


def connect(address: str) -> bool:
    """True when connected to the Ray cluster at `address` (or a Ray
    instance this process already started). With "auto", False when there is
    no cluster or no Ray, so that the run goes on with local processes."""
    try:
        import ray
    except ImportError:
        if address == "auto":
            return False
        raise BatchError("Ray is not installed: pip install 'tarvix[ray]'") from None
    if ray.is_initialized():
        return True
    try:
        ray.init(address=address, log_to_driver=False)
    except ConnectionError as e:
        if address == "auto":
            return False
        raise BatchError("cannot connect to the Ray cluster at %s: %s" % (address, e)) from None
    return True


# ---------------------------------------------------------------- command

def add_command(sub: Any, add_model_args: Any) -> None:
    """The `batch` command, added to the command line's subcommands."""
    b = sub.add_parser(
        "batch", help="run the requests of a JSONL or Parquet file",
        description="Make the tool call of each request in INPUT (JSONL or Parquet rows with "
        "\"query\" and \"tools\"; other fields are passed through) and write OUTPUT (JSONL or "
        "Parquet, by its name) with the fields name, arguments (JSON text), raw, complete and "
        "error added; with --embed, the embedding of each row's \"text\" instead. With --ray, "
        "the requests run on a Ray cluster, one engine per actor; without a cluster (or "
        "without --ray), on local processes, one engine each (one process for --embed).")
    add_model_args(b)
    b.add_argument("--ray", metavar="ADDRESS|auto",
                   help="run on the Ray cluster at ADDRESS; 'auto' finds the running cluster "
                   "and falls back to local processes when there is none")
    b.add_argument("-j", "--workers", type=int, metavar="N",
                   help="engines to run: local processes or Ray actors (default: one per CPU)")
    b.add_argument("--tools", metavar="FILE", help="tool list for rows without \"tools\"")
    b.add_argument("--shortlist", type=int, metavar="N",
                   help="pass only the N tools that retrieval ranks best to the model; 0 passes "
                   "every tool (default: 1 with a contrastive head, every tool without one)")
    b.add_argument("--unguided", action="store_true",
                   help="let the model write freely instead of following the tools' schemas")
    b.add_argument("--free-strings", action="store_true",
                   help="let string values be any text instead of words copied from the request")
    b.add_argument("--allow-none", action="store_true",
                   help="let the model answer that no tool fits (all result fields null)")
    b.add_argument("--embed", action="store_true",
                   help="write the embedding of each row's \"text\" (a list of numbers) "
                   "instead of a tool call")
    b.add_argument("--batch-size", type=int, default=32, metavar="N",
                   help="rows per Ray task (32)")
    b.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    b.add_argument("input", metavar="INPUT", help="requests: .jsonl or .parquet")
    b.add_argument("output", metavar="OUTPUT", help="results: .jsonl or .parquet")
    b.set_defaults(func=cmd_batch, parser=b)


def _load_engine(engine_args: Dict[str, Any]) -> Any:
    from .engine import Engine, ModelError
    try:
        return Engine.load(**engine_args)
    except (OSError, ModelError) as e:
        raise BatchError("cannot load the model: %s" % e) from None


def _read_tools(path: Optional[str]) -> Optional[str]:
    if path is None:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise BatchError("cannot read tools file %s: %s" % (path, e)) from None


def _batch(args: Any) -> None:
    if args.model and (args.weights or args.vocab):
        args.parser.error("--model cannot be combined with --weights/--vocab")
    if bool(args.weights) != bool(args.vocab):
        args.parser.error("--weights and --vocab must be given together")
    for value, name in ((args.workers, "--workers"), (args.batch_size, "--batch-size")):
        if value is not None and value < 1:
            args.parser.error("%s must be at least 1" % name)
    if args.shortlist is not None and args.shortlist < 0:
        args.parser.error("--shortlist must be at least 0")
    shortlist = AUTO if args.shortlist is None else args.shortlist or None
    file_format(args.output)
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.output))):
        # found before the run rather than after it
        raise BatchError("cannot write %s: no such directory" % args.output)
    engine_args = {"model_dir": args.model, "weights": args.weights, "vocab": args.vocab}
    options = {"guided": not args.unguided, "copy_strings": not args.free_strings,
               "shortlist": shortlist, "allow_none": args.allow_none}
    default_tools = _read_tools(args.tools)
    progress = not args.quiet
    on_ray = args.ray is not None and connect(args.ray)
    if args.ray is not None and not on_ray:
        print("tarvix: no Ray cluster found; running on local processes", file=sys.stderr)
    rows = read_rows(args.input, TEXT if args.embed else QUERY)
    # The model is loaded here first, on the Ray path too: a model that
    # cannot load is reported at once rather than by every actor.
    engine = _load_engine(engine_args)
    if args.embed and not engine.has_retrieval:
        raise BatchError("the model has no contrastive head, so it cannot embed text")
    if on_ray:
        out = run_ray(rows, engine_args, options, default_tools, args.workers,
                      args.batch_size, progress, args.embed)
    elif args.embed:
        out = embed_local(rows, engine)
    else:
        out = run_local(rows, engine, options, default_tools, args.workers, progress)
    write_rows(args.output, out)
    if progress:
        print("wrote %d rows to %s" % (len(out), args.output), file=sys.stderr)


def cmd_batch(args: Any) -> int:
    try:
        _batch(args)
    except BatchError as e:
        print("tarvix: error: %s" % e, file=sys.stderr)
        return 1
    return 0
