"""Requests as people type them, for tools of the open universe (universe.py): the
wording (imperative, questions, indirect, terse fragments, politeness and filler, varied
order), values drawn from wide pools in every shape arguments take, and the compact call
the engine should print. A share of tool lists ends with the reserved "no call" tool, and
a share of those requests fit none of the listed tools.

Every string value of a target is written verbatim in the query, except enum values and
booleans, which are inferred from the wording ("in black and white" -> "grayscale",
"unlock" -> false); numbers may be written as words ("a dozen" -> 12).
"""
import json
import os
import random
import string
import sys

# The package's pure-Python parts, from the source tree only when it is not
# installed (an installed package also has the native engine).
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import data  # noqa: E402
import lexicon  # noqa: E402
import universe as U  # noqa: E402
from tarvix.nocall import NO_CALL_NAME, NO_CALL_TOOL  # noqa: E402

NO_CALL_TARGET = json.dumps({"name": NO_CALL_NAME, "arguments": {}}, separators=(",", ":"))

# ---------------------------------------------------------------------------
# Values. Each kind gives (text as written in the query, JSON value).

NUMBER_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
                "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"]
TENS = {30: "thirty", 40: "forty", 50: "fifty", 60: "sixty", 70: "seventy", 80: "eighty", 90: "ninety"}
IDIOMS = {12: ["a dozen"], 2: ["a couple of", "a pair of"], 6: ["half a dozen"], 100: ["a hundred"], 1: ["a", "one"],
          24: ["two dozen"]}


