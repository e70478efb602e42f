# Type stub for tarvix._native, the private extension module the tarvix
# package is built on. Applications use tarvix.Engine instead.
import os
from typing import Callable, Dict, List, Optional, Sequence, SupportsIndex, Tuple, Union

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class ModelError(ValueError):
    filename: Optional[str]

class Engine:
    @staticmethod
    def load(weights_path: _Path, vocab_path: _Path) -> "Engine": ...
    @staticmethod
    def from_bytes(weights: Union[bytes, bytearray, memoryview], vocab_text: str) -> "Engine": ...
    def generate(
        self,
        query: str,
        tools_json: str,
        guided: bool = ...,
        callback: Optional[Callable[[int, str], object]] = ...,
    ) -> Tuple[str, List[int], bool, int]: ...
    def encode_contrastive(self, text: str) -> Optional[List[float]]: ...
    def rank_tools(
        self, query: str, descriptions: Sequence[str], k: SupportsIndex
    ) -> List[Tuple[int, float]]: ...
    def config(self) -> Dict[str, Union[int, float, str, bool]]: ...
    def tokenize(self, text: str) -> List[int]: ...
    def vocab_size(self) -> int: ...
