"""An open universe of tools: thousands of distinct tools composed from actions, objects
and parameter slots across the domains real tool lists cover, each written the way callers
write them (name styles, descriptions of one to three sentences with defaults and units,
the same meaning under different parameter keys).

The universe is split in two: the held-out half uses action verbs, objects and parameter
keys that the training half never uses in a tool, so generated evaluation lists hold only
tools the model has never seen.

A tool here is a `Tool`: its JSON schema as a caller would send it, plus what the request
generator (user_requests.py) needs to ask for it: the action, the object and, per parameter,
its slot.
"""
import random
import re
from dataclasses import dataclass, field

import lexicon

# ---------------------------------------------------------------------------
# Parameter slots. A slot is one meaning that tools ask for: its JSON type, the keys
# callers use for it (every fourth key is held out), the value kind the request generator
# draws from, the phrases that carry a value in a request ({v} is the value as written),
# and descriptions of the parameter. Enum slots list (canonical value, request words...);
# boolean slots list the words for true and for false.


@dataclass
class Slot:
    name: str
    type: str                      # string, integer, number, boolean, enum, array, object
    keys: list
    kind: str = ""                 # value kind (requests.VALUE_KINDS)
    phrases: list = field(default_factory=list)
    descs: list = field(default_factory=list)
    choices: list = field(default_factory=list)   # enum: [(canonical, [surface words])]
    on: list = field(default_factory=list)        # boolean: words meaning true
    off: list = field(default_factory=list)       # boolean: words meaning false
    items: str = ""                # array: "string" or "integer"
    fields: list = field(default_factory=list)    # object: [(key, kind)]


def S(name, typ, keys, kind="", phrases=(), descs=(), **kw):
    return Slot(name, typ, list(keys), kind, list(phrases), list(descs), **kw)


