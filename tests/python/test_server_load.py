# The short run of the server's load test (tests/load/server_load.py): a
# hundred mixed valid, malformed and oversized requests at concurrency 8,
# one worker process killed half-way. Every valid request must be answered
# as it is alone or with a clean 503/504, and the server healthy afterwards.
import os
import sys

import pytest

from tarvix import models

pytest.importorskip("httpx")
pytest.importorskip("psutil")
pytest.importorskip("uvicorn")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "load"))


@pytest.mark.skipif(models.demo_dir() is None, reason="the demo model is not installed")
def test_short_load_with_a_killed_worker():
    import server_load
    lines = []
    report = server_load.run(requests=100, concurrency=8, workers=2, kill=True, out=lines.append)
    assert report["ok"], "\n".join(lines)
    assert len(report["killed"]) == 1 and report["restarts"] == 1
    valid = sum(c for kind, counts in report["outcomes"].items()
                if kind not in ("malformed", "oversized") for c in counts.values())
    correct = sum(counts.get("answered correctly", 0) for counts in report["outcomes"].values())
    assert correct >= valid - 8, "\n".join(lines)  # at most the requests in flight at the kill
