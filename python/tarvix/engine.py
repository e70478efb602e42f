# Loading the tarvix_rs engine for the command line, and running a call with
# the process's standard error captured at the file-descriptor level, which
# is where the engine writes its warning lines.
import os
import sys
import tempfile


def capture_stderr(fn):
    """(fn(), text fn wrote to file descriptor 2, exception or None)."""
    sys.stderr.flush()
    saved = os.dup(2)
    result, error = None, None
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 2)
        try:
            result = fn()
        except Exception as e:  # reported to the caller with the captured text
            error = e
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        text = tmp.read().decode("utf-8", "replace")
    return result, text, error


def load(files):
    """TarvixEngine for ModelFiles; OSError with the engine's message when
    the weights or vocabulary cannot be loaded."""
    import tarvix_rs
    return tarvix_rs.TarvixEngine.load(files.weights, files.vocab)