SLOTS = {s.name: s for s in [
    S("city", "string", ["city", "location", "town", "place", "city_name", "locality", "where"], "city",
      ["in {v}", "for {v}", "at {v}", "around {v}"], ["City name", "The city, e.g. Paris", "Name of the town or city"]),
    S("origin", "string", ["origin", "from", "departure_city", "start", "source_city", "leaving_from"], "city",
      ["from {v}", "leaving {v}", "out of {v}"], ["Departure city", "Where the trip starts"]),
    S("destination", "string", ["destination", "to", "arrival_city", "dest", "target_city", "going_to"], "city",
      ["to {v}", "for {v}", "arriving in {v}"], ["Arrival city", "Where the trip ends"]),
    S("country", "string", ["country", "nation", "country_name", "region", "territory"], "country",
      ["in {v}", "for {v}"], ["Country name"]),
    S("person", "string", ["recipient", "contact", "to", "person", "friend", "who", "addressee", "target_user"],
      "person", ["to {v}", "{v}", "for {v}", "with {v}"], ["Who to contact", "Contact name", "The person"]),
    S("full_name", "string", ["full_name", "name", "customer_name", "patient", "guest_name", "student"], "full_name",
      ["for {v}", "named {v}", "called {v}", "under {v}"], ["Full name of the person"]),
    S("email", "string", ["email", "email_address", "to_address", "mail", "recipient_email"], "email",
      ["to {v}", "at {v}"], ["Email address"]),
    S("phone", "string", ["phone", "phone_number", "number", "mobile", "tel"], "phone",
      ["at {v}", "on {v}", "to {v}"], ["Phone number with country code"]),
    S("message", "string", ["message", "text", "body", "content", "note_text", "msg", "words"], "message",
      ["saying {v}", "that {v}", ": {v}", "with the message {v}", "\"{v}\"", "to say {v}"],
      ["The message text", "Text to send", "What to say"]),
    S("subject", "string", ["subject", "title", "headline", "topic_line", "re"], "title",
      ["about {v}", "titled {v}", "with subject {v}", "called {v}"], ["Subject line"]),
    S("title", "string", ["title", "name", "label", "caption", "event_name", "heading"], "title",
      ["called {v}", "titled {v}", "named {v}", "{v}"], ["Title", "A short name for it"]),
    S("query", "string", ["query", "q", "search", "keywords", "term", "search_text", "phrase"], "topic",
      ["for {v}", "about {v}", "on {v}", "{v}", "matching {v}"], ["What to search for", "Search terms"]),
    S("topic", "string", ["topic", "subject", "category", "theme", "about", "area"], "topic",
      ["about {v}", "on {v}", "{v}"], ["The topic"]),
    S("date", "string", ["date", "day", "on", "when", "start_date", "for_date", "scheduled_date"], "date",
      ["on {v}", "for {v}", "{v}"], ["Date, e.g. 2024-05-01 or tomorrow", "The day", "When, as a date"]),
    S("time", "string", ["time", "at", "start_time", "hour", "at_time", "time_of_day"], "time",
      ["at {v}", "for {v}", "{v}"], ["Time of day, e.g. 7pm", "Start time"]),
    S("minutes", "integer", ["minutes", "duration", "duration_minutes", "mins", "length", "for_minutes"], "minutes",
      ["for {v}", "{v}"], ["Length in minutes", "Duration in minutes"]),
    S("count", "integer", ["count", "quantity", "number", "amount", "n", "how_many", "qty", "copies"], "count",
      ["{v}"], ["How many", "Number of items, default 1"]),
    S("limit", "integer", ["limit", "max_results", "top", "max", "size", "page_size"], "limit",
      ["top {v}", "{v} results", "at most {v}", "the first {v}"], ["Maximum number of results, default 10"]),
    S("people", "integer", ["guests", "party_size", "people", "travellers", "seats", "persons", "adults"], "people",
      ["for {v}", "{v}"], ["Number of people"]),
    S("nights", "integer", ["nights", "stay_length", "num_nights", "duration_nights", "length_of_stay"], "nights",
      ["for {v}"], ["Number of nights"]),
    S("percent", "integer", ["level", "brightness", "percent", "percentage", "intensity", "value_pct"], "percent",
      ["to {v}", "at {v}"], ["Level from 0 to 100", "Percentage, 0-100"]),
    S("volume", "integer", ["volume", "loudness", "level", "vol", "sound_level"], "volume",
      ["to {v}", "at {v}"], ["Volume from 0 to 10"]),
    S("temperature", "number", ["temperature", "temp", "target_temp", "degrees", "setpoint", "target"], "temperature",
      ["to {v}", "at {v}"], ["Target temperature in degrees Celsius", "Degrees"]),
    S("amount", "number", ["amount", "sum", "value", "price", "total", "money", "how_much"], "amount",
      ["{v}", "for {v}"], ["Amount of money", "The amount, in the account currency"]),
    S("weight", "number", ["weight", "kg", "mass", "weight_kg", "body_weight"], "weight",
      ["{v}", "of {v}"], ["Weight in kilograms"]),
    S("distance", "number", ["distance", "km", "length_km", "miles", "range"], "distance",
      ["{v}", "of {v}"], ["Distance in kilometres"]),
    S("x", "number", ["x", "a", "first", "value", "operand", "number", "input"], "number",
      ["{v}", "of {v}"], ["The number"]),
    S("y", "number", ["y", "b", "second", "other", "operand2", "divisor"], "number",
      ["and {v}", "by {v}", "{v}"], ["The second number"]),
    S("expression", "string", ["expression", "expr", "formula", "equation", "calc", "input_expression"], "expression",
      ["{v}", "of {v}"], ["A maths expression such as 2*(3+4)"]),
    S("currency_from", "string", ["from_currency", "base", "source_currency", "from", "currency"], "currency",
      ["from {v}", "{v}", "in {v}"], ["Currency code, e.g. USD"]),
    S("currency_to", "string", ["to_currency", "target", "target_currency", "to", "quote"], "currency",
      ["to {v}", "into {v}", "in {v}"], ["Currency code to convert to"]),
    S("ticker", "string", ["symbol", "ticker", "stock", "code", "instrument"], "ticker",
      ["{v}", "for {v}", "of {v}"], ["Stock ticker symbol"]),
    S("product", "string", ["product", "item", "article", "product_name", "what", "goods"], "product",
      ["{v}", "for {v}", "some {v}"], ["The product"]),
    S("item", "string", ["item", "entry", "thing", "what", "item_name", "element"], "item",
      ["{v}"], ["The item to add"]),
    S("song", "string", ["song", "track", "title", "song_name", "tune", "track_title"], "song",
      ["{v}"], ["Song title"]),
    S("artist", "string", ["artist", "band", "singer", "performer", "musician", "by"], "artist",
      ["by {v}", "from {v}", "{v}"], ["Artist or band name"]),
    S("room", "string", ["room", "area", "zone", "location", "space", "room_name"], "room",
      ["in the {v}", "{v}", "for the {v}"], ["Room name", "Which room"]),
    S("device", "string", ["device", "device_name", "target_device", "appliance", "unit", "gadget"], "device",
      ["on the {v}", "the {v}", "on {v}"], ["Device name"]),
    S("file", "string", ["file", "filename", "path", "document", "file_path", "doc"], "file",
      ["{v}", "called {v}", "named {v}"], ["File name or path"]),
    S("url", "string", ["url", "link", "address", "page", "website", "endpoint"], "url",
      ["{v}", "at {v}"], ["Full URL"]),
    S("user", "string", ["username", "user", "handle", "account", "login", "user_id"], "username",
      ["{v}", "for {v}", "user {v}"], ["User name"]),
    S("record_id", "string", ["id", "order_id", "record_id", "reference", "ref", "booking_ref", "ticket_id"], "code",
      ["{v}", "number {v}", "with id {v}", "#{v}"], ["Identifier", "Reference code"]),
    S("language", "string", ["language", "lang", "target_language", "to_language", "locale_name"], "language",
      ["to {v}", "into {v}", "in {v}"], ["Language name"]),
    S("company", "string", ["company", "business", "organisation", "vendor", "merchant", "employer"], "company",
      ["at {v}", "for {v}", "with {v}", "{v}"], ["Company name"]),
    S("address", "string", ["address", "street_address", "delivery_address", "location_address", "addr"], "street",
      ["to {v}", "at {v}"], ["Street address"]),
    S("color", "string", ["color", "colour", "shade", "hue", "tint"], "color",
      ["{v}", "to {v}"], ["Colour name"]),
    S("dish", "string", ["dish", "recipe", "meal", "food", "cuisine", "course"], "dish",
      ["{v}", "for {v}"], ["Dish or cuisine"]),
    S("airport", "string", ["airport", "airport_code", "iata", "station", "hub"], "airport",
      ["at {v}", "{v}", "from {v}"], ["Three-letter airport code"]),
    S("zip", "string", ["zip", "postcode", "postal_code", "zip_code", "post_code"], "zip",
      ["{v}", "in {v}"], ["Postal code"]),
    S("unit", "enum", ["unit", "units", "scale", "measure", "system"], choices=[
        ("celsius", ["in celsius", "in degrees C", "metric"]), ("fahrenheit", ["in fahrenheit", "in degrees F", "in F"])],
      descs=["Temperature unit, default celsius"]),
    S("mode", "enum", ["mode", "travel_mode", "transport", "by", "method", "profile"], choices=[
        ("driving", ["by car", "driving", "drive"]), ("walking", ["on foot", "walking", "walk"]),
        ("transit", ["by bus", "by train", "public transport"]), ("cycling", ["by bike", "cycling"])],
      descs=["How to travel, default driving"]),
    S("priority", "enum", ["priority", "importance", "urgency", "level", "prio"], choices=[
        ("low", ["low priority", "not urgent", "whenever"]), ("normal", ["normal priority", "regular priority"]),
        ("high", ["high priority", "urgent", "important"])], descs=["Priority, default normal"]),
    S("size", "enum", ["size", "cup_size", "portion", "dimension", "sizing"], choices=[
        ("small", ["small", "a small one"]), ("medium", ["medium", "regular", "a medium"]),
        ("large", ["large", "big", "a large"])], descs=["Size"]),
    S("sort", "enum", ["sort", "order", "sort_by", "ordering", "sort_order"], choices=[
        ("newest", ["newest first", "latest first", "most recent"]), ("oldest", ["oldest first", "earliest first"]),
        ("popular", ["most popular", "by popularity", "top rated"])], descs=["Sort order, default newest"]),
    S("format", "enum", ["format", "file_type", "output_format", "as", "export_as"], choices=[
        ("pdf", ["as a pdf", "as PDF", "in pdf"]), ("csv", ["as csv", "as a spreadsheet", "in CSV"]),
        ("docx", ["as a Word file", "as docx"])], descs=["Output format"]),
    S("color_mode", "enum", ["color_mode", "colour", "print_mode", "ink", "palette"], choices=[
        ("color", ["in colour", "in color", "full colour"]), ("grayscale", ["in black and white", "grayscale", "mono"])],
      descs=["Colour or grayscale, default color"]),
    S("cabin", "enum", ["cabin", "class", "seat_class", "fare_class", "travel_class"], choices=[
        ("economy", ["economy", "coach", "the cheap seats"]), ("business", ["business class", "business"]),
        ("first", ["first class"])], descs=["Cabin class"]),
    S("frequency", "enum", ["repeat", "frequency", "recurrence", "every", "interval"], choices=[
        ("daily", ["every day", "daily", "each day"]), ("weekly", ["every week", "weekly"]),
        ("monthly", ["every month", "monthly"]), ("once", ["just once", "one time only"])],
      descs=["How often it repeats, default once"]),
    S("period", "enum", ["period", "range", "timeframe", "window", "span"], choices=[
        ("day", ["today", "for the day", "daily"]), ("week", ["this week", "for the week", "weekly"]),
        ("month", ["this month", "for the month", "monthly"]), ("year", ["this year", "for the year", "yearly"])],
      descs=["Time period"]),
    S("state_on", "boolean", ["on", "enabled", "state", "power", "active", "switch_on"],
      on=["turn on", "switch on", "enable", "power up", "start"], off=["turn off", "switch off", "disable", "power down",
                                                                        "stop"], descs=["true to switch on"]),
    S("locked", "boolean", ["locked", "lock", "secure", "lock_state", "is_locked"],
      on=["lock", "secure", "bolt"], off=["unlock", "open", "unbolt"], descs=["true to lock, false to unlock"]),
    S("urgent", "boolean", ["urgent", "is_urgent", "flag", "important", "starred"],
      on=["mark it urgent", "flag it", "it's urgent", "as urgent"], off=["not urgent", "no rush on it"],
      descs=["Mark as urgent"]),
    S("notify", "boolean", ["notify", "send_notification", "alert", "remind", "notify_me"],
      on=["and notify me", "and let me know", "with a notification", "and alert me"],
      off=["without notifying me", "no notification", "silently"], descs=["Send a notification, default false"]),
    S("public", "boolean", ["public", "is_public", "shared", "visible", "open_to_all"],
      on=["publicly", "make it public", "for everyone"], off=["privately", "keep it private", "just for me"],
      descs=["Visible to everyone"]),
    S("recipients", "array", ["recipients", "attendees", "participants", "invitees", "members", "people"], "person",
      ["with {v}", "to {v}", "inviting {v}", "for {v}"], ["List of people"], items="string"),
    S("tags", "array", ["tags", "labels", "keywords", "categories", "topics"], "tag",
      ["tagged {v}", "with tags {v}", "labelled {v}"], ["Tags"], items="string"),
    S("pages", "array", ["pages", "page_range", "range", "span_pages", "page_span"], "range",
      ["pages {v}", "from page {v}"], ["First and last page"], items="integer"),
    S("shipping", "object", ["shipping", "deliver_to", "destination_address", "ship_to", "recipient_address"], "",
      ["to {v}", "to {v}"], ["Where to deliver"], fields=[("street", "street"), ("city", "city")]),
]}


