# The `tarvix` command: run a tool call, rank tools by retrieval, inspect a
# weights file and convert float projections to the 4-bit layout.
# Exit codes: 0 success, 1 a file or model that cannot be used or a call that
# is incomplete or invalid, 2 bad usage (argparse's own code), 130 interrupted.
import argparse
import json
import os
import sys

from . import __version__
from . import models

EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class Failure(Exception):
    """An error the user can act on; printed as "tarvix: error: ..." with
    exit code 1."""


# ---------------------------------------------------------------- helpers

def _add_model_args(p):
    g = p.add_argument_group("model (default: the shipped demo model)")
    g.add_argument("--model", metavar="DIR",
                   help="directory with weights.safetensors and vocab.txt")
    g.add_argument("--weights", metavar="FILE", help="weights file (with --vocab)")
    g.add_argument("--vocab", metavar="FILE", help="vocabulary file (with --weights)")


def _add_tools_arg(p, help_text):
    p.add_argument("--tools", metavar="FILE", help=help_text + "; any common format (a JSON "
                   "array of tools, OpenAI, MCP, Anthropic, {\"tools\": [...]}, Gemini "
                   "function_declarations); - reads standard input")


def _check_model_args(parser, args):
    if args.model and (args.weights or args.vocab):
        parser.error("--model cannot be combined with --weights/--vocab")
    if bool(args.weights) != bool(args.vocab):
        parser.error("--weights and --vocab must be given together")


def _model_files(args):
    try:
        return models.resolve(args.model, args.weights, args.vocab)
    except models.ModelNotFound as e:
        raise Failure(str(e)) from None


def _load_engine(files, threads=1):
    """tarvix.Engine for ModelFiles; a file that cannot be read or used is
    named with its role (weights file or vocabulary)."""
    from .engine import Engine, ModelError
    roles = {os.path.normpath(files.weights): "weights file",
             os.path.normpath(files.vocab): "vocabulary"}
    try:
        engine = Engine.load(weights=files.weights, vocab=files.vocab, threads=threads)
    except OSError as e:
        what = roles.get(os.path.normpath(str(e.filename)), "file")
        reason = "%s (os error %d)" % (e.strerror, e.errno) if e.errno else str(e)
        raise Failure("cannot read %s %s: %s" % (what, e.filename, reason)) from None
    except ModelError as e:
        raise Failure("cannot load model: %s" % e) from None
    except ValueError as e:  # threads out of range
        raise Failure(str(e)) from None
    engine._catalogue_path = files.catalogue
    return engine


def _add_threads_arg(p):
    p.add_argument("--threads", type=_positive, default=1, metavar="N",
                   help="threads one request may use (1); the output is the same for every count")


def _read_tools(path):
    """ToolList from a file in any accepted format, or standard input for -."""
    from .tools import ToolListError, load_tools
    where = "standard input" if path == "-" else "tools file %s" % path
    try:
        if path == "-":
            raw = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                raw = f.read()
    except OSError as e:
        raise Failure("cannot read %s: %s" % (where, e.strerror or e)) from None
    try:
        value = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise Failure("%s is not UTF-8 text" % where) from None
    except ValueError as e:
        raise Failure("%s is not valid JSON: %s" % (where, e)) from None
    try:
        return load_tools(value)
    except ToolListError as e:
        raise Failure("%s: %s" % (where, e)) from None


def _tools_for(args, files):
    path = args.tools or files.catalogue
    if path is None:
        raise Failure("no tool list: pass --tools FILE (a JSON array of tools)")
    return path, _read_tools(path)


def _check_retrieval(eng):
    if not eng.has_retrieval:
        raise Failure("the model has no contrastive head, so it cannot rank tools")


def _shortlist_for(args, eng):
    """The engine's shortlist: "auto" unless --shortlist was given (0 for
    every tool). A whole catalogue does not fit one prompt, so without
    --tools the model must be able to rank."""
    from .engine import AUTO
    if args.shortlist or not args.tools:
        _check_retrieval(eng)
    if args.shortlist is None:
        return AUTO
    return args.shortlist or None


