# Tests for tarvix._native, the private module under the tarvix package:
# loading errors as the exceptions Python's own file functions raise, a
# vocabulary that does not belong to the weights, generation equal to
# tarvix_rs's run and stoppable from its callback.
import errno
import os
import pathlib

import pytest

from conftest import QUERIES, TOOLS_JSON, VOCAB, VOCAB_TEXT, build_model

from tarvix import _native


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("native")
    (d / "w.safetensors").write_bytes(build_model(seed=5, contrastive=(6, 5)))
    (d / "vocab.txt").write_text(VOCAB_TEXT, encoding="utf-8")
    (d / "short_vocab.txt").write_text("\n".join(VOCAB[:-1]), encoding="utf-8")
    (d / "latin1_vocab.txt").write_bytes(VOCAB_TEXT.encode("utf-8") + b"\n\xe9t\xe9")
    (d / "truncated.safetensors").write_bytes(b"\x10\x00\x00\x00\x00\x00\x00\x00{}")
    (d / "dir").mkdir()
    return d


@pytest.mark.parametrize("weights, vocab, exc, code, culprit", [
    ("missing", "vocab.txt", FileNotFoundError, errno.ENOENT, "missing"),
    ("w.safetensors", "missing", FileNotFoundError, errno.ENOENT, "missing"),
    ("dir", "vocab.txt", IsADirectoryError, errno.EISDIR, "dir"),
    ("w.safetensors", "dir", IsADirectoryError, errno.EISDIR, "dir"),
])
def test_unreadable_files_raise_the_os_error_naming_the_file(files, weights, vocab, exc, code,
                                                            culprit):
    with pytest.raises(exc) as info:
        _native.Engine.load(files / weights, files / vocab)
    assert info.value.errno == code
    assert info.value.filename == str(files / culprit)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_vocabulary_is_a_permission_error(files, tmp_path):
    vocab = tmp_path / "locked.txt"
    vocab.write_text(VOCAB_TEXT)
    vocab.chmod(0)
    with pytest.raises(PermissionError) as info:
        _native.Engine.load(files / "w.safetensors", vocab)
    assert info.value.filename == str(vocab)


@pytest.mark.parametrize("weights, vocab, culprit, message", [
    ("truncated.safetensors", "vocab.txt", "truncated.safetensors", "truncated header"),
    ("w.safetensors", "latin1_vocab.txt", "latin1_vocab.txt", "is not valid UTF-8 text"),
    ("w.safetensors", "short_vocab.txt", "short_vocab.txt",
     "has 44 entries but the weights file .* expects 45: the vocabulary does not belong"),
])
def test_unusable_models_raise_model_error(files, weights, vocab, culprit, message):
    with pytest.raises(_native.ModelError, match=message) as info:
        _native.Engine.load(str(files / weights), str(files / vocab))
    assert isinstance(info.value, ValueError)
    assert info.value.filename == str(files / culprit)


def test_from_bytes_refuses_a_path_for_the_weights_and_the_vocabulary(files):
    weights = (files / "w.safetensors").read_bytes()
    with pytest.raises(TypeError, match="argument 'weights'"):
        _native.Engine.from_bytes(str(files / "w.safetensors"), VOCAB_TEXT)
    # A path given as the vocabulary text is a one-entry vocabulary.
    with pytest.raises(_native.ModelError, match="has 1 entries but the weights expects 45"):
        _native.Engine.from_bytes(weights, str(files / "vocab.txt"))
    assert _native.Engine.from_bytes(bytearray(weights), VOCAB_TEXT).vocab_size() == 45


@pytest.fixture(scope="module")
def pair(files, tarvix_rs):
    """The same model as tarvix._native and as tarvix_rs."""
    native = _native.Engine.load(pathlib.Path(files / "w.safetensors"), files / "vocab.txt")
    rs = tarvix_rs.TarvixEngine.load(str(files / "w.safetensors"), str(files / "vocab.txt"))
    return native, rs


@pytest.mark.parametrize("query", QUERIES)
def test_unguided_generation_is_tarvix_rs_run(pair, query):
    native, rs = pair
    streamed = []
    text, ids, _, _ = native.generate(query, TOOLS_JSON)
    assert text == rs.run(query, TOOLS_JSON)
    rs.run_stream(query, TOOLS_JSON, lambda i, piece: streamed.append(i))
    assert ids == streamed


def test_a_raising_callback_stops_generation_at_once(pair):
    native, _ = pair
    calls = []

    def stop_at_third(token_id, piece):
        calls.append(token_id)
        if len(calls) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        native.generate(QUERIES[0], TOOLS_JSON, callback=stop_at_third)
    assert len(calls) == 3
    with pytest.raises(TypeError, match="argument 'callback'"):
        native.generate(QUERIES[0], TOOLS_JSON, callback=3)


def test_config_and_vocabulary(pair):
    native, rs = pair
    config = native.config()
    assert config["d_model"] == 8 and config["max_dec_len"] == 12
    assert config["activation"] == "swiglu" and config["contrastive_dim"] == 5
    assert native.vocab_size() == len(VOCAB)
    assert native.tokenize("weather in Paris") == [19, 20, 21]
    # The second and third rankings take the descriptions' embeddings from the
    # engine's store; the scores keep their bits.
    for query in ("mail bob", "mail bob", "weather"):
        assert native.rank_tools(query, ["Weather", "Send a mail"], 2) == \
            rs.retrieve_tools(query, ["Weather", "Send a mail"], 2)
    assert native.encode_contrastive("mail") == rs.encode_contrastive("mail")
