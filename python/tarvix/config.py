# The model configuration as the engine derives it from a container's
# metadata strings, each value with where it came from, and the tensor naming
# scheme the loader reads; both from the loader itself (tarvix._native).
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import _native


@dataclass
class Setting:
    value: object
    source: str   # "metadata", "metadata (max_seq_len)" or "default"
    note: str = ""  # why a present metadata value was not used


@dataclass
class Config:
    settings: Dict[str, Setting] = field(default_factory=dict)
    refusal: Optional[str] = None            # the engine's refusal message
    metadata: Dict[str, str] = field(default_factory=dict)

    def __getattr__(self, name):
        settings = self.__dict__.get("settings", {})
        if name in settings:
            return settings[name].value
        raise AttributeError(name)

    @property
    def head_dim(self):
        return self.d_model // self.num_heads

    @property
    def kv_dim(self):
        return self.head_dim * self.num_kv_heads

    def error(self) -> Optional[str]:
        """The engine's refusal message for this configuration, or None."""
        return self.refusal


def from_metadata(metadata: Dict[str, str]) -> Config:
    fields, refusal = _native.read_config(dict(metadata))
    settings = {}
    for name, value, key, ignored in fields:
        source = "default" if key is None else "metadata" if key == name else "metadata (%s)" % key
        note = "; ".join("metadata value %r not understood" % raw for raw in ignored)
        settings[name] = Setting(value, source, note)
    return Config(settings, refusal, dict(metadata))


# Tensor roles in the naming scheme.
LINEAR, VECTOR, SCALAR, EMBEDDING, HEAD = "linear", "vector", "scalar", "embedding", "head"


@dataclass
class Slot:
    """One tensor name the loader reads: its role and, for a linear weight,
    (in_feat, out_feat); for a vector, the length used when it is absent."""
    name: str
    role: str
    in_feat: int = 0
    out_feat: int = 0
    length: int = 0


def naming_scheme(c: Config) -> List[Slot]:
    """Every tensor name the loader reads for this (accepted) configuration,
    in the order it reads them."""
    return [Slot(*slot) for slot in _native.tensor_slots(c.metadata)]


def group_layout(in_feat) -> Tuple[int, int, int]:
    """(g, G, byte rows) of the 4-bit layout: g = min(I, 32) inputs per scale
    group, G = ceil(I / g) groups, (G * g) // 2 rows of packed bytes."""
    g = min(in_feat, 32)
    groups = -(-in_feat // g)
    return g, groups, groups * g // 2