# Held-out keys for slots whose every fourth key is a training key of another slot.
EXTRA_EVAL_KEYS = {"query": ["search_phrase"], "minutes": ["minute_count"], "x": ["num"],
                   "currency_from": ["source_ccy"], "currency_to": ["dest_ccy"], "item": ["list_entry"],
                   "room": ["room_label"], "mode": ["travel_by"], "priority": ["priority_level"],
                   "state_on": ["power_state"]}


def key_split(slot):
    """(training keys, held-out keys) of a slot: every fourth key is held out, unless
    another slot trains on it."""
    train = [k for i, k in enumerate(slot.keys) if i % 4 != 3]
    held = [k for i, k in enumerate(slot.keys) if i % 4 == 3 and k not in TRAIN_KEYS]
    return train, held + EXTRA_EVAL_KEYS.get(slot.name, [])


# ---------------------------------------------------------------------------
# Actions: the words of a tool name (split: every fourth held out), the verbs a
# description uses, and the request wordings ({o} the object, {a} the stated arguments).

@dataclass
class Action:
    name: str
    names: list
    desc_verbs: list
    asks: list


def A(name, names, desc_verbs, asks):
    return Action(name, list(names), list(desc_verbs), list(asks))


ACTIONS = {a.name: a for a in [
    A("get", ["get", "fetch", "lookup", "retrieve", "read", "check", "show", "query"],
      ["Gets", "Returns", "Looks up", "Retrieves", "Fetches", "Shows"],
      ["what's the {o}{a}", "what is the {o}{a}", "get the {o}{a}", "show me the {o}{a}", "check the {o}{a}",
       "look up the {o}{a}", "tell me the {o}{a}", "{o}{a}", "how's the {o}{a}", "I need the {o}{a}",
       "can you check the {o}{a}", "give me the {o}{a}"]),
    A("search", ["search", "find", "lookup", "query", "browse", "discover", "scan", "seek"],
      ["Searches for", "Finds", "Looks for", "Lists matching"],
      ["find {o}{a}", "search for {o}{a}", "look for {o}{a}", "any {o}{a}", "I'm looking for {o}{a}",
       "search {o}{a}", "show me {o}{a}", "{o}{a}", "are there any {o}{a}", "help me find {o}{a}"]),
    A("create", ["create", "add", "new", "make", "insert", "register", "post", "open"],
      ["Creates", "Adds", "Makes", "Registers"],
      ["create a {o}{a}", "add a {o}{a}", "make a new {o}{a}", "new {o}{a}", "set up a {o}{a}",
       "I'd like a new {o}{a}", "put in a {o}{a}", "start a {o}{a}"]),
    A("delete", ["delete", "remove", "drop", "erase", "clear", "purge", "discard", "destroy"],
      ["Deletes", "Removes", "Erases"],
      ["delete the {o}{a}", "remove the {o}{a}", "get rid of the {o}{a}", "erase the {o}{a}", "{o} delete{a}",
       "scrap the {o}{a}", "I don't need the {o}{a} anymore, delete it"]),
    A("update", ["update", "set", "change", "edit", "modify", "adjust", "configure", "patch"],
      ["Updates", "Changes", "Sets", "Adjusts"],
      ["set the {o}{a}", "change the {o}{a}", "update the {o}{a}", "adjust the {o}{a}", "{o}{a}",
       "put the {o}{a}", "make the {o}{a}", "can you change the {o}{a}"]),
    A("send", ["send", "post", "dispatch", "deliver", "push", "share", "transmit", "forward"],
      ["Sends", "Delivers", "Posts"],
      ["send a {o}{a}", "send {o}{a}", "shoot off a {o}{a}", "drop a {o}{a}", "fire off a {o}{a}",
       "{o}{a}", "I want to send a {o}{a}", "get a {o} out{a}"]),
    A("book", ["book", "reserve", "schedule", "hold", "secure", "arrange", "claim", "request"],
      ["Books", "Reserves", "Schedules"],
      ["book a {o}{a}", "reserve a {o}{a}", "get me a {o}{a}", "I need a {o}{a}", "grab a {o}{a}",
       "can I book a {o}{a}", "{o}{a}", "sort out a {o}{a}"]),
    A("cancel", ["cancel", "abort", "revoke", "void", "withdraw", "annul", "stop", "terminate"],
      ["Cancels", "Calls off", "Revokes"],
      ["cancel the {o}{a}", "call off the {o}{a}", "cancel my {o}{a}", "I want to cancel the {o}{a}",
       "{o} cancel{a}", "scrap my {o}{a}"]),
    A("turn_on", ["turn_on", "enable", "switch_on", "activate", "start", "power_on", "on", "open"],
      ["Turns on", "Switches on", "Enables", "Powers on"],
      ["turn on the {o}{a}", "switch on the {o}{a}", "{o} on{a}", "get the {o} going{a}", "start the {o}{a}",
       "power up the {o}{a}", "can you turn the {o} on{a}", "I want the {o} on{a}"]),
    A("turn_off", ["turn_off", "disable", "switch_off", "deactivate", "stop", "power_off", "off", "kill"],
      ["Turns off", "Switches off", "Disables", "Powers down"],
      ["turn off the {o}{a}", "switch off the {o}{a}", "{o} off{a}", "shut the {o} off{a}", "stop the {o}{a}",
       "kill the {o}{a}", "can you turn the {o} off{a}", "no more {o}{a}"]),
    A("play", ["play", "start", "stream", "listen", "queue", "put_on", "resume", "cue"],
      ["Plays", "Streams", "Starts playing"],
      ["play {o}{a}", "put on {o}{a}", "I want to hear {o}{a}", "stream {o}{a}", "start {o}{a}",
       "queue up {o}{a}", "{o}{a}"]),
    A("convert", ["convert", "transform", "translate", "change", "exchange", "calc", "map", "turn"],
      ["Converts", "Translates", "Changes"],
      ["convert{a}", "how much is{a}", "what's{a}", "change{a}", "turn{a}", "{a}"]),
    A("calculate", ["calculate", "compute", "calc", "evaluate", "solve", "estimate", "measure", "work_out"],
      ["Calculates", "Computes", "Works out"],
      ["calculate the {o}{a}", "what's the {o}{a}", "compute the {o}{a}", "work out the {o}{a}",
       "how much is the {o}{a}", "{o}{a}", "figure out the {o}{a}"]),
    A("list", ["list", "show", "all", "get_all", "view", "browse", "display", "enumerate"],
      ["Lists", "Shows all", "Returns every"],
      ["list my {o}{a}", "show all {o}{a}", "what {o} do I have{a}", "show me the {o}{a}", "{o}{a}",
       "list the {o}{a}", "which {o} are there{a}"]),
    A("lock", ["lock", "secure", "close", "bolt", "seal", "shut", "latch", "fasten"],
      ["Locks", "Secures"],
      ["lock the {o}{a}", "secure the {o}{a}", "{o} lock{a}", "make sure the {o} is locked{a}", "close the {o}{a}"]),
    A("unlock", ["unlock", "open", "release", "unbolt", "unseal", "unlatch", "free", "pop"],
      ["Unlocks", "Opens"],
      ["unlock the {o}{a}", "open the {o}{a}", "{o} open{a}", "let me into the {o}{a}", "pop open the {o}{a}"]),
    A("track", ["track", "status", "trace", "follow", "monitor", "where_is", "locate", "watch"],
      ["Tracks", "Returns the status of", "Follows"],
      ["where is my {o}{a}", "track the {o}{a}", "status of the {o}{a}", "{o} status{a}", "has the {o} arrived{a}",
       "any news on the {o}{a}"]),
    A("pay", ["pay", "transfer", "settle", "send_money", "remit", "charge", "pay_out", "refund"],
      ["Pays", "Transfers money for", "Settles"],
      ["pay {a}", "send{a}", "transfer{a}", "pay the {o}{a}", "settle the {o}{a}", "{o}{a}"]),
    A("print", ["print", "output", "print_out", "render", "publish", "hardcopy", "typeset", "plot"],
      ["Prints", "Sends to the printer"],
      ["print {a}", "print the {o}{a}", "print out{a}", "{o}{a}", "I need a printout of{a}"]),
    A("translate", ["translate", "interpret", "localize", "render", "transcribe", "convert", "gloss", "say"],
      ["Translates", "Renders"],
      ["translate{a}", "how do you say{a}", "what's{a}", "{a}"]),
    A("remind", ["remind", "alert", "notify", "ping", "nudge", "reminder", "prompt", "warn"],
      ["Reminds", "Sets a reminder to"],
      ["remind me{a}", "set a reminder{a}", "don't let me forget{a}", "ping me{a}", "nudge me{a}"]),
    A("rate", ["rate", "review", "score", "grade", "like", "star", "judge", "vote"],
      ["Rates", "Reviews"],
      ["rate the {o}{a}", "give the {o}{a}", "review the {o}{a}", "{o}{a}"]),
]}


