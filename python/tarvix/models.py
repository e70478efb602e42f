# Where model files are found: a directory holding "weights.safetensors" and
# "vocab.txt" (and, for the shipped demo, its tool catalogue "tools.json"),
# or an explicit weights and vocabulary path.
import os
from dataclasses import dataclass
from typing import Optional

WEIGHTS_FILE = "weights.safetensors"
VOCAB_FILE = "vocab.txt"
CATALOGUE_FILE = "tools.json"

_HERE = os.path.dirname(os.path.abspath(__file__))


class ModelNotFound(Exception):
    pass


@dataclass
class ModelFiles:
    weights: str
    vocab: str
    catalogue: Optional[str]  # the directory's tools.json, when there is one


def demo_dir() -> Optional[str]:
    """The shipped demo model: installed inside the package ("tarvix/demo"),
    or, when running from a source checkout, the repository's models/demo."""
    for d in (os.path.join(_HERE, "demo"),
              os.path.join(_HERE, os.pardir, os.pardir, "models", "demo")):
        if os.path.isfile(os.path.join(d, WEIGHTS_FILE)) and \
                os.path.isfile(os.path.join(d, VOCAB_FILE)):
            return os.path.normpath(d)
    return None


def from_dir(directory) -> ModelFiles:
    if not os.path.isdir(directory):
        raise ModelNotFound("model directory not found: %s" % directory)
    weights = os.path.join(directory, WEIGHTS_FILE)
    vocab = os.path.join(directory, VOCAB_FILE)
    for path in (weights, vocab):
        if not os.path.isfile(path):
            raise ModelNotFound("model directory %s has no %s" % (directory, os.path.basename(path)))
    catalogue = os.path.join(directory, CATALOGUE_FILE)
    return ModelFiles(weights, vocab, catalogue if os.path.isfile(catalogue) else None)


def resolve(model_dir=None, weights=None, vocab=None) -> ModelFiles:
    """The files named on the command line, or the demo model by default."""
    if weights is not None:
        return ModelFiles(weights, vocab, None)
    if model_dir is not None:
        return from_dir(model_dir)
    d = demo_dir()
    if d is None:
        raise ModelNotFound("the demo model is not installed; "
                            "pass --model DIR or --weights FILE --vocab FILE")
    return from_dir(d)