def number_text(n, rng, words_share=0.25):
    """A whole number as digits or, sometimes, words."""
    if n >= 0 and rng.random() < words_share:
        if n <= 20:
            return NUMBER_WORDS[n]
        if n in TENS:
            return TENS[n]
        if n < 100 and n // 10 * 10 in TENS:
            return TENS[n // 10 * 10] + rng.choice(["-", " "]) + NUMBER_WORDS[n % 10]
        if n >= 1000 and n % 1000 == 0:
            return "%dk" % (n // 1000)
    return str(n)


def decimal_text(x, rng, words_share=0.25):
    """A number with a fraction as digits or, for halves, sometimes words ("two and a half")."""
    if x > 0 and x * 2 == int(x * 2) and x != int(x) and x < 20 and rng.random() < words_share:
        return "a half" if x == 0.5 else NUMBER_WORDS[int(x)] + " and a half"
    return repr(x)


SYLLABLES = ["ka", "lo", "mi", "ren", "tor", "va", "shi", "bel", "dor", "fen", "gal", "hin", "jo", "kro", "lum",
             "nar", "ost", "pel", "quin", "ris", "sal", "tev", "ul", "vik", "wen", "yor", "zan", "bra", "cle", "dri"]


def invented_word(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))


class Pools:
    """The value pools of one split (training or held-out)."""

    def __init__(self, split):
        lex = lexicon.load()
        part = 0 if split == "train" else 1
        self.split = split
        self.p = {k: lexicon.split(v)[part] for k, v in lex["pools"].items()}
        self.nouns = lexicon.split(lex["words"]["noun"][:6000])[part]
        self.adjs = lexicon.split(lex["words"]["adj"][:3000])[part]
        self.examples = lexicon.split(lex["examples"])[part]
        cat = {k: data.split_values(v)[part] for k, v in data.SLOTS.items() if not k.isdigit()}
        self.cat = cat


def title_case(words):
    return " ".join(w.capitalize() if w not in ("of", "the", "and", "a", "in", "on") else w for w in words)


def make_value(rng, kind, pools):
    """(query text, JSON value) of one argument of the given kind."""
    P, invent = pools.p, pools.split == "train" and rng.random() < 0.3
    r = rng.random()
    if kind == "city":
        v = rng.choice(P["city"] + pools.cat["city"]) if not invent else invented_word(rng).capitalize()
        return v, v
    if kind == "country":
        return (v := rng.choice(P["country"])), v
    if kind == "person":
        v = rng.choice(P["first_name"]) if r < 0.6 else rng.choice(pools.cat["person"]) if r < 0.7 else \
            "%s %s" % (rng.choice(P["first_name"]), rng.choice(P["last_name"]))
        if invent:
            v = invented_word(rng).capitalize()
        return v, v
    if kind == "full_name":
        v = "%s %s" % (rng.choice(P["first_name"]), rng.choice(P["last_name"]))
        return v, v
    if kind == "email":
        v = "%s@%s" % (rng.choice(P["user_name"]), rng.choice(P["domain"]))
        return v, v
    if kind == "phone":
        v = rng.choice(["+1 555 %04d", "+44 20 7946 %04d", "555-%04d", "07700 90%04d", "+49 30 %04d 123"]) % \
            rng.randint(0, 9999)
        return v, v
    if kind in ("message", "item_text"):
        if r < 0.5:
            v = rng.choice(pools.examples)
        elif r < 0.8:
            v = rng.choice(pools.cat["message"] + pools.cat["note"])
        else:
            v = " ".join(rng.choice(pools.nouns + pools.adjs) for _ in range(rng.randint(2, 5)))
        return v, v
    if kind == "title":
        if r < 0.4:
            v = title_case([rng.choice(pools.adjs), rng.choice(pools.nouns)])
        elif r < 0.6:
            v = rng.choice(P["catch_phrase"])
        elif r < 0.8:
            v = rng.choice(pools.cat["event"])
        else:
            v = " ".join(rng.choice(pools.nouns) for _ in range(rng.randint(1, 3)))
        return v, v
    if kind == "topic":
        v = rng.choice(pools.cat["topic"]) if r < 0.3 else \
            " ".join(rng.choice(pools.adjs if i == 0 and r < 0.6 else pools.nouns) for i in range(rng.randint(1, 3)))
        return v, v
    if kind == "date":
        months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
                  "November", "December"]
        days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
        v = rng.choice([
            lambda: rng.choice(["today", "tomorrow", "tonight", "the day after tomorrow"]),
            lambda: rng.choice(["", "next ", "this "]) + rng.choice(days),
            lambda: "%s %d" % (rng.choice(months), rng.randint(1, 28)),
            lambda: "%d %s" % (rng.randint(1, 28), rng.choice(months)),
            lambda: "2025-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 28)),
            lambda: "%d/%d" % (rng.randint(1, 12), rng.randint(1, 28)),
            lambda: "the %d%s" % (lambda d: (d, "th" if 4 <= d <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(d % 10, "th")))(
                rng.randint(1, 28)),
        ])()
        return v, v
    if kind == "time":
        v = rng.choice([lambda: "%d%s" % (rng.randint(1, 12), rng.choice(["am", "pm", " am", " pm"])),
                        lambda: "%d:%02d" % (rng.randint(0, 23), rng.choice([0, 15, 30, 45, 5, 10, 20, 40, 50])),
                        lambda: "%d:%02d%s" % (rng.randint(1, 12), rng.choice([0, 15, 30, 45]), rng.choice(["am", "pm"])),
                        lambda: rng.choice(["noon", "midnight"])])()
        return v, v
    if kind in NUMERIC:
        lo, hi, units, decimals = NUMERIC[kind]
        if decimals and rng.random() < 0.4:
            n = round(rng.uniform(lo, hi), rng.randint(1, 2))
            if kind == "temperature" and rng.random() < 0.5:
                n = round(rng.uniform(lo, hi) * 2) / 2
            if n == int(n):
                n = int(n)
            text = decimal_text(n, rng)
        else:
            n = rng.randint(lo, hi)
            text = number_text(n, rng) if lo >= 0 else str(n)
            if n in IDIOMS and rng.random() < 0.3 and units:
                text = rng.choice(IDIOMS[n])
        unit = rng.choice(units) if units else ""
        if unit.startswith("$") or unit.startswith("£") or unit.startswith("€"):
            return unit + text, n
        return (text + (" " if unit and not unit.startswith("%") else "") + unit).strip(), n
    if kind == "expression":
        a, b = rng.randint(1, 999), rng.randint(1, 99)
        v = rng.choice(["%d*%d", "%d + %d", "%d/%d", "(%d+%d)*2", "%d^2 - %d", "%d - %d"]) % (a, b)
        return v, v
    if kind == "currency":
        v = rng.choice(pools.cat["currency"])
        return v, v
    if kind == "ticker":
        v = rng.choice(pools.cat["stock"]) if r < 0.5 else "".join(rng.choice(string.ascii_uppercase)
                                                                     for _ in range(rng.randint(2, 4)))
        return v, v
    if kind == "product":
        v = rng.choice(pools.cat["product"]) if r < 0.3 else "%s %s" % (rng.choice(pools.adjs), rng.choice(pools.nouns))
        return v, v
    if kind == "item":
        v = rng.choice(pools.cat["item"]) if r < 0.4 else rng.choice(pools.nouns)
        return v, v
    if kind == "song":
        v = rng.choice(pools.cat["song"]) if r < 0.3 else title_case([rng.choice(pools.adjs), rng.choice(pools.nouns)])
        return v, v
    if kind == "artist":
        v = rng.choice(pools.cat["artist"]) if r < 0.3 else "%s %s" % (rng.choice(P["first_name"]),
                                                                        rng.choice(P["last_name"]))
        return v, v
    if kind == "room":
        v = rng.choice(pools.cat["room"]) if r < 0.7 else "%s room" % rng.choice(pools.nouns)
        return v, v
    if kind == "device":
        v = rng.choice(["living room speaker", "kitchen display", "bedroom TV", "office printer", "phone", "laptop",
                        "tablet", "car", "%s speaker" % rng.choice(pools.nouns), "%s-%d" % (invented_word(rng),
                                                                                             rng.randint(1, 9))])
        return v, v
    if kind == "file":
        v = "%s%s.%s" % (rng.choice(pools.nouns), rng.choice(["", "_" + rng.choice(pools.nouns), "_%d" % rng.randint(1, 99),
                                                               "-v%d" % rng.randint(1, 5)]), rng.choice(P["file_ext"]))
        return v, v
    if kind == "url":
        v = rng.choice(["https://", "http://", "https://www.", ""]) + rng.choice(P["domain"]) + \
            rng.choice(["", "/" + rng.choice(pools.nouns), "/%s/%d" % (rng.choice(pools.nouns), rng.randint(1, 999))])
        return v, v
    if kind == "username":
        v = rng.choice(P["user_name"])
        return v, v
    if kind == "code":
        v = rng.choice(["", "A-", "ORD", "INV-", "BK", "TK-", "X"]) + str(rng.randint(1000, 999999))
        return v, v
    if kind == "language":
        v = rng.choice(pools.cat["lang"])
        return v, v
    if kind == "company":
        v = rng.choice(P["company"])
        return v, v
    if kind == "street":
        v = rng.choice(P["street"])
        return v, v
    if kind == "color":
        v = rng.choice(["red", "blue", "green", "warm white", "purple", "orange", "pink", "yellow", "cool white"]) \
            if r < 0.6 else rng.choice(P["color"])
        return v, v
    if kind == "dish":
        v = rng.choice(pools.cat["cuisine"]) if r < 0.5 else "%s %s" % (rng.choice(pools.adjs), rng.choice(pools.nouns))
        return v, v
    if kind == "airport":
        v = "".join(rng.choice(string.ascii_uppercase) for _ in range(3))
        return v, v
    if kind == "zip":
        v = rng.choice(["%05d" % rng.randint(1000, 99999), "SW%d %dAA" % (rng.randint(1, 20), rng.randint(1, 9))])
        return v, v
    if kind == "channel":
        v = rng.choice(["#", ""]) + rng.choice(pools.nouns) + rng.choice(["", "-team", "-chat", "s"])
        return v, v
    if kind == "tag":
        v = rng.choice(pools.nouns)
        return v, v
    raise KeyError(kind)


