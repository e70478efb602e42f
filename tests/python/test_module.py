# Module and class shape of tarvix_rs: initialisation, __all__, the method
# table with its text signatures and docstrings (checked against the type
# stub), the missing constructor, and the argument binder's messages for
# missing, surplus, duplicated and unknown arguments.
import ast
import importlib
import inspect
import pathlib
import sys
from collections import namedtuple

import pytest

from conftest import VOCAB_TEXT, build_model, run_python

# The type stub is the one written copy of the method table: names in order,
# parameter names, which methods are static, and the docstrings. The module
# is checked against it rather than against texts repeated here.
STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "tarvix_rs.pyi"
StubMethod = namedtuple("StubMethod", "name params static doc returns")


def stub_class():
    """The stub's module tree and its one class."""
    tree = ast.parse(STUB.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    return tree, cls


def stub_methods():
    _, cls = stub_class()
    return [StubMethod(f.name, [a.arg for a in f.args.args],
                       any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in f.decorator_list),
                       ast.get_docstring(f), f.returns)
            for f in cls.body if isinstance(f, ast.FunctionDef)]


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


def test_stub_docstrings_and_module_agree(tarvix_rs):
    cls = tarvix_rs.TarvixEngine
    methods = stub_methods()
    assert [name for name in vars(cls) if not name.startswith("__")] == [m.name for m in methods]
    for m in methods:
        method = getattr(cls, m.name)
        assert m.returns is not None, m.name
        assert isinstance(vars(cls)[m.name], staticmethod) == m.static, m.name
        assert method.__text_signature__ == "(" + ", ".join(
            "$self" if p == "self" else p for p in m.params) + ")", m.name
        assert method.__doc__ == m.doc, m.name
        params = list(inspect.signature(method).parameters.values())
        if not m.static:
            params = params[1:]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params), m.name
        assert [p.name for p in params] == [p for p in m.params if p != "self"], m.name
    tree, stub_cls = stub_class()
    assert ast.get_docstring(tree) == tarvix_rs.__doc__
    assert ast.get_docstring(stub_cls) == cls.__doc__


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
