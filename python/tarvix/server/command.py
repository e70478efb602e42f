# `tarvix serve`: the command line of the server. Kept apart from app.py so
# that building the command parser does not import the server's libraries.
import os
import sys

DEFAULT_PORT = 8000


def add_command(sub, model_args, natural):
    s = sub.add_parser(
        "serve", help="serve the model over the OpenAI chat-completions protocol",
        description="Serve the model on HTTP with OpenAI's chat-completions protocol "
        "(POST /v1/chat/completions with tools), embeddings (POST /v1/embeddings), tool "
        "ranking (POST /v1/tools/retrieve), GET /v1/models, GET /health and a playground "
        "page at /. Needs the server extra: pip install 'tarvix[server]'.")
    model_args(s)
    s.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (127.0.0.1: this machine only)")
    s.add_argument("--port", type=natural, default=DEFAULT_PORT, help="port (%d)" % DEFAULT_PORT)
    s.add_argument("--workers", type=natural, default=1, metavar="N",
                   help="engine processes; each answers one request at a time (1)")
    s.add_argument("--threads", type=natural, default=1, metavar="N",
                   help="threads each worker's request may use, 1 to 64 (1)")
    s.add_argument("--api-key", metavar="KEY",
                   help="require 'Authorization: Bearer KEY' (default: $TARVIX_API_KEY, "
                   "else no key)")
    s.add_argument("--model-name", metavar="NAME",
                   help="the model id clients send (default: tarvix-DIRNAME)")
    s.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                   help="answer 504 for a request not done in this time (30)")
    s.add_argument("--max-body", type=natural, default=1 << 20, metavar="BYTES",
                   help="answer 413 for a larger request body (1048576)")
    s.set_defaults(func=run, parser=s)
    return s


def run(args):
    if args.weights:
        args.parser.error("serve takes --model DIR (a directory with weights.safetensors "
                          "and vocab.txt), not --weights/--vocab")
    if args.workers < 1 or args.timeout <= 0:
        args.parser.error("--workers must be at least 1 and --timeout above 0")
    if not 1 <= args.threads <= 64:
        args.parser.error("--threads must be from 1 to 64")
    try:
        from .app import Settings, model_name_for, serve
    except ImportError as e:
        print("tarvix: error: the server needs its extra packages (%s): "
              "pip install 'tarvix[server]'" % e.name, file=sys.stderr)
        return 1
    from .. import models
    try:
        models.resolve(args.model)
    except models.ModelNotFound as e:
        print("tarvix: error: %s" % e, file=sys.stderr)
        return 1
    settings = Settings(model_dir=os.path.abspath(args.model) if args.model else None,
                        model_name=args.model_name or model_name_for(args.model),
                        workers=args.workers, threads=args.threads,
                        api_key=args.api_key or os.environ.get("TARVIX_API_KEY") or None,
                        timeout=args.timeout, max_body=args.max_body)
    if args.host not in ("127.0.0.1", "localhost", "::1") and not settings.api_key:
        print("tarvix: warning: listening on %s without an API key: anyone who reaches "
              "this port can use the model" % args.host, file=sys.stderr)
    print("tarvix: starting on http://%s:%d" % (args.host, args.port), file=sys.stderr, flush=True)
    return serve(settings, args.host, args.port)
