# The installed packages carry types that `mypy --strict` finds: a program
# using tarvix.Engine and tarvix_rs.TarvixEngine checks cleanly, and misuse of
# their results is reported (so the types are real, not Any).
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    import json
    from typing import List, Optional

    import tarvix
    import tarvix_rs

    def first_call(engine: tarvix.Engine, query: str) -> Optional[str]:
        tools = [{"name": "setTimer", "parameters": {"type": "object"}}]
        call: Optional[tarvix.ToolCall] = engine.call(query, tools, allow_none=True)
        return None if call is None else call.name

    def ranked(engine: tarvix.Engine) -> List[str]:
        return [r.name for r in engine.retrieve("q", json.dumps([{"name": "a"}]), 2)]

    def low_level(path: str) -> str:
        rs = tarvix_rs.TarvixEngine.load(path, path)
        return rs.run("q", "[]")
"""

BAD = """
    import tarvix
    import tarvix_rs

    engine = tarvix.Engine.load()
    call = engine.call("q", [{"name": "a"}])
    assert call is not None
    length: int = call.name
    text: int = tarvix_rs.TarvixEngine.load("w", "v").run("q", "[]")
"""


def mypy(tmp_path, code):
    path = tmp_path / "program.py"
    path.write_text(textwrap.dedent(code))
    p = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), str(path)],
                       capture_output=True, text=True, cwd=tmp_path, timeout=300)
    return p.returncode, p.stdout + p.stderr


def test_mypy_strict_finds_both_packages(tmp_path):
    code, out = mypy(tmp_path, GOOD)
    assert code == 0, out


def test_mypy_strict_reports_misuse(tmp_path):
    code, out = mypy(tmp_path, BAD)
    assert code == 1
    assert 'Incompatible types in assignment (expression has type "str", variable has type "int")' \
        in out
    assert out.count("error:") == 2, out