# ---------------------------------------------------------------------------
# Objects by domain: name words (a snake phrase), request words, description nouns, and
# per action the slots the tool takes (required first, marked "!").

@dataclass
class Obj:
    name: str
    domain: str
    words: list               # how requests and descriptions call it
    actions: dict             # action -> list of slot names, "!" for required


def O(name, domain, words, **actions):
    return Obj(name, domain, list(words), {a: list(s) for a, s in actions.items()})


OBJECTS = [
    # home and devices
    O("lights", "home", ["lights", "light", "lamps", "lighting"], turn_on=["!room", "percent", "color"],
      turn_off=["!room"], update=["!room", "!percent"]),
    O("thermostat", "home", ["thermostat", "heating", "temperature"], update=["!temperature", "room", "unit"],
      get=["room", "unit"]),
    O("door_lock", "home", ["front door", "door", "lock", "back door"], lock=["device"], unlock=["device"],
      update=["!locked", "device"]),
    O("fan", "home", ["fan", "ceiling fan", "ventilation"], turn_on=["room", "percent"], turn_off=["room"]),
    O("vacuum", "home", ["robot vacuum", "vacuum", "hoover", "cleaner"], turn_on=["room", "mode_size"],
      turn_off=[]),
    O("blinds", "home", ["blinds", "curtains", "shades", "shutters"], update=["!room", "!percent"],
      lock=["room"]),
    O("sprinkler", "garden", ["sprinklers", "sprinkler", "irrigation", "garden watering"],
      turn_on=["area_minutes", "room"], turn_off=[]),
    O("oven", "home", ["oven", "cooker"], turn_on=["!temperature", "minutes"], turn_off=[]),
    O("garage_door", "home", ["garage door", "garage"], unlock=[], lock=[]),
    O("alarm_system", "home", ["alarm system", "security alarm", "burglar alarm"], turn_on=["notify"],
      turn_off=["record_id"]),
    O("speaker_volume", "media", ["volume", "sound", "speaker volume"], update=["!volume", "device"]),
    O("tv", "media", ["tv", "television", "telly"], turn_on=["device"], turn_off=["device"]),
    # media
    O("song", "media", ["song", "track", "tune"], play=["!song", "artist", "device"], search=["!query", "artist", "limit"]),
    O("playlist", "media", ["playlist", "mix"], play=["!title", "device"], create=["!title", "public", "tags"],
      delete=["!title"]),
    O("podcast", "media", ["podcast", "show", "episode"], play=["!title", "device"], search=["!query", "sort", "limit"]),
    O("movie", "media", ["movie", "film", "showtimes"], search=["!query", "city", "date"], rate=["!title", "!count"]),
    O("audiobook", "media", ["audiobook", "book"], play=["!title", "device"], search=["!query", "language"]),
    O("photo", "media", ["photos", "pictures", "pics"], search=["!query", "date", "limit"], delete=["!file"],
      send=["!file", "!person"]),
    # messaging
    O("text_message", "messaging", ["message", "text", "sms", "note"], send=["!person", "!message", "urgent"],
      search=["!query", "person", "limit"]),
    O("email", "messaging", ["email", "mail", "e-mail"], send=["!email", "subject", "!message"],
      search=["!query", "person", "limit", "sort"], delete=["!record_id"]),
    O("chat_post", "messaging", ["post", "chat message", "update"], send=["!topic_channel", "!message"],
      create=["!message", "public", "tags"]),
    O("phone_call", "messaging", ["call", "phone call", "ring"], book=["!person", "date", "time"],
      create=["!phone"]),
    O("group_invite", "messaging", ["invite", "invitation"], send=["!recipients", "message", "date"]),
    # calendars and reminders
    O("calendar_event", "calendar", ["event", "meeting", "appointment", "entry"],
      create=["!title", "date", "time", "minutes", "recipients"], delete=["!title", "date"],
      list=["date", "limit"], update=["!title", "!date", "time"]),
    O("reminder", "calendar", ["reminder", "todo", "task", "to-do"], create=["!message", "date", "time", "frequency",
                                                                        "priority"],
      delete=["!message"], list=["date", "priority"]),
    O("timer", "calendar", ["timer", "countdown"], create=["!minutes", "title"], cancel=["title"]),
    O("alarm", "calendar", ["alarm", "wake-up alarm", "alarm clock"], create=["!time", "frequency", "title"],
      cancel=["time"]),
    # travel
    O("flight", "travel", ["flight", "flights", "plane tickets"], search=["!origin", "!destination", "date", "cabin",
                                                                          "people"],
      book=["!origin", "!destination", "!date", "cabin", "people"], track=["!record_id"]),
    O("hotel", "travel", ["hotel", "hotel room", "room", "place to stay"], book=["!city", "date", "nights", "people"],
      search=["!city", "date", "nights", "limit"], cancel=["!record_id"]),
    O("taxi", "travel", ["taxi", "cab", "ride"], book=["!address", "time", "people"], cancel=["record_id"]),
    O("directions", "travel", ["directions", "route", "way"], get=["!destination", "origin", "mode"]),
    O("train_ticket", "travel", ["train ticket", "train", "rail ticket"], book=["!origin", "!destination", "date",
                                                                              "time", "people"],
      search=["!origin", "!destination", "date"]),
    O("rental_car", "travel", ["rental car", "hire car", "car rental"], book=["!city", "!date", "minutes_days", "size"]),
    O("weather", "travel", ["weather", "forecast", "temperature outside"], get=["!city", "date", "unit"]),
    # shopping
    O("cart_item", "shopping", ["cart", "basket", "shopping cart"], create=["!product", "count", "size"],
      delete=["!product"]),
    O("grocery_list", "shopping", ["shopping list", "grocery list", "list"], create=["!item", "count"],
      delete=["!item"], list=[]),
    O("order", "shopping", ["order", "package", "parcel", "delivery"], track=["!record_id"], cancel=["!record_id"],
      create=["!product", "count", "shipping"]),
    O("product", "shopping", ["products", "deals", "items"], search=["!query", "amount_max", "sort", "limit"]),
    O("restaurant", "shopping", ["restaurant", "table", "place to eat"], book=["!company", "!date", "time", "people"],
      search=["!dish", "city", "limit"]),
    # finance
    O("stock_price", "finance", ["stock price", "share price", "quote"], get=["!ticker", "period"]),
    O("exchange_rate", "finance", ["exchange rate", "currency", "money"], convert=["!amount", "!currency_from",
                                                                                  "!currency_to"]),
    O("payment", "finance", ["payment", "money", "transfer"], pay=["!person", "!amount", "message"],
      list=["period", "limit"]),
    O("bill", "finance", ["bill", "invoice", "utility bill"], pay=["!record_id", "amount"], list=["period"],
      create=["!company", "!amount", "date"]),
    O("balance", "finance", ["balance", "account balance", "funds"], get=["user"]),
    O("budget", "finance", ["budget", "spending limit"], update=["!topic", "!amount", "period"], get=["topic", "period"]),
    # maths and science
    O("tip", "maths", ["tip", "gratuity", "service charge"], calculate=["!amount", "percent", "people"]),
    O("bmi", "health", ["bmi", "body mass index"], calculate=["!weight", "!height_cm"]),
    O("calculator", "maths", ["result", "answer", "sum"], calculate=["!expression"]),
    O("unit_conversion", "maths", ["units", "measurement"], convert=["!distance", "unit_dist"]),
    O("loan_payment", "finance", ["loan payment", "mortgage payment", "monthly repayment"],
      calculate=["!amount", "!rate_pct", "!years"]),
    O("square_root", "maths", ["square root", "root"], calculate=["!x"]),
    O("percentage", "maths", ["percentage", "percent"], calculate=["!x", "!y"]),
    # developer and web
    O("web_page", "web", ["web page", "page", "website", "site"], get=["!url"], search=["!query", "limit", "language"]),
    O("repository", "developer", ["repository", "repo", "project"], create=["!title", "public", "message"],
      delete=["!title"], search=["!query", "sort", "limit"]),
    O("issue_ticket", "developer", ["issue", "bug report", "ticket"], create=["!title", "message", "priority", "tags"],
      update=["!record_id", "priority"], cancel=["!record_id"]),
    O("deployment", "developer", ["deployment", "release", "build"], create=["!title", "message"],
      cancel=["!record_id"], track=["!record_id"]),
    O("api_key", "developer", ["api key", "token", "access key"], create=["!title", "minutes_days"],
      delete=["!record_id"]),
    O("server", "developer", ["server", "instance", "machine"], turn_on=["!device"], turn_off=["!device"],
      get=["!device"]),
    # databases and records
    O("customer_record", "records", ["customer", "customer record", "client"], create=["!full_name", "email", "phone"],
      search=["!full_name", "limit"], delete=["!record_id"], update=["!record_id", "email", "phone", "address"]),
    O("contact", "records", ["contact", "address book entry"], create=["!full_name", "phone", "email", "company"],
      search=["!query"], delete=["!full_name"]),
    O("spreadsheet_row", "records", ["row", "spreadsheet row", "record"], create=["!file", "!message"],
      delete=["!file", "!count"]),
    O("document", "records", ["document", "doc", "file", "report"], print=["!file", "count", "color_mode", "pages"],
      send=["!file", "!email"], search=["!query", "format"], convert=["!file", "!format"], create=["!title", "format"]),
    # health
    O("workout", "health", ["workout", "exercise", "training session"], create=["!topic", "!minutes", "date"],
      list=["period"]),
    O("medication_reminder", "health", ["medication reminder", "pill reminder", "medicine"],
      create=["!item", "!time", "frequency"]),
    O("doctor_appointment", "health", ["doctor's appointment", "appointment", "checkup"],
      book=["!date", "time", "full_name", "message"], cancel=["!record_id"]),
    O("water_intake", "health", ["water intake", "water", "glasses of water"], create=["!count", "time"],
      get=["period"]),
    O("sleep_log", "health", ["sleep", "sleep log"], get=["date", "period"]),
    # education
    O("flashcard", "education", ["flashcard", "card", "study card"], create=["!message", "tags"],
      list=["tags", "limit"]),
    O("word_definition", "education", ["definition", "meaning", "word"], get=["!query", "language"]),
    O("translation", "education", ["translation", "phrase"], translate=["!message", "!language"]),
    O("course", "education", ["course", "class", "lesson"], search=["!query", "language", "limit"],
      book=["!title", "date", "full_name"]),
    O("quiz", "education", ["quiz", "test", "practice test"], create=["!topic", "count", "level_enum"]),
    # held-out-looking everyday objects (split decides which half sees them)
    O("printer_queue", "devices", ["printer queue", "print queue", "print jobs"], list=["device"],
      delete=["!record_id"], cancel=["record_id", "device"]),
    O("parcel_locker", "devices", ["parcel locker", "locker", "pickup box"], unlock=["!record_id", "zip"],
      search=["!zip", "limit"]),
    O("tennis_court", "sports", ["tennis court", "court"], book=["!date", "time", "minutes", "people"],
      cancel=["!record_id"]),
    O("gym_class", "sports", ["gym class", "fitness class", "spin class"], book=["!title", "date", "time"],
      search=["date", "topic"]),
    O("plant_watering", "garden", ["plants", "plant watering", "garden"], remind=["!item", "frequency", "time"]),
    O("pet_feeder", "home", ["pet feeder", "cat feeder", "dog feeder"], turn_on=["count", "time"],
      update=["!count", "time"]),
    O("coffee_machine", "home", ["coffee machine", "coffee maker", "espresso machine"], turn_on=["size", "count"],
      turn_off=[]),
    O("car_charger", "home", ["car charger", "ev charger", "charging"], turn_on=["percent", "time"], turn_off=[],
      get=[]),
    O("library_book", "education", ["library book", "book loan", "library loan"], book=["!title", "full_name"],
      search=["!query", "limit"], update=["!record_id", "date"]),
    O("parking", "travel", ["parking spot", "parking", "parking space"], book=["!address", "date", "time",
                                                                                "minutes"],
      pay=["!zip", "!minutes"]),
    O("recipe", "food", ["recipe", "recipes", "dish"], search=["!dish", "minutes", "limit"], get=["!dish", "people"]),
    O("food_delivery", "food", ["food delivery", "takeaway", "takeout"], create=["!dish", "!company", "address"],
      track=["record_id"]),
    O("news", "media", ["news", "headlines", "articles"], search=["!topic", "language", "limit", "sort"], get=["country"]),
    O("sports_score", "sports", ["score", "match result", "game score"], get=["!title", "date"]),
    O("password", "developer", ["password", "login", "credentials"], update=["!user", "!message"], create=["!user"]),
]

