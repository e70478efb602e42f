# The `tarvix` command: run a tool call, rank tools by retrieval, inspect a
# weights file and convert float projections to the 4-bit layout.
# Exit codes: 0 success, 1 a file or model that cannot be used, 2 bad usage
# (argparse's own code), 130 interrupted.
import argparse
import json
import os
import sys

from . import __version__
from . import models

EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130

DEFAULT_SHORTLIST = 5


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


def _load_engine(files):
    import tarvix_rs
    try:
        return tarvix_rs.TarvixEngine.load(files.weights, files.vocab)
    except OSError as e:
        raise Failure("cannot load model %s: %s" % (files.weights, e)) from None


def _read_tools(path):
    """(tools_json text, list of tool objects) from a JSON array file."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise Failure("cannot read tools file %s: %s" % (path, e.strerror or e)) from None
    try:
        text = raw.decode("utf-8")
        tools = json.loads(text)
    except UnicodeDecodeError:
        raise Failure("tools file %s is not UTF-8 text" % path) from None
    except ValueError as e:
        raise Failure("tools file %s is not valid JSON: %s" % (path, e)) from None
    if not isinstance(tools, list) or not all(isinstance(t, dict) for t in tools):
        raise Failure("tools file %s must hold a JSON array of tool objects" % path)
    return compact(tools), tools


def compact(tools):
    """tools_json as the engine reads it best: the engine finds a tool's name
    only in the compact form "name":"..." (no space after the colon), so a
    pretty-printed file is re-written without white space."""
    return json.dumps(tools, ensure_ascii=False, separators=(",", ":"))


def _describe(tool):
    """The text a tool is ranked by: its description, else its name."""
    d = tool.get("description")
    return d if isinstance(d, str) and d else str(tool.get("name", ""))


def _tools_for(args, files):
    path = args.tools or files.catalogue
    if path is None:
        raise Failure("no tool list: pass --tools FILE (a JSON array of tools)")
    return path, _read_tools(path)


def _shortlist(eng, query, tools, k):
    if eng.encode_contrastive("") is None:
        raise Failure("the model has no contrastive head, so it cannot rank tools")
    return eng.retrieve_tools(query, [_describe(t) for t in tools], k)


# ---------------------------------------------------------------- commands

def cmd_run(args):
    files = _model_files(args)
    path, (tools_json, tools) = _tools_for(args, files)
    eng = _load_engine(files)
    shortlist = args.shortlist
    if shortlist is None and not args.tools:
        shortlist = DEFAULT_SHORTLIST  # a whole catalogue does not fit one prompt
    if shortlist:
        picked = _shortlist(eng, args.query, tools, shortlist)
        tools_json = compact([tools[i] for i, _ in picked])
        if args.verbose:
            print("shortlisted from %s: %s" % (path, ", ".join(
                str(tools[i].get("name")) for i, _ in picked)), file=sys.stderr)
    if args.stream:
        def show(token_id, piece):
            sys.stderr.write(piece)
            sys.stderr.flush()
        result = eng.run_stream(args.query, tools_json, show)
        sys.stderr.write("\n")
    else:
        result = eng.run(args.query, tools_json)
    print(result)
    return EXIT_OK


def cmd_retrieve(args):
    files = _model_files(args)
    _, (_, tools) = _tools_for(args, files)
    eng = _load_engine(files)
    ranked = _shortlist(eng, args.query, tools, args.k)
    rows = [[str(n + 1), "%.4f" % score, str(tools[i].get("name", "")), _describe(tools[i])]
            for n, (i, score) in enumerate(ranked)]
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
        epilog="Exit codes: 0 success, 1 a file or model that cannot be used, 2 bad usage. "
               "Run 'tarvix COMMAND --help' for each command.")
    p.add_argument("--version", action="version", version="tarvix " + __version__)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    r = sub.add_parser("run", help="print the tool call for a request",
                       description="Print the JSON tool call the model makes for QUERY. "
                       "Without --tools, the model directory's tool catalogue (tools.json) "
                       "is used, shortlisted to the %d best tools by retrieval."
                       % DEFAULT_SHORTLIST)
    _add_model_args(r)
    r.add_argument("--tools", metavar="FILE", help="JSON array of tools to choose from")
    r.add_argument("--stream", action="store_true",
                   help="show the pieces on standard error as they are generated")
    r.add_argument("--shortlist", type=_natural, metavar="N",
                   help="pass only the N tools that retrieval ranks best (needs a "
                   "contrastive head)")
    r.add_argument("-v", "--verbose", action="store_true", help="say which tools were shortlisted")
    r.add_argument("query", help="the request, in quotes")
    r.set_defaults(func=cmd_run, parser=r)

    t = sub.add_parser("retrieve", help="rank tools by similarity to a request",
                       description="Rank the tools of a JSON array by the cosine similarity of "
                       "their descriptions to QUERY (needs a model with a contrastive head).")
    _add_model_args(t)
    t.add_argument("--tools", metavar="FILE",
                   help="JSON array of tools (default: the model's tools.json)")
    t.add_argument("-k", type=_natural, default=5, metavar="N", help="how many to show (5)")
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
