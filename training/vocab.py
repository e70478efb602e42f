"""Vocabulary for the demo model: trained with sentencepiece (BPE, byte fallback), exported
to the engine's text format (one token per line, tab, score), and a Python port of the
engine's tokenizer (scored merge mode) so training sees exactly the ids the engine will.

Fixed ids: 0 <pad>, 1 </s> (decoder start and stop), 2 <s>, 3 <unk>, 4 <call>, 5 <sep>.
<call> (id 4) is the piece the engine strips from the front of outputs; the model is never
trained to emit it, so stripping is a no-op safeguard. <sep> (id 5) separates query and tools.
"""
import heapq
import math
import os
import re
import tempfile

MARKER = "\u2581"
# Unicode White_Space, as the engine's normaliser uses it.
WHITE_SPACE = set(chr(c) for c in list(range(0x09, 0x0E)) + [0x20, 0x85, 0xA0, 0x1680] +
                  list(range(0x2000, 0x200B)) + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
RESERVED = ["<pad>", "</s>", "<s>", "<unk>", "<call>", "<sep>"]
RESERVED_SCORE = -1.0e9


def normalise(text):
    """Trim White_Space, prefix one marker, turn every whitespace run into one marker."""
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    if start == end:
        return ""
    out = [MARKER]
    prev_ws = False
    for ch in text[start:end]:
        if ch in WHITE_SPACE:
            if not prev_ws:
                out.append(MARKER)
            prev_ws = True
        else:
            out.append(ch)
            prev_ws = False
    return "".join(out)


class Tokenizer:
    """The engine's tokenizer in scored mode (the only mode the demo vocabulary uses)."""

    def __init__(self, vocab_text):
        self.id_to_token, self.scores, self.token_to_id = [], [], {}
        lines = vocab_text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        for i, line in enumerate(lines):
            if line.endswith("\r"):
                line = line[:-1]
            tok, _, score = line.partition("\t")
            try:
                s = float(score.strip())
            except ValueError:
                s = 0.0
            self.id_to_token.append(tok)
            self.scores.append(s)
            self.token_to_id[tok] = i

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(f.read())

    def __len__(self):
        return len(self.id_to_token)

    def _initial_pieces(self, norm):
        pieces = []
        for ch in norm:
            if ch in self.token_to_id:
                pieces.append(ch)
            else:
                for b in ch.encode("utf-8"):
                    pieces.append("<0x%02X>" % b)
        return pieces

    def _score(self, text):
        i = self.token_to_id.get(text)
        if i is None:
            return None
        s = self.scores[i]
        if math.isnan(s) or s == -math.inf:
            return None
        return s

    def encode(self, text):
        """Repeated best-score merge, leftmost among equal scores. A heap keyed by
        (-score, start position of the left piece) with lazy invalidation gives the
        same merge order as rescanning every pair each step, in O(n log n)."""
        norm = normalise(text)
        if not norm:
            return []
        return self._merge(norm)

    def encode_runs(self, text, cache):
        """encode() for a vocabulary whose pieces never cross runs (train_vocab's): the
        normalised text is merged run by run, each run's ids kept in cache."""
        out = []
        for run in NORM_RUN_RE.findall(normalise(text)):
            ids = cache.get(run)
            if ids is None:
                ids = cache[run] = self._merge(run)
            out += ids
        return out

    def _merge(self, norm):
        pieces = self._initial_pieces(norm)
        n = len(pieces)
        nxt = list(range(1, n + 1))
        prv = list(range(-1, n - 1))
        alive = [True] * n
        heap = []

        def push(i):
            j = nxt[i]
            if j < n:
                s = self._score(pieces[i] + pieces[j])
                if s is not None:
                    heapq.heappush(heap, (-s, i, pieces[i], pieces[j]))

        for i in range(n - 1):
            push(i)
        while heap:
            _, i, left, right = heapq.heappop(heap)
            j = nxt[i] if alive[i] else n
            if j >= n or pieces[i] != left or pieces[j] != right:
                continue
            pieces[i] = left + right
            alive[j] = False
            nxt[i] = nxt[j]
            if nxt[j] < n:
                prv[nxt[j]] = i
            if prv[i] >= 0:
                push(prv[i])
            push(i)
        out = []
        i = 0
        while i < n:
            out.append(self.token_to_id.get(pieces[i], 3))
            i = nxt[i]
        return out

    def encode_slow(self, text):
        """Literal rescan-every-pair version, used by tests to check encode()."""
        norm = normalise(text)
        if not norm:
            return []
        pieces = self._initial_pieces(norm)
        while len(pieces) >= 2:
            best, best_i = -math.inf, -1
            for i in range(len(pieces) - 1):
                s = self._score(pieces[i] + pieces[i + 1])
                if s is not None and s > best:
                    best, best_i = s, i
            if best_i < 0:
                break
            pieces[best_i:best_i + 2] = [pieces[best_i] + pieces[best_i + 1]]
        return [self.token_to_id.get(p, 3) for p in pieces]

    def token_piece(self, i):
        return self.id_to_token[i].replace(MARKER, " ") if 0 <= i < len(self.id_to_token) else ""

    def decode(self, ids):
        text = "".join(self.token_piece(i) for i in ids if 0 <= i < len(self.id_to_token))
        k = 0
        while k < len(text) and text[k] in WHITE_SPACE:
            k += 1
        return text[k:]


# Characters that may merge with each other into one piece. Word pieces hold letters and
# digits only and structural pieces hold JSON punctuation only; the marker and every other
# character stay single pieces. So a word is split into the same pieces wherever it stands
# (after a marker in the query, after a quote in the call), and the model copies a value
# piece by piece instead of having to respell it.
STRUCTURAL = set('{}[]":,')


def char_class(ch):
    if ch.isalnum():
        return "word"
    if ch in STRUCTURAL:
        return "json"
    return None


# A run of word characters (str.isalnum), a run of structural characters, or any single
# other character.
RUN_RE = re.compile(r'[^\W_]+|[%s]+|.' % re.escape("".join(sorted(STRUCTURAL))), re.S)


# The same runs in normalised text, where the marker stands alone.
NORM_RUN_RE = re.compile(r'%s|[^\W_]+|[%s]+|.' % (MARKER, re.escape("".join(sorted(STRUCTURAL)))), re.S)


def runs(text):
    """Split a text into runs of one mergeable class; other characters become single runs."""
    return [r for r in RUN_RE.findall(text) if r not in WHITE_SPACE]


def train_vocab(lines, vocab_size, out_path, seed=0):
    """Train a BPE model on the runs of the given text lines and write the engine vocabulary
    file: reserved ids, the marker, then the sentencepiece pieces with their scores."""
    import sentencepiece as spm
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            for line in lines:
                for r in runs(line):
                    f.write(r + "\n")
        prefix = os.path.join(tmp, "sp")
        spm.SentencePieceTrainer.train(
            input=corpus, model_prefix=prefix, model_type="bpe", vocab_size=vocab_size - 1,
            byte_fallback=True, character_coverage=1.0, normalization_rule_name="identity",
            add_dummy_prefix=False, remove_extra_whitespaces=True, split_by_unicode_script=False,
            split_digits=True, max_sentencepiece_length=16, max_sentence_length=16384,
            pad_id=0, eos_id=1, bos_id=2, unk_id=3, user_defined_symbols=["<call>", "<sep>"],
            pad_piece="<pad>", eos_piece="</s>", bos_piece="<s>", unk_piece="<unk>",
            num_threads=2, seed_sentencepiece_size=1000000, input_sentence_size=2000000,
            shuffle_input_sentence=True, minloglevel=2)
        sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
        rows = []
        for i in range(sp.get_piece_size()):
            piece, score = sp.id_to_piece(i), sp.get_score(i)
            if i < len(RESERVED):
                assert piece == RESERVED[i], (i, piece)
                score = RESERVED_SCORE
            assert MARKER not in piece or i < len(RESERVED), piece
            rows.append("%s\t%s" % (piece, repr(float(score))))
        rows.insert(len(RESERVED), "%s\t%s" % (MARKER, repr(0.0)))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    return Tokenizer.load(out_path)
