# Type stub for the tarvix_rs extension module: one class, TarvixEngine,
# built by load() or from_bytes(); instances are immutable and hold no
# per-request state.
from typing import Callable, Optional, Sequence, SupportsIndex, Tuple, List

__all__: List[str]

class TarvixEngine:
    @staticmethod
    def load(weights_path: str, vocab_path: str) -> "TarvixEngine":
        """Load from file paths."""
    @staticmethod
    def from_bytes(weights_bytes: bytes, vocab_text: str) -> "TarvixEngine":
        """Load from in-memory bytes (useful when the caller already has the weights buffered)."""
    def run(self, query: str, tools_json: str) -> str:
        """Run inference and return the final JSON tool-call string."""
    def run_stream(
        self, query: str, tools_json: str, callback: Callable[[int, str], object]
    ) -> str:
        """Run inference with a per-token callback, return the final JSON string.

        `callback` is called as `callback(token_id: int, piece: str)` for each
        generated token piece. The return value is the same post-processed string
        as `run()`.
        """
    def run_batch(self, examples: Sequence[Tuple[str, str]]) -> List[str]:
        """Run inference on a batch of (query, tools_json) pairs.

        Returns a list of result strings in the same order as the input.
        """
    def encode_contrastive(self, text: str) -> Optional[List[float]]:
        """Return the L2-normalised contrastive embedding for `text`, or None if
        the loaded weights have no contrastive head."""
    def contrastive_dim(self) -> int:
        """Dimension of the contrastive embedding (0 if no contrastive head)."""
    def retrieve_tools(
        self, query: str, tool_descriptions: Sequence[str], top_k: SupportsIndex
    ) -> List[Tuple[int, float]]:
        """Rank `tool_descriptions` by cosine similarity to `query`.

        Returns a list of `(index, score)` tuples sorted by descending score,
        truncated to `top_k`. Returns an empty list if no contrastive head is
        present in the loaded weights.
        """
