# Reference-leak check without a debug interpreter: many calls on every path
# that allocates Python objects (results, callback arguments, discarded
# exceptions, conversion errors) must keep the resident set size flat.
import os

import pytest

from conftest import TOOLS_JSON, VOCAB_TEXT, build_model

# Keeping just the result string of every run call grows RSS by about 0.9 MB
# over the loop below, and a leaked callback argument tuple more; allocator
# noise measured here is 0 bytes.
RSS_BOUND_BYTES = 512 * 1024


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# Under a sanitizer build (scripts/sanitize.sh) freed memory sits in the
# sanitizer's quarantine, so RSS grows whatever the module does.
@pytest.mark.skipif(not os.path.exists("/proc/self/statm") or os.environ.get("TARVIX_SANITIZED"),
                    reason="needs /proc and the allocator of a plain build")
def test_rss_stays_flat_over_many_calls(tarvix_rs):
    engine = tarvix_rs.TarvixEngine.from_bytes(build_model(seed=5, contrastive=(6, 5)), VOCAB_TEXT)

    def raising(token_id, piece):
        raise ValueError(piece)

    def loop(runs, streams):
        for i in range(runs):
            engine.run("what is the weather in Paris" if i % 2 else "mail bob", TOOLS_JSON)
        for _ in range(streams):
            engine.run_stream("mail bob", TOOLS_JSON, raising)
        for _ in range(streams):
            engine.run_batch([("weather", TOOLS_JSON), ("", "")])
            engine.retrieve_tools("weather", ["a city", "a mail", ""], 2)
            engine.encode_contrastive("weather")
            for bad in (lambda: engine.run_batch([("a", "b"), ("c",)]),
                        lambda: engine.retrieve_tools("q", ["a"], 2.0),
                        lambda: engine.run(1, "")):
                try:
                    bad()
                except TypeError:
                    pass
        try:
            tarvix_rs.TarvixEngine.from_bytes(b"\x00" * 8, VOCAB_TEXT)
        except OSError:
            pass

    loop(1000, 100)  # warm caches and the allocator
    before = rss_bytes()
    loop(10_000, 1000)
    growth = rss_bytes() - before
    print(f"RSS growth over 10,000 run + 1,000 run_stream calls: {growth} bytes")
    assert growth < RSS_BOUND_BYTES