# kind -> (low, high, unit words, decimals allowed)
NUMERIC = {
    "minutes": (1, 120, ["minutes", "min", "minute", "mins"], False),
    "count": (1, 24, [], False),
    "limit": (1, 50, [], False),
    "people": (1, 12, ["people", "guests", "persons", ""], False),
    "nights": (1, 14, ["nights"], False),
    "percent": (0, 100, ["%", "percent", " percent"], False),
    "volume": (0, 10, [""], False),
    "temperature": (-10, 30, ["degrees", "°C", ""], True),
    "amount": (1, 2000, ["", "dollars", "euros", "$", "£", "€", "bucks", "quid"], True),
    "weight": (40, 150, ["kg", "kilos", "kilograms"], True),
    "distance": (1, 500, ["km", "miles", "kilometres"], True),
    "number": (-100, 1000, [""], True),
    "height": (140, 205, ["cm", "centimetres"], False),
    "rate": (1, 12, ["%", "percent"], True),
    "years": (1, 30, ["years"], False),
    "days": (1, 90, ["days"], False),
}


def list_value(rng, slot, pools):
    """An array argument: names or tags joined as people write them, or a range."""
    if slot.items == "integer":
        a = rng.randint(1, 40)
        b = a + rng.randint(1, 20)
        return rng.choice(["%d to %d", "%d-%d", "%d through %d"]) % (a, b), [a, b]
    vals = []
    for _ in range(rng.randint(2, 4)):
        v, _ = make_value(rng, slot.kind, pools)
        if v not in vals and "," not in v and " and " not in " %s " % v:
            vals.append(v)
    if len(vals) < 2:
        vals = vals or [invented_word(rng).capitalize()]
        return vals[0], vals
    text = ", ".join(vals[:-1]) + rng.choice([" and ", ", ", " & "]) + vals[-1]
    return text, vals