# Slots used in objects that are not plain entries of SLOTS: one object needs a slot that
# differs in key or unit from the common one.
SLOTS.update({s.name: s for s in [
    S("height_cm", "number", ["height", "height_cm", "cm", "stature", "tallness"], "height",
      ["{v}", "and {v} tall"], ["Height in centimetres"]),
    S("rate_pct", "number", ["rate", "interest_rate", "apr", "rate_percent", "interest"], "rate",
      ["at {v}", "{v} interest"], ["Yearly interest rate in percent"]),
    S("years", "integer", ["years", "term", "term_years", "duration_years", "period_years"], "years",
      ["over {v}", "for {v}"], ["Loan term in years"]),
    S("minutes_days", "integer", ["days", "duration_days", "valid_days", "num_days", "expiry_days"], "days",
      ["for {v}", "{v}"], ["Number of days"]),
    S("area_minutes", "integer", ["minutes", "run_time", "duration", "watering_minutes", "mins"], "minutes",
      ["for {v}"], ["How long to run, in minutes"]),
    S("amount_max", "number", ["max_price", "budget", "price_limit", "under", "max_cost"], "amount",
      ["under {v}", "below {v}", "for less than {v}"], ["Highest price"]),
    S("topic_channel", "string", ["channel", "room", "group", "thread", "chat"], "channel",
      ["in {v}", "to {v}", "on {v}"], ["Channel name"]),
    S("mode_size", "enum", ["mode", "power", "suction", "strength", "intensity"], choices=[
        ("quiet", ["quietly", "on quiet", "in quiet mode"]), ("normal", ["normally", "on normal"]),
        ("turbo", ["on turbo", "at full power", "on max"])], descs=["Cleaning power"]),
    S("unit_dist", "enum", ["to_unit", "unit", "target_unit", "into", "output_unit"], choices=[
        ("km", ["to km", "into kilometres", "in km"]), ("miles", ["to miles", "into miles", "in miles"]),
        ("m", ["to metres", "in meters"])], descs=["Unit to convert to"]),
    S("level_enum", "enum", ["difficulty", "level", "grade", "hardness", "challenge"], choices=[
        ("easy", ["easy", "simple", "beginner"]), ("medium", ["medium", "intermediate"]),
        ("hard", ["hard", "difficult", "advanced"])], descs=["Difficulty, default medium"]),
]})