def _shown_count(shortlist, eng, tools):
    """How many tools the model is shown, when it is shown fewer than all."""
    from .engine import AUTO
    if shortlist == AUTO:
        return 1 if eng.has_retrieval and len(tools) > 1 else None
    return shortlist


def _show(call):
    """The line printed for a call: the call itself, or the model's raw text
    when it is not a valid call."""
    if call is None:
        return "null"
    return call.to_json() if call.valid else call.raw


def _report(call, label=""):
    if call is not None and not call.valid:
        print("tarvix: error: %sinvalid call: %s" % (label, "; ".join(call.problems)),
              file=sys.stderr)
        return False
    return True


# ---------------------------------------------------------------- commands

def cmd_run(args):
    if args.jsonl is not None:
        return _run_jsonl(args)
    if args.query is None:
        args.parser.error("the following arguments are required: query")
    files = _model_files(args)
    path, tools = _tools_for(args, files)
    eng = _load_engine(files, args.threads)
    shortlist = _shortlist_for(args, eng)
    options = dict(guided=not args.unguided, copy_strings=not args.free_strings,
                   shortlist=shortlist, allow_none=args.allow_none, check=False)
    shown = _shown_count(shortlist, eng, tools)
    if args.verbose and shown:
        picked = eng.retrieve(args.query, tools, shown)
        print("shortlisted from %s: %s" % (path, ", ".join(r.name for r in picked)),
              file=sys.stderr)
    try:
        if args.stream:
            call = None
            for item in eng.stream(args.query, tools, **options):
                if isinstance(item, str):
                    sys.stderr.write(item)
                    sys.stderr.flush()
                else:
                    call = item
            sys.stderr.write("\n")
        else:
            call = eng.call(args.query, tools, **options)
    except ValueError as e:
        raise Failure(str(e)) from None
    print(_show(call))
    return EXIT_OK if _report(call) else EXIT_FAILURE


