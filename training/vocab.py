"""Vocabulary for the demo model: trained with sentencepiece (BPE, byte fallback) and
exported to the engine's text format (one token per line, tab, score). Text is tokenized by
the engine's own tokenizer (tarvix._native), so training sees exactly the ids the engine will.

Fixed ids: 0 <pad>, 1 </s> (decoder start and stop), 2 <s>, 3 <unk>, 4 <call>, 5 <sep>.
<call> (id 4) is the piece the engine strips from the front of outputs; the model is never
trained to emit it, so stripping is a no-op safeguard. <sep> (id 5) separates query and tools.
"""
import os
import re
import tempfile

from tarvix import _native

MARKER = "\u2581"
RESERVED = ["<pad>", "</s>", "<s>", "<unk>", "<call>", "<sep>"]
RESERVED_SCORE = -1.0e9


def normalise(text):
    """The engine's normalised text: White_Space trimmed, one marker in front, every white-space
    run one marker."""
    return _native.Tokenizer.normalize(text)


class Tokenizer:
    """The engine's tokenizer over a vocabulary text (scored merge mode for train_vocab's)."""

    def __init__(self, vocab_text):
        self.native = _native.Tokenizer(vocab_text)
        self.id_to_token = self.native.tokens()
        self.pieces = self.native.pieces()  # what each id prints: the marker as a space

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(f.read())

    def __len__(self):
        return len(self.id_to_token)

    def encode(self, text):
        return self.native.encode(text)

    def encode_runs(self, text, cache):
        """encode() for a vocabulary whose pieces never cross runs (train_vocab's): the
        normalised text is merged run by run, each run's ids kept in cache."""
        out = []
        for run in NORM_RUN_RE.findall(self.native.normalize(text)):
            ids = cache.get(run)
            if ids is None:
                ids = cache[run] = self.native.encode_normalized(run)
            out += ids
        return out

    def decode(self, ids):
        return self.native.decode(ids)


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


# In normalised text: the marker alone, a run of word characters (str.isalnum), a run of
# structural characters, or any single other character.
NORM_RUN_RE = re.compile(r'%s|[^\W_]+|[%s]+|.' % (MARKER, re.escape("".join(sorted(STRUCTURAL)))), re.S)


def runs(text):
    """Split a text into runs of one mergeable class; other characters become single runs and
    white space (the engine's White_Space) only separates."""
    return [r for r in NORM_RUN_RE.findall(normalise(text)) if r != MARKER]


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