TRAIN_KEYS = {k for s in SLOTS.values() for i, k in enumerate(s.keys) if i % 4 != 3}

DOMAIN_NAMESPACES = {"home": ["home", "smart_home", "house", "iot", "devices"], "media": ["media", "music", "player"],
                     "messaging": ["messaging", "chat", "comms", "inbox"], "calendar": ["calendar", "cal", "schedule"],
                     "travel": ["travel", "trips", "maps"], "shopping": ["shop", "store", "commerce"],
                     "finance": ["finance", "bank", "money"], "maths": ["math", "calc", "tools"],
                     "health": ["health", "fitness", "wellness"], "web": ["web", "browser", "net"],
                     "developer": ["dev", "github", "ops", "ci"], "records": ["crm", "db", "records"],
                     "education": ["edu", "learning", "school"], "devices": ["office", "devices", "it"],
                     "sports": ["sports", "club", "bookings"], "garden": ["garden", "yard", "home"],
                     "food": ["food", "kitchen", "delivery"]}


def object_split(i):
    """Every fifth object is held out, and so are the everyday objects at the end of the list
    that the issue names as examples of unseen tools (printer queue, parcel locker, tennis court)."""
    return "eval" if i % 5 == 4 or OBJECTS[i].name in EVAL_OBJECTS else "train"