def object_value(rng, slot, pools):
    out, texts = {}, []
    for key, kind in slot.fields:
        t, v = make_value(rng, kind, pools)
        out[key] = v
        texts.append(t)
    return ", ".join(texts), out


# ---------------------------------------------------------------------------
# Wording.

TRAIN_OPENINGS = data.TRAIN_PREFIXES + ["I need to ", "I'd like to ", "hey can you ", "could you maybe ",
                                        "when you get a sec, ", "can I get you to ", "yo, ", "hiya, "]
TRAIN_CLOSINGS = data.TRAIN_SUFFIXES
EVAL_OPENINGS = data.EVAL_PREFIXES
EVAL_CLOSINGS = data.EVAL_SUFFIXES

CHITCHAT = ["tell me a joke", "how are you today", "what's the meaning of life", "who are you",
            "sing me a song", "what do you think about {n}", "write a poem about {n}", "thanks, that's all",
            "good night", "I'm bored", "what's your favourite {n}", "do you like {n}", "tell me something about {n}",
            "who invented the {n}", "why is the sky blue", "how do I become a better {n}", "hello there",
            "what can you do", "explain {n} to me", "I love {n}", "is {n} good for you", "recommend a {n} book"]


def phrase_for(rng, param, pools):
    """(text, JSON value) of one argument as the request states it."""
    s = param.slot
    if s.type == "enum":
        canon, words = rng.choice(s.choices)
        return rng.choice(words), canon
    if s.type == "boolean":
        value = rng.random() < 0.5
        return rng.choice(s.on if value else s.off), value
    if s.type == "array":
        text, value = list_value(rng, s, pools)
    elif s.type == "object":
        text, value = object_value(rng, s, pools)
    else:
        text, value = make_value(rng, s.kind, pools)
    phrase = rng.choice(s.phrases) if s.phrases else "{v}"
    if rng.random() < 0.12:  # the key named in the request, as some people write it
        phrase = rng.choice(["%s {v}", "%s: {v}", "%s is {v}", "with %s {v}", "%s = {v}"]) % param.key.replace("_", " ")
    return phrase.replace("{v}", text), value


def choose_params(rng, tool):
    """The required parameters and a random share of the optional ones."""
    share = rng.choice([0.0, 0.3, 0.6, 1.0])
    return [p for p in tool.params if p.required or rng.random() < share]