def _requests(stream, where):
    for n, line in enumerate(stream, 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError as e:
            raise Failure("%s line %d is not valid JSON: %s" % (where, n, e)) from None
        if isinstance(row, str):
            row = {"query": row}
        if not isinstance(row, dict) or not isinstance(row.get("query"), str):
            raise Failure("%s line %d must be a JSON object with a \"query\" text" % (where, n))
        yield n, row


def _run_jsonl(args):
    """One request per input line ({"query": ..., "tools": ...} or a JSON
    text), one result per output line, in order."""
    from .tools import ToolListError, load_tools
    if args.query is not None:
        args.parser.error("--jsonl takes the requests from a file, not QUERY")
    files = _model_files(args)
    where = "standard input" if args.jsonl == "-" else args.jsonl
    try:
        if args.jsonl == "-":
            rows = list(_requests(sys.stdin, where))
        else:
            with open(args.jsonl, encoding="utf-8") as f:
                rows = list(_requests(f, where))
    except OSError as e:
        raise Failure("cannot read %s: %s" % (where, e.strerror or e)) from None
    except UnicodeDecodeError:
        raise Failure("%s is not UTF-8 text" % where) from None
    shared = None
    if args.tools or any("tools" not in row for _, row in rows):
        _, shared = _tools_for(args, files)
    requests = []
    for n, row in rows:
        try:
            tools = load_tools(row["tools"]) if "tools" in row else shared
        except ToolListError as e:
            raise Failure("%s line %d: %s" % (where, n, e)) from None
        requests.append((row["query"], tools))
    eng = _load_engine(files, args.threads)
    shortlist = _shortlist_for(args, eng)
    try:
        calls = eng.call_batch(requests, processes=args.processes,
                               progress=sys.stderr.isatty() and not args.quiet,
                               guided=not args.unguided, copy_strings=not args.free_strings,
                               shortlist=shortlist, allow_none=args.allow_none)
    except ValueError as e:
        raise Failure(str(e)) from None
    ok = True
    for (n, _), call in zip(rows, calls):
        print(_show(call))
        ok = _report(call, "%s line %d: " % (where, n)) and ok
    return EXIT_OK if ok else EXIT_FAILURE


def cmd_retrieve(args):
    files = _model_files(args)
    _, tools = _tools_for(args, files)
    eng = _load_engine(files, args.threads)
    _check_retrieval(eng)
    try:
        ranked = eng.retrieve(args.query, tools, args.k)
    except ValueError as e:
        raise Failure(str(e)) from None
    if args.json:
        print(json.dumps([{"rank": n + 1, "name": r.name, "score": r.score, "position": r.position,
                           "description": tools[r.position].description}
                          for n, r in enumerate(ranked)], ensure_ascii=False))
        return EXIT_OK
    rows = [[str(n + 1), "%.4f" % r.score, r.name, tools[r.position].ranking_text]
            for n, r in enumerate(ranked)]
    header = ["rank", "score", "tool", "description"]
    widths = [max(len(x) for x in col) for col in zip(header, *rows)]
    for r in [header] + rows:
        print("  ".join(x.ljust(w) for x, w in zip(r, widths)).rstrip())
    return EXIT_OK


def _read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Failure("cannot read %s: %s" % (path, e.strerror or e)) from None


def cmd_inspect(args):
    from .inspection import ContainerError, inspect_bytes, render
    data = _read_file(args.file)
    try:
        report = inspect_bytes(data, args.file)
    except ContainerError as e:
        raise Failure("%s is not a weights file the engine can read: %s" % (args.file, e)) from None
    if args.json:
        print(json.dumps(report, indent=1, ensure_ascii=False, default=str))
    else:
        print(render(report))
    return EXIT_OK if report["load"]["ok"] else EXIT_FAILURE


def cmd_quantize(args):
    from .quantize import ConvertError, convert_file
    if os.path.exists(args.output) and not args.force:
        raise Failure("%s exists; pass --force to overwrite it" % args.output)
    if os.path.exists(args.output) and os.path.samefile(args.input, args.output):
        raise Failure("input and output are the same file")
    if not os.path.isfile(args.input):
        raise Failure("cannot read %s: no such file" % args.input)
    show = sys.stderr.isatty() and not args.quiet

    def progress(done, total, name):
        if args.quiet or total == 0:
            return
        if show:
            bar = "#" * (30 * done // total)
            sys.stderr.write("\rquantizing [%-30s] %d/%d %s\033[K" % (bar, done, total, name))
            if done == total:
                sys.stderr.write("\n")
            sys.stderr.flush()
        elif done == total or done % max(1, total // 10) == 0:
            print("quantizing %d/%d" % (done, total), file=sys.stderr)

    try:
        report = convert_file(args.input, args.output, progress)
    except ConvertError as e:
        raise Failure("cannot convert %s: %s" % (args.input, e)) from None
    except OSError as e:
        raise Failure("cannot write %s: %s" % (args.output, e.strerror or e)) from None
    print("converted %d projection weights to 4-bit; %d already 4-bit; %d absent"
          % (len(report.converted), len(report.prequantized), len(report.missing)))
    ratio = report.size_out / report.size_in if report.size_in else 0.0
    print("size: %d bytes -> %d bytes (%.1f%%)" % (report.size_in, report.size_out, 100 * ratio))
    print("wrote %s" % args.output)
    return EXIT_OK


# ---------------------------------------------------------------- parser

def build_parser():
    p = argparse.ArgumentParser(
        prog="tarvix",
        description="On-device tool calling: turn a request and a JSON tool list into one "
                    "JSON tool call, with a 4-bit encoder-decoder model.",
        epilog="Exit codes: 0 success, 1 a file or model that cannot be used or an incomplete "
               "or invalid call, 2 bad usage. "
               "Run 'tarvix COMMAND --help' for each command.")
    p.add_argument("--version", action="version", version="tarvix " + __version__)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    r = sub.add_parser("run", help="print the tool call for a request",
                       description="Print the JSON tool call the model makes for QUERY, or for "
                       "every request of --jsonl FILE. Without --tools, the model directory's "
                       "tool catalogue (tools.json) is used. Unless --shortlist says otherwise, "
                       "retrieval chooses the tool and the model writes its arguments. Generation is guided by the tools' schemas, with string values "
                       "copied from QUERY, unless --unguided is given. Exit code 1 when a call is incomplete or invalid (the model's "
                       "text is still printed).")
    _add_model_args(r)
    _add_tools_arg(r, "the tools to choose from")
    r.add_argument("--stream", action="store_true",
                   help="show the text on standard error as it is generated")
    r.add_argument("--shortlist", type=_natural, metavar="N",
                   help="pass only the N tools that retrieval ranks best to the model (needs a "
                   "contrastive head); 0 passes every tool and the model chooses (default: 1 "
                   "with a contrastive head, every tool without one)")
    r.add_argument("--unguided", action="store_true",
                   help="run the plain engine (exactly tarvix_rs's run) and check its result")
    r.add_argument("--free-strings", action="store_true",
                   help="let string values be any text instead of words copied from the request")
    r.add_argument("--allow-none", action="store_true",
                   help="print null when no tool serves the request")
    r.add_argument("--jsonl", metavar="FILE",
                   help="one request a line ({\"query\": ..., \"tools\": ...} or a JSON text); "
                   "prints one result a line, in order; - reads standard input")
    _add_threads_arg(r)
    r.add_argument("--processes", type=_positive, metavar="N",
                   help="worker processes for --jsonl (default: all cores)")
    r.add_argument("-q", "--quiet", action="store_true", help="no progress bar for --jsonl")
    r.add_argument("-v", "--verbose", action="store_true", help="say which tools were shortlisted")
    r.add_argument("query", nargs="?", help="the request, in quotes")
    r.set_defaults(func=cmd_run, parser=r)

    t = sub.add_parser("retrieve", help="rank tools by similarity to a request",
                       description="Rank the tools of a JSON array by the cosine similarity of "
                       "their descriptions to QUERY (needs a model with a contrastive head).")
    _add_model_args(t)
    _add_tools_arg(t, "the tools to rank (default: the model's tools.json)")
    t.add_argument("-k", type=_natural, default=5, metavar="N", help="how many to show (5)")
    _add_threads_arg(t)
    t.add_argument("--json", action="store_true", help="print the ranking as a JSON array")
    t.add_argument("query", help="the request, in quotes")
    t.set_defaults(func=cmd_retrieve, parser=t)

    i = sub.add_parser("inspect", help="show what the engine reads from a weights file",
                       description="Show the configuration the engine reads from FILE (each "
                       "value and whether it came from metadata or a default), the tensor "
                       "table, parameter count and size, the contrastive head, and the result "
                       "and warnings of loading it. Exit code 1 when loading fails.")
    i.add_argument("file", metavar="FILE", help="a .safetensors weights file")
    i.add_argument("--json", action="store_true", help="print the report as JSON")
    i.set_defaults(func=cmd_inspect)

    q = sub.add_parser("quantize", help="convert float projections to 4-bit",
                       description="Rewrite the float projection weights of IN in the "
                       "pre-quantized 4-bit layout (packed bytes plus '.scale' tensors), "
                       "keeping every other tensor and the metadata, and write OUT. OUT loads "
                       "to bit-identical outputs and embeddings.")
    q.add_argument("input", metavar="IN", help="weights file to convert")
    q.add_argument("output", metavar="OUT", help="converted weights file to write")
    q.add_argument("-f", "--force", action="store_true", help="overwrite OUT if it exists")
    q.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    q.set_defaults(func=cmd_quantize)

    from .server.command import add_command
    add_command(sub, _add_model_args, _natural)

    from .batchfile import add_command as add_batch_command
    add_batch_command(sub, _add_model_args)
    return p


def _natural(text):
    try:
        v = int(text)
    except ValueError:
        v = -1
    if v < 0:
        raise argparse.ArgumentTypeError("expected a whole number >= 0, got %r" % text)
    return v


def _positive(text):
    v = _natural(text)
    if v == 0:
        raise argparse.ArgumentTypeError("expected a whole number >= 1, got %r" % text)
    return v


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command in ("run", "retrieve"):
        _check_model_args(args.parser, args)
    try:
        return args.func(args)
    except Failure as e:
        print("tarvix: error: %s" % e, file=sys.stderr)
        return EXIT_FAILURE
    except UnicodeEncodeError:
        # A lone surrogate, from undecodable command-line bytes or a JSON escape.
        print("tarvix: error: the query or tool list is not valid Unicode text", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print("tarvix: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): silence the final flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())