EVAL_OBJECTS = {"printer_queue", "parcel_locker", "tennis_court"}


# ---------------------------------------------------------------------------
# Tools.

@dataclass
class Param:
    key: str
    slot: Slot
    required: bool
    desc: str = ""


@dataclass
class Tool:
    schema: dict              # as the caller writes it
    action: Action
    obj: Obj
    params: list              # Param, in schema order
    masked: bool = False

    @property
    def name(self):
        return self.schema["name"]

    @property
    def description(self):
        return self.schema["description"]


def split_words(words, split):
    """An action's name verbs of one half: every fourth verb is held out, unless another
    action's name uses it in training."""
    if split == "train":
        return [w for i, w in enumerate(words) if i % 4 != 3]
    return [w for i, w in enumerate(words) if i % 4 == 3 and w not in TRAIN_VERBS]


def style_name(words, style, rng, domain):
    """A tool name from its words in one of the styles callers use."""
    parts = [p for w in words for p in w.split("_") if p]
    if style == "camel":
        return parts[0] + "".join(p.capitalize() for p in parts[1:])
    if style == "pascal":
        return "".join(p.capitalize() for p in parts)
    if style == "kebab":
        return "-".join(parts)
    if style == "dotted":
        ns = rng.choice(DOMAIN_NAMESPACES.get(domain, [domain]))
        rest = "_".join(parts) if rng.random() < 0.7 else parts[0] + "".join(p.capitalize() for p in parts[1:])
        return ns + "." + rest
    if style == "upper":
        return "_".join(parts).upper()
    return "_".join(parts)


