# Reference-leak check without a debug interpreter: many calls on every path
# that allocates Python objects (results, callback arguments, discarded
# exceptions, conversion errors) must keep the resident set size flat.
from conftest import RSS_BOUND_BYTES, TOOLS_JSON, VOCAB_TEXT, build_model, needs_plain_rss, rss_bytes


@needs_plain_rss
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
