# Module and class shape of tarvix_rs: initialisation, __all__, the method
# table with its text signatures and docstrings, the missing constructor, and
# the argument binder's messages for missing, surplus, duplicated and unknown
# arguments.
import importlib
import inspect
import sys

import pytest

from conftest import VOCAB_TEXT, build_model, run_python

METHODS = [
    ("load", "(weights_path, vocab_path)", "Load from file paths."),
    ("from_bytes", "(weights_bytes, vocab_text)",
     "Load from in-memory bytes (useful when the caller already has the weights buffered)."),
    ("run", "($self, query, tools_json)",
     "Run inference and return the final JSON tool-call string."),
    ("run_stream", "($self, query, tools_json, callback)",
     "Run inference with a per-token callback, return the final JSON string.\n\n"
     "`callback` is called as `callback(token_id: int, piece: str)` for each\n"
     "generated token piece. The return value is the same post-processed string\n"
     "as `run()`."),
    ("run_batch", "($self, examples)",
     "Run inference on a batch of (query, tools_json) pairs.\n\n"
     "Returns a list of result strings in the same order as the input."),
    ("encode_contrastive", "($self, text)",
     "Return the L2-normalised contrastive embedding for `text`, or None if\n"
     "the loaded weights have no contrastive head."),
    ("contrastive_dim", "($self)",
     "Dimension of the contrastive embedding (0 if no contrastive head)."),
    ("retrieve_tools", "($self, query, tool_descriptions, top_k)",
     "Rank `tool_descriptions` by cosine similarity to `query`.\n\n"
     "Returns a list of `(index, score)` tuples sorted by descending score,\n"
     "truncated to `top_k`. Returns an empty list if no contrastive head is\n"
     "present in the loaded weights."),
]


def test_module_attributes(tarvix_rs):
    assert tarvix_rs.__all__ == ["TarvixEngine"]
    assert tarvix_rs.__doc__ is None
    assert tarvix_rs.TarvixEngine.__module__ == "tarvix_rs"
    assert tarvix_rs.TarvixEngine.__qualname__ == "TarvixEngine"
    public = {name for name in vars(tarvix_rs) if not name.startswith("__")}
    assert public == {"TarvixEngine"}


def test_reinitialising_returns_the_first_module(tarvix_rs):
    saved = sys.modules.pop("tarvix_rs")
    try:
        again = importlib.import_module("tarvix_rs")
    finally:
        sys.modules["tarvix_rs"] = saved
    assert again is tarvix_rs
    assert again.__all__ == ["TarvixEngine"]


def test_second_interpreter_is_refused():
    result = run_python("""
        import tarvix_rs
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("no sub-interpreter support")
            raise SystemExit
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tarvix_rs")
        except Exception as exc:
            print("refused:", type(exc).__name__, exc)
        else:
            print("accepted")
        interpreters.destroy(interp)
        print(tarvix_rs.__all__)
    """)
    assert result.returncode == 0, result.stderr
    if "no sub-interpreter support" in result.stdout:
        pytest.skip("this Python has no _xxsubinterpreters")
    assert "refused:" in result.stdout and "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout
    assert "['TarvixEngine']" in result.stdout


def test_method_table_order_signatures_and_docstrings(tarvix_rs):
    cls = tarvix_rs.TarvixEngine
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == [name for name, _, _ in METHODS]
    for name, signature, text in METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == text, name
        params = list(inspect.signature(method).parameters.values())
        if signature.startswith("($self"):
            params = params[1:]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params), name
        assert [p.name for p in params] == [
            p.strip() for p in signature.strip("()").split(",") if p and "$self" not in p]
    assert isinstance(vars(cls)["load"], staticmethod)
    assert isinstance(vars(cls)["from_bytes"], staticmethod)


def test_class_has_no_docstring_and_no_special_methods(tarvix_rs):
    cls = tarvix_rs.TarvixEngine
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    for special in ("__repr__", "__hash__", "__eq__", "__str__", "__init__"):
        assert getattr(cls, special) is getattr(object, special), special


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"x": 1})])
def test_no_constructor(tarvix_rs, args, kwargs):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        tarvix_rs.TarvixEngine(*args, **kwargs)


def test_instances_inherit_object_behaviour(engine):
    assert repr(engine).startswith("<tarvix_rs.TarvixEngine object at 0x")
    assert engine == engine and engine != object()
    hash(engine)


