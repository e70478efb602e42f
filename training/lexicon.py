"""The English the request generator draws on: synonyms and common words from WordNet,
word frequencies from wordfreq, and value pools (people, places, companies, addresses,
...) from faker, gathered once into training/lexicon.json.gz so that generating data
needs none of the three.

    python3 training/lexicon.py            # rebuild (needs requirements-train.txt and
                                           # Debian's wordnet-base data in /usr/share/wordnet)

Every pool is split once into a training and a held-out part (`split`): evaluation values
never occur in training requests.
"""
import gzip
import json
import os
import random
import re

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = os.path.join(HERE, "lexicon.json.gz")
WORDNET = "/usr/share/wordnet"
POS = {"noun": "n", "verb": "v", "adj": "a", "adv": "r"}
LOCALES = ["en_US", "en_GB", "en_AU", "en_IE", "de_DE", "fr_FR", "es_ES", "it_IT", "nl_NL", "pt_BR",
           "pl_PL", "sv_SE"]
WORD_RE = re.compile(r"^[a-z][a-z' -]*[a-z]$")


def read_index(pos):
    """Each lemma's synset offsets, most frequent sense first."""
    out = {}
    with open(os.path.join(WORDNET, "index." + pos), encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(" "):
                continue
            fields = line.split()
            n_synsets, n_ptrs = int(fields[2]), int(fields[3])
            out[fields[0].replace("_", " ")] = fields[6 + n_ptrs:6 + n_ptrs + n_synsets]
    return out


def read_wordnet(pos):
    """Synsets of one part of speech by offset: (lemmas in order, gloss, example sentences)."""
    out = {}
    with open(os.path.join(WORDNET, "data." + pos), encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(" "):
                continue
            head, _, gloss = line.partition(" | ")
            fields = head.split()
            n = int(fields[3], 16)
            lemmas = [re.sub(r"\(.*\)$", "", fields[4 + 2 * i]).replace("_", " ") for i in range(n)]
            parts = [p.strip() for p in gloss.strip().split(";")]
            examples = [p.strip('"') for p in parts if p.startswith('"') and p.endswith('"')]
            definition = "; ".join(p for p in parts if not p.startswith('"'))
            out[fields[0]] = (lemmas, definition, examples)
    return out


def build(seed=7):
    from faker import Faker
    from wordfreq import top_n_list, zipf_frequency

    def common(word, floor):
        return WORD_RE.match(word) is not None and zipf_frequency(word, "en") >= floor

    rng = random.Random(seed)
    frequent = set(top_n_list("en", 150))  # function words, which WordNet lists as rare senses
    lex = {"synonyms": {}, "words": {}, "glosses": [], "examples": []}
    for name, pos in POS.items():
        synsets = read_wordnet(name)
        words = {}
        # Synonyms of a word: the common lemmas of its most frequent sense.
        for lemma, offsets in read_index(name).items():
            if not common(lemma, 3.0):
                continue
            syn = [x.lower() for x in synsets[offsets[0]][0] if x.lower() != lemma and common(x.lower(), 3.0)]
            if syn:
                lex["synonyms"].setdefault(name, {})[lemma] = syn[:6]
            if common(lemma, 3.2) and lemma.isalpha() and len(lemma) >= 3 and lemma not in frequent:
                words[lemma] = zipf_frequency(lemma, "en")
        for lemmas, definition, examples in synsets.values():
            if examples:
                lex["examples"] += [e for e in examples if 12 <= len(e) <= 60 and e.isascii() and '"' not in e]
            if definition and definition.isascii() and len(definition) <= 120:
                lex["glosses"].append(definition)
        lex["words"][name] = sorted(words, key=lambda w: -words[w])
    rng.shuffle(lex["glosses"])
    lex["glosses"] = lex["glosses"][:20000]
    rng.shuffle(lex["examples"])
    lex["examples"] = lex["examples"][:8000]

    fakes = [Faker(loc) for loc in LOCALES]
    for i, f in enumerate(fakes):
        f.seed_instance(seed + i)

    class Mixed:
        """Values from every locale in turn (English ones twice as often)."""
        def __getattr__(self, name):
            return lambda: getattr(rng.choice(fakes + fakes[:4]), name)()

    fake, en = Mixed(), fakes[0]

    def pool(fn, n, keep=lambda v: True):
        seen = []
        got = set()
        for _ in range(n * 8):
            v = " ".join(fn().split())
            if v not in got and keep(v) and '"' not in v and "\\" not in v and "\n" not in v:
                got.add(v)
                seen.append(v)
            if len(seen) >= n:
                break
        return seen

    short = lambda v: len(v) <= 40  # noqa: E731
    lex["pools"] = {
        "first_name": pool(fake.first_name, 3000),
        "last_name": pool(fake.last_name, 3000),
        "city": pool(fake.city, 3000, short),
        "country": pool(en.country, 250, short),
        "company": pool(fake.company, 2000, short),
        "street": pool(fake.street_address, 2000, short),
        "job": pool(en.job, 600, short),
        "color": pool(en.color_name, 140),
        "domain": pool(en.domain_name, 1000),
        "file_ext": pool(en.file_extension, 60),
        "user_name": pool(en.user_name, 1500),
        "catch_phrase": pool(en.catch_phrase, 1500, short),
    }
    with gzip.open(PATH, "wt", encoding="utf-8", compresslevel=9) as f:
        json.dump(lex, f, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    return lex


_LEX = None


def load():
    global _LEX
    if _LEX is None:
        with gzip.open(PATH, "rt", encoding="utf-8") as f:
            _LEX = json.load(f)
    return _LEX


def split(values):
    """(training, held-out) parts of a pool: every fifth value is held out."""
    return ([v for i, v in enumerate(values) if i % 5 != 4], [v for i, v in enumerate(values) if i % 5 == 4])


def synonyms(word, pos):
    """Common synonyms of a word's most frequent sense as a noun, verb, adj or adv."""
    return load()["synonyms"][pos].get(word, [])


if __name__ == "__main__":
    lex = build()
    print({k: len(v) for k, v in lex["pools"].items()}, {k: len(v) for k, v in lex["synonyms"].items()},
          {k: len(v) for k, v in lex["words"].items()}, len(lex["glosses"]), len(lex["examples"]),
          "%.0f kB" % (os.path.getsize(PATH) / 1024))
