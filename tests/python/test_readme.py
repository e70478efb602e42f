# The Python blocks of the README's quickstart run as written, in order, as
# one program, and print what their comments say: every top-level
# `print(...)  # text` line stands for one line of output. (The server
# section's block talks to a running server; tests/python/test_server.py
# covers that client.)
import os
import re
import subprocess
import sys

import pytest

import tarvix

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def readme_program():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Python quickstart\n")
    end = text.find("\n## ", start + 1)
    blocks = BLOCK.findall(text[start:end if end >= 0 else len(text)])
    code = "\n".join(blocks)
    expected = [m.group(1) for m in re.finditer(r"^print\(.*\)  # (.*)$", code, re.M)]
    return code, expected


@pytest.mark.skipif(tarvix.demo_dir() is None, reason="the demo model is not installed")
def test_readme_quickstart_runs_as_written(tmp_path):
    code, expected = readme_program()
    assert expected, "the README has no Python block with a printed result"
    script = tmp_path / "readme.py"
    script.write_text(code, encoding="utf-8")
    p = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                       cwd=tmp_path, timeout=300)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == expected