BINDING_CASES = [
    # (method, args, kwargs, message)
    ("run", ("q",), {}, r"^TarvixEngine\.run\(\) missing 1 required positional argument: 'tools_json'$"),
    ("run", (), {}, r"^TarvixEngine\.run\(\) missing 2 required positional arguments: 'query' and 'tools_json'$"),
    ("run_stream", (), {},
     r"^TarvixEngine\.run_stream\(\) missing 3 required positional arguments: 'query', 'tools_json', and 'callback'$"),
    ("run", ("q", "t", "x"), {}, r"^TarvixEngine\.run\(\) takes 2 positional arguments but 3 were given$"),
    ("run_batch", ([], []), {}, r"^TarvixEngine\.run_batch\(\) takes 1 positional argument but 2 were given$"),
    ("contrastive_dim", (1,), {}, r"^TarvixEngine\.contrastive_dim\(\) takes 0 positional arguments but 1 was given$"),
    ("contrastive_dim", (), {"x": 1}, r"^TarvixEngine\.contrastive_dim\(\) got an unexpected keyword argument 'x'$"),
    ("run", ("q", "t"), {"quer": "x"}, r"^TarvixEngine\.run\(\) got an unexpected keyword argument 'quer'$"),
    ("run", ("q", "t"), {"query": "x"}, r"^TarvixEngine\.run\(\) got multiple values for argument 'query'$"),
    ("retrieve_tools", ("q", [], 1), {"top_k": 2},
     r"^TarvixEngine\.retrieve_tools\(\) got multiple values for argument 'top_k'$"),
    ("encode_contrastive", (), {"txt": "a"}, r"^TarvixEngine\.encode_contrastive\(\) got an unexpected keyword argument 'txt'$"),
]


@pytest.mark.parametrize("method, args, kwargs, message", BINDING_CASES)
def test_argument_binding_messages(engine, method, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(engine, method)(*args, **kwargs)


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("load", ("w",), {}, r"^TarvixEngine\.load\(\) missing 1 required positional argument: 'vocab_path'$"),
    ("load", ("w", "v", "x"), {}, r"^TarvixEngine\.load\(\) takes 2 positional arguments but 3 were given$"),
    ("from_bytes", (b"",), {"weights_bytes": b""},
     r"^TarvixEngine\.from_bytes\(\) got multiple values for argument 'weights_bytes'$"),
    ("from_bytes", (), {"weights_bytes": b"", "vocab": ""},
     r"^TarvixEngine\.from_bytes\(\) got an unexpected keyword argument 'vocab'$"),
])
def test_static_method_binding_messages(tarvix_rs, method, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(tarvix_rs.TarvixEngine, method)(*args, **kwargs)


def test_keywords_in_any_order(engine, tarvix_rs):
    tools = '[{"name":"get_weather"}]'
    assert engine.run(tools_json=tools, query="weather") == engine.run("weather", tools)
    assert engine.run_batch(examples=[("weather", tools)]) == [engine.run("weather", tools)]
    other = tarvix_rs.TarvixEngine.from_bytes(vocab_text=VOCAB_TEXT, weights_bytes=build_model(seed=1))
    assert other.run("weather", tools) == engine.run("weather", tools)


def test_unbound_call_checks_the_receiver(tarvix_rs, engine):
    cls = tarvix_rs.TarvixEngine
    assert cls.run(engine, "", "") == ""
    assert cls.contrastive_dim(engine) == 0
    # CPython's method descriptor rejects a foreign receiver before our code
    # runs; either its message or ours is a TypeError naming the class.
    with pytest.raises(TypeError, match="TarvixEngine"):
        cls.run(5, "q", "t")
    with pytest.raises(TypeError, match="TarvixEngine"):
        cls.contrastive_dim("not an engine")


def test_type_stub_matches_the_module(tarvix_rs):
    import ast
    import pathlib
    stub = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "tarvix_rs.pyi"
    tree = ast.parse(stub.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    stubbed = {f.name: [a.arg for a in f.args.args] for f in cls.body
               if isinstance(f, ast.FunctionDef)}
    assert list(stubbed) == [name for name, _, _ in METHODS]
    for name, signature, text in METHODS:
        params = [p.strip().replace("$self", "self") for p in signature.strip("()").split(",") if p]
        assert stubbed[name] == params, name
        assert all(f.returns is not None for f in cls.body if isinstance(f, ast.FunctionDef))