def render(rng, tool, pools):
    """(query, arguments by key, features) of one request for the tool."""
    chosen = choose_params(rng, tool)
    parts, args, feats = [], {}, set()
    for p in chosen:
        text, value = phrase_for(rng, p, pools)
        parts.append(text)
        args[p.key] = value
        feats.add(p.slot.type)
    bools = [i for i, p in enumerate(chosen) if p.slot.type == "boolean"]
    obj_word = rng.choice(tool.obj.words)
    ask = rng.choice(tool.action.asks)
    # A room or device often comes before the object: "turn off the bedroom fan".
    mods = [i for i, p in enumerate(chosen) if p.slot.kind in ("room", "device") and p.slot.type == "string"]
    if mods and "{o}" in ask and rng.random() < 0.4:
        obj_word = "%s %s" % (args[chosen[mods[0]].key], obj_word)
        parts[mods[0]] = None
        bools = [i - (i > mods[0]) for i in bools]
        parts = [x for x in parts if x is not None]
        feats.add("modifier")
    if bools and rng.random() < 0.7:
        # The boolean's own words carry the action: "unlock the front door".
        ask = parts.pop(bools[0]) + " the {o}{a}"
    order = list(range(len(parts)))
    rng.shuffle(order)
    parts = [parts[i] for i in order]
    front = []
    if parts and rng.random() < 0.15:
        front = [parts.pop(0)]
    joiner = rng.choice([" ", " ", " ", ", ", " and "])
    if not parts:
        a = ""
    elif joiner == " and " and len(parts) > 1:
        a = " " + " ".join(parts[:-1]) + " and " + parts[-1]
    else:
        a = " " + joiner.join(parts)
    if rng.random() < 0.2 and "the {o}" in ask:
        ask = ask.replace("the {o}", "{o}")  # terse
        feats.add("terse")
    body = ask.replace("{o}", obj_word).replace("{a}", a)
    if front:
        body = front[0] + rng.choice([", ", " "]) + body
    if any(isinstance(v, str) and body.startswith(v) for v in args.values()) or front:
        feats.add("front")  # the request starts with a value, whose case must stay
    return " ".join(body.split()), args, feats


def wrap(rng, body, split, starts_with_value=False):
    if split == "train":
        opening = rng.choice(TRAIN_OPENINGS) if rng.random() < 0.5 else ""
        closing = rng.choice(TRAIN_CLOSINGS) if rng.random() < 0.4 else ""
        if rng.random() < 0.15:
            opening = invented_word(rng) + rng.choice([", ", " "]) + opening
    else:
        opening = rng.choice(EVAL_OPENINGS) if rng.random() < 0.5 else ""
        closing = rng.choice(EVAL_CLOSINGS) if rng.random() < 0.4 else ""
    query = opening + body + closing
    if rng.random() < 0.4 and (opening or not starts_with_value):
        query = query[0].upper() + query[1:]
    if rng.random() < 0.3 and not query.endswith("?"):
        query += rng.choice(["?", ".", "!"])
    return query


# Actions that can serve the same request on one object ("show me the recipes" fits both
# get and search): a list never holds two of a group for one object.
ACTION_GROUPS = [{"get", "search", "list", "track"}, {"create", "book", "remind"}, {"delete", "cancel"},
                 {"convert", "calculate", "translate"}]


def interchangeable(a, b):
    return a == b or any(a in g and b in g for g in ACTION_GROUPS)


def pick_distractors(rng, target, concepts, k, split, mask_share, excluded):
    """k other tools: often the same object with another action (turnOnLights beside
    turnOffLights) or the same action on another object (sendEmail beside sendMessage),
    never one that could serve the target's requests as well."""
    same_obj = [c for c in concepts if c[0] is target.obj and not interchangeable(c[1].name, target.action.name)]
    same_act = [c for c in concepts if c[1] is target.action and c[0] is not target.obj]
    others = [c for c in concepts if c[0] is not target.obj]
    picked, seen = [], {(target.obj.name, target.action.name)}
    names = {data.to_snake_case(target.name), NO_CALL_NAME}
    for _ in range(k * 4):
        if len(picked) >= k:
            break
        r = rng.random()
        pool = same_obj if r < 0.3 and same_obj else same_act if r < 0.5 and same_act else others
        c = rng.choice(pool)
        if (c[0].name, c[1].name) in seen or (c[0] is target.obj and interchangeable(c[1].name, target.action.name)):
            continue
        tool = U.make_tool(rng, c[0], c[1], split, mask_share, excluded)
        if data.to_snake_case(tool.name) in names:  # two tools of one list never share a name
            continue
        seen.add((c[0].name, c[1].name))
        names.add(data.to_snake_case(tool.name))
        picked.append(tool)
    return picked


