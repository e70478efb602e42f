# The README's Python blocks run as written, in order, as one program, and
# print what their comments say: every top-level `print(...)  # text` line
# stands for one line of output.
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
        blocks = BLOCK.findall(f.read())
    code = "\n".join(blocks)
    expected = [m.group(1) for m in re.finditer(r"^print\(.*\)  # (.*)$", code, re.M)]
    return code, expected


@pytest.mark.skipif(tarvix.demo_dir() is None, reason="the demo model is not installed")
def test_readme_python_blocks_run_as_written(tmp_path):
    code, expected = readme_program()
    assert expected, "the README has no Python block with a printed result"
    script = tmp_path / "readme.py"
    script.write_text(code, encoding="utf-8")
    p = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                       cwd=tmp_path, timeout=300)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == expected