NAME_STYLES = ["snake"] * 4 + ["camel"] * 4 + ["pascal"] * 2 + ["kebab"] + ["dotted"] * 2 + ["upper"] * 0


TRAIN_VERBS = {w for a in ACTIONS.values() for i, w in enumerate(a.names) if i % 4 != 3}


MASK_FORMS = {"train": ["tool_%s%d", "fn_%s%d", "%s%d", "op_%s%d", "t%s%d", "action_%s%d"],
              "eval": ["x_%s%d", "svc%s%d", "call_%s_%d"]}


def masked_name(rng, split):
    """A meaningless tool name: only the description tells what the tool does."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    core = "".join(rng.choice(letters) for _ in range(rng.randint(2, 5)))
    return rng.choice(MASK_FORMS[split]) % (core, rng.randint(0, 99))


def noun_variant(word, rng, split):
    """The object's word, sometimes replaced by a common WordNet synonym."""
    if rng.random() < 0.2:
        syn = [s for s in lexicon.synonyms(word, "noun") if s.isascii()]
        if syn:
            return rng.choice(syn)
    return word


def describe(action, obj, params, rng, split):
    """One to three sentences, as tool authors write them: what it does, then maybe what a
    parameter means, a default or a unit."""
    noun = noun_variant(rng.choice(obj.words), rng, split)
    verb = rng.choice(action.desc_verbs)
    article = rng.choice(["the ", "a ", ""]) if not noun.endswith("s") else rng.choice(["the ", ""])
    first = rng.choice([
        "%s %s%s." % (verb, article, noun),
        "%s %s%s for the user." % (verb, article, noun),
        "Use this to %s %s%s." % (verb.split()[0].lower().rstrip("s") if not verb.startswith("Sets a")
                                  else "set a reminder to", article, noun),
        "%s %s%s%s." % (verb, article, noun, rng.choice(["", " on request", " through the service",
                                                           " in the user's account"])),
    ])
    sentences = [first]
    extras = [p for p in params if p.desc]
    if extras and rng.random() < 0.6:
        p = rng.choice(extras)
        sentences.append(rng.choice(["%s is %s." % (p.key.replace("_", " ").capitalize(), p.desc[0].lower() + p.desc[1:]),
                                     "%s." % p.desc, "Takes %s." % p.desc[0].lower() + p.desc[1:]]))
    if rng.random() < 0.3:
        sentences.append(rng.choice(["Returns a confirmation.", "Requires the user to be signed in.",
                                     "Works offline.", "Results are returned as JSON.", "Only for the current user.",
                                     "Times are local.", "Amounts are in the account currency.",
                                     "Defaults apply to anything left out."]))
    return " ".join(sentences[:3])


def param_schema(p, rng, with_desc):
    s = p.slot
    if s.type == "enum":
        out = {"type": "string", "enum": [c for c, _ in s.choices]}
    elif s.type == "array":
        out = {"type": "array", "items": {"type": s.items}}
    elif s.type == "object":
        out = {"type": "object", "properties": {k: {"type": "string"} for k, _ in s.fields}}
    else:
        out = {"type": s.type}
    if with_desc and p.desc:
        out["description"] = p.desc
    return out


def concepts(split):
    """Every (object, action) pair of one half of the universe."""
    return [(OBJECTS[i], ACTIONS[a]) for i in range(len(OBJECTS)) if object_split(i) == split
            for a in OBJECTS[i].actions]


def make_tool(rng, obj, action, split, mask_share=0.0, excluded=frozenset()):
    """One tool for the concept (obj, action), written in a random way."""
    params = []
    used = set()
    for entry in obj.actions[action.name]:
        required = entry.startswith("!")
        slot = SLOTS[entry.lstrip("!")]
        train_keys, held_keys = key_split(slot)
        pool = held_keys if split == "eval" else train_keys
        keys = [k for k in pool if k not in used] or [k + "_2" for k in pool if k + "_2" not in used]
        key = rng.choice(keys)
        used.add(key)
        desc = rng.choice(slot.descs) if slot.descs else ""
        params.append(Param(key, slot, required, desc))
    # Optional parameters are sometimes left out of the tool, as smaller tools do.
    params = [p for p in params if p.required or rng.random() < 0.75]
    for _ in range(20):
        verb = rng.choice(split_words(action.names, split))
        noun = rng.choice(obj.words if rng.random() < 0.3 else [obj.name])
        noun = noun.replace(" ", "_").replace("-", "_").replace("'", "")
        words = [verb, noun] if rng.random() < 0.85 else [noun, verb]
        masked = rng.random() < mask_share
        name = masked_name(rng, split) if masked else style_name(words, rng.choice(NAME_STYLES), rng, obj.domain)
        if to_snake(name) not in excluded:
            break
    with_desc = rng.random() < 0.5
    props = {p.key: param_schema(p, rng, with_desc) for p in params}
    schema = {"name": name, "description": describe(action, obj, params, rng, split),
              "parameters": {"type": "object", "properties": props}}
    required = [p.key for p in params if p.required]
    if required or rng.random() < 0.5:
        schema["parameters"]["required"] = required
    if "required" in schema["parameters"] and rng.random() < 0.2:
        del schema["parameters"]["required"]
    return Tool(schema, action, obj, params, masked)


def to_snake(name):
    import data
    return data.to_snake_case(name)


# The hand-written evaluation sets' tools never appear in training: their names are read
# from training/eval/*.jsonl when the files are there.
def handwritten_tool_names(root=None):
    import glob
    import json
    import os
    root = root or os.path.join(os.path.dirname(os.path.abspath(__file__)), "eval")
    names = set()
    for path in glob.glob(os.path.join(root, "*.jsonl")):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    row = json.loads(line)
                    for t in row.get("tools") or []:
                        if isinstance(t, dict) and isinstance(t.get("name"), str):
                            names.add(to_snake(t["name"]))
    return names


def words_of(tool_names):
    return {w for n in tool_names for w in re.split(r"[^a-z0-9]+", n) if w}