def target_text(tool_name, args_by_key, params):
    ordered = {p.key: args_by_key[p.key] for p in params if p.key in args_by_key}
    return json.dumps({"name": data.to_snake_case(tool_name), "arguments": ordered}, separators=(",", ":"),
                      ensure_ascii=False)


def tools_text(rng, schemas):
    return json.dumps(schemas, indent=2 if rng.random() < 0.2 else None, separators=(",", ":"), ensure_ascii=False)


class Generator:
    """Examples over one half of the universe ("train" or "eval")."""

    def __init__(self, split, mask_share=0.0, no_call_share=0.2, excluded=None):
        self.split = split
        self.pools = Pools(split)
        self.concepts = U.concepts(split)
        self.mask_share = mask_share
        self.no_call_share = no_call_share
        self.excluded = frozenset(U.handwritten_tool_names() if excluded is None else excluded)

    def example(self, rng):
        """One row: query, tools_json, target, tool (snake name or no_call), kind."""
        obj, action = rng.choice(self.concepts)
        tool = U.make_tool(rng, obj, action, self.split, self.mask_share, self.excluded)
        k = rng.choice([0, 1, 1, 2, 2, 2, 3, 3, 4, 5, 6, 7])
        tools = pick_distractors(rng, tool, self.concepts, k, self.split, self.mask_share, self.excluded)
        with_none = rng.random() < self.no_call_share
        none_fits = with_none and rng.random() < 0.5
        if not none_fits:
            tools.insert(rng.randint(0, len(tools)), tool)
        elif not tools:
            tools = pick_distractors(rng, tool, self.concepts, 1, self.split, self.mask_share, self.excluded)
        schemas = [t.schema for t in tools]
        if with_none:
            schemas.append(dict(NO_CALL_TOOL))
        if none_fits and rng.random() < 0.3:
            n = rng.choice(self.pools.nouns)
            body, feats = rng.choice(CHITCHAT).replace("{n}", n), {"chitchat"}
        else:
            body, args, feats = render(rng, tool, self.pools)
        query = wrap(rng, body, self.split, "front" in feats)
        others = [t.description for t in tools if t is not tool]
        if none_fits:
            return dict(query=query, tools_json=tools_text(rng, schemas), target=NO_CALL_TARGET, tool=NO_CALL_NAME,
                        kind="no_call", description="", others=others)
        kind = ("masked" if tool.masked else "boolean" if "boolean" in feats else "enum" if "enum" in feats
                else "list" if "array" in feats or "object" in feats else "terse" if "terse" in feats
                else "plain")
        return dict(query=query, tools_json=tools_text(rng, schemas), target=target_text(tool.name, args, tool.params),
                    tool=data.to_snake_case(tool.name), kind=kind, description=tool.description, others=others)


def catalogue_example(rng, no_call_share=0.2):
    """A request for the shipped catalogue (data.py), its list sometimes ending with the
    no-call tool."""
    row = data.make_train_example(rng)
    row["kind"] = "catalogue"
    row["others"] = [t["description"] for t in json.loads(row["tools_json"]) if t["description"] != row["description"]]
    if rng.random() < no_call_share:
        tools = json.loads(row["tools_json"])
        tools.append(dict(NO_CALL_TOOL))
        row["tools_json"] = json.dumps(tools, separators=(",", ":"), ensure_ascii=False)
    return row


if __name__ == "__main__":
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    gen = Generator(sys.argv[1] if len(sys.argv) > 1 else "train", mask_share=0.1)
    for _ in range(12):
        e = gen.example(rng)
        print(e["kind"], "|", e["query"], "=>", e["target"])
        print("   ", [t["name"] for t in json.loads(e["tools_json"])])
