"""Synthetic tool-calling data: a catalogue of realistic tools, phrasings with slots,
and the (query, tools_json, target) examples the demo model is trained and evaluated on.

Every example is built so that the target is the exact compact call the engine should
print: {"name":"<snake_name>","arguments":{...}} with argument keys in schema order.
The held-out split uses query wrappers and slot values that the training split never uses.
"""
import json
import random
import re

from tarvix import _native

# ---------------------------------------------------------------------------
# Slot values. Each list is split once: the last fifth is reserved for evaluation.

CITIES = ["Paris", "London", "Berlin", "Tokyo", "Madrid", "Rome", "Lisbon", "Dublin", "Oslo",
          "Vienna", "Prague", "Warsaw", "Athens", "Cairo", "Nairobi", "Lagos", "Toronto",
          "Chicago", "Boston", "Seattle", "Denver", "Austin", "Miami", "Sydney", "Melbourne",
          "Auckland", "Mumbai", "Delhi", "Seoul", "Bangkok", "Hanoi", "Manila", "Jakarta",
          "Lima", "Bogota", "Santiago", "Havana", "Montreal", "Zurich", "Geneva", "Munich",
          "Hamburg", "Milan", "Naples", "Porto", "Seville", "Valencia", "Brussels", "Amsterdam",
          "Copenhagen", "Stockholm", "Helsinki", "Budapest", "Krakow", "Istanbul", "Dubai",
          "Doha", "Singapore", "Osaka", "Kyoto", "New York", "Los Angeles", "San Francisco",
          "Mexico City", "Buenos Aires", "Cape Town", "Hong Kong", "Rio de Janeiro",
          "Edinburgh", "Glasgow", "Marseille", "Lyon", "Nice", "Florence", "Venice", "Reykjavik",
          "Tallinn", "Riga", "Vilnius", "Sofia", "Bucharest", "Belgrade", "Zagreb", "Ljubljana",
          "Casablanca", "Tunis", "Accra", "Dakar", "Perth", "Brisbane", "Vancouver", "Calgary",
          "Ottawa", "Quebec", "Phoenix", "Dallas", "Houston", "Atlanta", "Portland", "Nashville"]
PEOPLE = ["Alice", "Bob", "Carol", "David", "Emma", "Frank", "Grace", "Henry", "Isabel", "Jack",
          "Karen", "Liam", "Maria", "Noah", "Olivia", "Peter", "Quinn", "Rachel", "Sam", "Tina",
          "Umar", "Vera", "Walter", "Xenia", "Yusuf", "Zoe", "Mom", "Dad", "Anna", "Ben",
          "Chloe", "Daniel", "Elena", "Felix", "Gina", "Hugo", "Ivan", "Julia", "Kevin", "Laura",
          "Marco", "Nina", "Oscar", "Paula", "Ravi", "Sofia", "Tom", "Ursula", "Victor", "Wendy",
          "Aisha", "Bruno", "Clara", "Diego", "Eva", "Farah", "George", "Hana", "Igor", "Jonas"]
MESSAGES = ["I am running late", "see you at noon", "call me back", "dinner is ready",
            "happy birthday", "the meeting moved to three", "on my way", "thanks for the help",
            "can you pick up milk", "I landed safely", "let's meet tomorrow", "good luck today",
            "the package arrived", "don't forget the keys", "I will be home soon",
            "where are you", "the report is done", "lunch at one", "miss you",
            "the car is fixed", "bring an umbrella", "the kids are asleep", "call the plumber",
            "meeting cancelled", "see you at the station", "I left the door open",
            "good morning", "the train is delayed", "running ten minutes late", "all done here"]
SONGS = ["Bohemian Rhapsody", "Yesterday", "Imagine", "Hotel California", "Wonderwall",
         "Hey Jude", "Let It Be", "Thriller", "Purple Rain", "Hallelujah", "Clocks", "Yellow",
         "Viva la Vida", "Halo", "Believer", "Shallow", "Bad Guy", "Levitating", "Perfect",
         "Roar", "Skyfall", "Rolling in the Deep", "Smooth", "Africa", "Dancing Queen",
         "Sweet Caroline", "Valerie", "Creep", "Zombie", "Karma Police"]
ARTISTS = ["Queen", "The Beatles", "Adele", "Coldplay", "Beyonce", "Drake", "Shakira",
           "Taylor Swift", "Radiohead", "Nirvana", "Madonna", "Prince", "ABBA", "Eminem",
           "Rihanna", "Metallica", "Daft Punk", "Bob Marley", "Miles Davis", "Norah Jones",
           "Ed Sheeran", "Lady Gaga", "U2", "Oasis", "Blur"]
GENRES = ["jazz", "rock", "pop", "classical", "hip hop", "blues", "reggae", "country",
          "techno", "soul", "folk", "metal", "ambient", "disco", "funk"]
ROOMS = ["kitchen", "living room", "bedroom", "bathroom", "office", "garage", "hallway",
         "garden", "basement", "dining room", "attic", "nursery", "porch", "guest room"]
ITEMS = ["milk", "eggs", "bread", "coffee", "apples", "rice", "pasta", "cheese", "butter",
         "bananas", "tomatoes", "onions", "chicken", "yogurt", "orange juice", "tea",
         "olive oil", "sugar", "flour", "batteries", "shampoo", "toothpaste", "paper towels",
         "dish soap", "cereal", "honey", "carrots", "potatoes", "lemons", "garlic"]
LANGS = ["French", "Spanish", "German", "Italian", "Japanese", "Portuguese", "Chinese",
         "Korean", "Dutch", "Russian", "Arabic", "Greek", "Turkish", "Polish", "Swedish"]
PHRASES = ["good morning", "where is the station", "thank you very much", "how much is this",
           "I would like a coffee", "the bill please", "nice to meet you", "where is the toilet",
           "I am lost", "one ticket please", "what time is it", "I love this city",
           "do you speak English", "a table for two", "see you later", "excuse me",
           "good night", "how are you", "help me please", "the water is cold"]
TOPICS = ["electric cars", "healthy recipes", "solar panels", "the moon landing",
          "python tutorials", "hiking boots", "climate change", "chess openings",
          "sourdough bread", "black holes", "cheap flights", "yoga for beginners",
          "ancient Rome", "home workouts", "vegan desserts", "machine learning",
          "bird watching", "coffee brewing", "marathon training", "house plants",
          "the stock market", "jazz history", "camping gear", "board games"]
NOTES = ["buy a birthday gift", "renew the passport", "call the dentist", "pay the rent",
         "water the plants", "book the car service", "email the landlord", "clean the fridge",
         "return the library books", "plan the weekend trip", "fix the bike", "send the invoice",
         "update the resume", "backup the laptop", "walk the dog", "order new glasses",
         "check the tire pressure", "cancel the gym", "sort the photos", "write the thank you cards"]
EVENTS = ["team meeting", "dentist appointment", "lunch with Sarah", "yoga class",
          "project review", "dinner party", "doctor visit", "haircut", "parent teacher meeting",
          "coffee with Ben", "budget review", "piano lesson", "football practice",
          "job interview", "book club", "flight check in", "standup", "car service"]
DATES = ["today", "tomorrow", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
         "Saturday", "Sunday", "next week", "March 3", "April 12", "May 20", "June 1",
         "July 14", "August 9", "September 30", "October 5", "November 18", "December 24",
         "January 7", "February 2", "next Monday", "this weekend"]
TIMES = ["7am", "8am", "9am", "10am", "11am", "noon", "1pm", "2pm", "3pm", "4pm", "5pm",
         "6pm", "7pm", "8pm", "9pm", "10pm", "6:30am", "7:15am", "8:45am", "12:30pm",
         "3:15pm", "5:45pm", "9:30pm", "11pm"]
STOCKS = ["AAPL", "MSFT", "GOOGL", "AMZN", "TSLA", "NVDA", "META", "NFLX", "IBM", "INTC",
          "ORCL", "AMD", "UBER", "SHOP", "SAP", "SONY", "BABA", "DIS", "NKE", "KO"]
CURRENCIES = ["USD", "EUR", "GBP", "JPY", "CHF", "CAD", "AUD", "CNY", "INR", "SEK", "NOK",
              "MXN", "BRL", "KRW", "SGD"]
PRODUCTS = ["wireless headphones", "running shoes", "a coffee grinder", "a yoga mat",
            "a phone case", "a desk lamp", "a backpack", "a water bottle", "a smart watch",
            "a rice cooker", "a winter jacket", "a mechanical keyboard", "sunglasses",
            "a camping tent", "a baby stroller", "an air fryer", "a bike helmet",
            "a standing desk", "noise cancelling earbuds", "a blender"]
RESTAURANTS_CUISINE = ["italian", "thai", "sushi", "indian", "mexican", "chinese", "greek",
                       "vegan", "french", "korean", "burger", "pizza", "seafood", "ramen",
                       "lebanese", "ethiopian"]
PLACES = ["the airport", "the train station", "the office", "home", "the nearest pharmacy",
          "the city center", "the museum", "the beach", "the stadium", "the hospital",
          "the university", "the mall", "the zoo", "the library", "the harbor", "the park"]
PODCASTS = ["The Daily", "Radiolab", "Serial", "Freakonomics", "Hardcore History",
            "This American Life", "Planet Money", "Reply All", "Science Vs", "Lex Fridman",
            "Huberman Lab", "The Moth"]
AIRLINES = ["Lufthansa", "Delta", "Emirates", "KLM", "Qantas", "Iberia", "United",
            "Air France", "Ryanair", "easyJet"]


def split_values(values):
    """(train, eval) halves of a value list: every fifth value is held out."""
    train = [v for i, v in enumerate(values) if i % 5 != 4]
    held = [v for i, v in enumerate(values) if i % 5 == 4]
    return train, held


def int_range(lo, hi):
    return [str(v) for v in range(lo, hi + 1)]


# Slot kinds: name -> value list (strings). Numbers are lists of digit strings; the
# target holds them as JSON numbers.
SLOTS = {
    "city": CITIES, "person": PEOPLE, "message": MESSAGES, "song": SONGS, "artist": ARTISTS,
    "genre": GENRES, "room": ROOMS, "item": ITEMS, "lang": LANGS, "phrase": PHRASES,
    "topic": TOPICS, "note": NOTES, "event": EVENTS, "date": DATES, "time": TIMES,
    "stock": STOCKS, "currency": CURRENCIES, "product": PRODUCTS,
    "cuisine": RESTAURANTS_CUISINE, "place": PLACES, "podcast": PODCASTS, "airline": AIRLINES,
    "minutes": int_range(1, 90), "hours": int_range(1, 12), "days": int_range(1, 14),
    "percent": [str(v) for v in range(5, 101, 5)], "temp": int_range(16, 28),
    "count": int_range(1, 9), "amount": [str(v) for v in list(range(5, 200, 5)) + [250, 300, 500, 750, 1000, 1500]],
    "volume": int_range(1, 10), "people": int_range(1, 12), "zip": [str(v) for v in range(10001, 10100, 3)],
}


# ---------------------------------------------------------------------------
# Tool catalogue. A parameter is (name, type, extra); extra holds an enum list for
# "enum" and the slot kind for other types. A template is (text, fixed arguments):
# {param} marks a slot filled from the parameter's slot kind, {param=canon|surface}
# marks an enum slot whose surface word maps to a canonical value, chosen at random
# from the listed alternatives separated by ";".

def P(name, typ, slot=None, enum=None, desc=None):
    return {"name": name, "type": typ, "slot": slot, "enum": enum, "desc": desc}


TOOLS = [
    dict(name="get_weather", domain="weather", desc="Get the current weather conditions for a city",
         params=[P("city", "string", "city"), P("unit", "enum", enum=["celsius", "fahrenheit"])],
         templates=[("what's the weather in {city}", {}), ("how is the weather in {city}", {}),
                    ("weather for {city} in {unit=celsius|celsius;fahrenheit|fahrenheit}", {}),
                    ("is it cold in {city} right now", {}), ("current conditions in {city}", {}),
                    ("tell me the temperature in {city} in {unit=celsius|celsius;fahrenheit|fahrenheit}", {})]),
    dict(name="get_forecast", domain="weather", desc="Get the weather forecast for the next days",
         params=[P("city", "string", "city"), P("days", "integer", "days")],
         templates=[("forecast for {city} for the next {days} days", {}), ("will it rain in {city} this week", {}),
                    ("give me a {days} day forecast for {city}", {}), ("what will the weather be like in {city} over the next {days} days", {}),
                    ("weekly forecast {city}", {})]),
    dict(name="get_air_quality", domain="weather", desc="Check the air quality index of a city",
         params=[P("city", "string", "city")],
         templates=[("how is the air quality in {city}", {}), ("is the air polluted in {city}", {}),
                    ("air quality index for {city}", {}), ("can I breathe safely in {city} today", {})]),
    dict(name="send_message", domain="messaging", desc="Send a text message to a contact",
         params=[P("recipient", "string", "person"), P("text", "string", "message")],
         templates=[("text {recipient} saying {text}", {}), ("send a message to {recipient}: {text}", {}),
                    ("tell {recipient} {text}", {}), ("message {recipient} that {text}", {}),
                    ("send {recipient} a text: {text}", {})]),
    dict(name="send_email", domain="messaging", desc="Compose and send an email",
         params=[P("to", "string", "person"), P("subject", "string", "event"), P("body", "string", "message")],
         templates=[("email {to} about the {subject}", {}), ("send an email to {to} with subject {subject}", {}),
                    ("write {to} an email about the {subject} saying {body}", {}),
                    ("email {to} saying {body}", {}), ("shoot {to} an email: {body}", {})]),
    dict(name="make_call", domain="messaging", desc="Place a phone call to a contact",
         params=[P("contact", "string", "person"), P("video", "boolean")],
         templates=[("call {contact}", {}), ("phone {contact}", {}), ("ring {contact}", {}),
                    ("video call {contact}", {"video": True}), ("start a video chat with {contact}", {"video": True}),
                    ("give {contact} a call", {})]),
    dict(name="read_messages", domain="messaging", desc="Read the latest unread messages",
         params=[P("sender", "string", "person"), P("count", "integer", "count")],
         templates=[("read my messages from {sender}", {}), ("read my last {count} messages", {}),
                    ("any new texts from {sender}", {}), ("show the latest {count} messages from {sender}", {}),
                    ("what did {sender} write to me", {})]),
    dict(name="create_event", domain="calendar", desc="Add an event to the calendar",
         params=[P("title", "string", "event"), P("date", "string", "date"), P("time", "string", "time")],
         templates=[("add {title} to my calendar on {date} at {time}", {}), ("schedule a {title} for {date}", {}),
                    ("put {title} in the calendar {date} at {time}", {}), ("create an event called {title} on {date}", {}),
                    ("book {title} at {time} {date}", {})]),
    dict(name="list_events", domain="calendar", desc="List the calendar events of a day",
         params=[P("date", "string", "date")],
         templates=[("what's on my calendar {date}", {}), ("show my schedule for {date}", {}),
                    ("do I have anything planned {date}", {}), ("list my appointments for {date}", {}),
                    ("what meetings do I have {date}", {})]),
    dict(name="cancel_event", domain="calendar", desc="Remove an event from the calendar",
         params=[P("title", "string", "event"), P("date", "string", "date")],
         templates=[("cancel the {title} on {date}", {}), ("remove {title} from my calendar", {}),
                    ("delete my {title} {date}", {}), ("call off the {title}", {})]),
    dict(name="set_timer", domain="timers", desc="Start a countdown timer",
         params=[P("minutes", "integer", "minutes"), P("label", "string", "item")],
         templates=[("set a timer for {minutes} minutes", {}), ("start a {minutes} minute timer", {}),
                    ("timer {minutes} minutes for the {label}", {}), ("count down {minutes} minutes", {}),
                    ("remind me in {minutes} minutes with a timer", {})]),
    dict(name="set_alarm", domain="timers", desc="Set an alarm clock for a given time",
         params=[P("time", "string", "time"), P("repeat", "enum", enum=["once", "daily", "weekdays"])],
         templates=[("wake me up at {time}", {}), ("set an alarm for {time}", {}),
                    ("alarm at {time} {repeat=daily|every day;weekdays|on weekdays;once|just once}", {}),
                    ("I need an alarm at {time}", {}), ("set my alarm to {time} {repeat=daily|every day;weekdays|on weekdays}", {})]),
    dict(name="cancel_alarm", domain="timers", desc="Turn off a scheduled alarm",
         params=[P("time", "string", "time")],
         templates=[("cancel my {time} alarm", {}), ("turn off the alarm at {time}", {}),
                    ("delete the alarm for {time}", {}), ("no alarm at {time} please", {})]),
    dict(name="start_stopwatch", domain="timers", desc="Start a stopwatch",
         params=[P("label", "string", "event")],
         templates=[("start a stopwatch", {}), ("start the stopwatch for my {label}", {}),
                    ("time my {label}", {}), ("begin timing the {label}", {})]),
    dict(name="get_directions", domain="navigation", desc="Get driving or walking directions to a place",
         params=[P("destination", "string", "place"), P("mode", "enum", enum=["driving", "walking", "transit", "cycling"])],
         templates=[("directions to {destination}", {}), ("how do I get to {destination}", {}),
                    ("navigate to {destination} {mode=driving|by car;walking|on foot;transit|by bus;cycling|by bike}", {}),
                    ("take me to {destination}", {}), ("route to {destination} {mode=walking|walking;driving|driving;cycling|cycling}", {})]),
    dict(name="find_nearby", domain="navigation", desc="Find places of a kind near the user",
         params=[P("category", "string", "cuisine"), P("radius_km", "integer", "count")],
         templates=[("find {category} restaurants nearby", {}), ("any {category} places near me", {}),
                    ("show {category} food within {radius_km} km", {}), ("where can I eat {category} around here", {}),
                    ("search {category} restaurants within {radius_km} kilometers", {})]),
    dict(name="get_traffic", domain="navigation", desc="Check traffic conditions on the way to a place",
         params=[P("destination", "string", "place")],
         templates=[("how is the traffic to {destination}", {}), ("is there a jam on the way to {destination}", {}),
                    ("traffic report for the drive to {destination}", {}), ("how long is the commute to {destination}", {})]),
    dict(name="play_song", domain="music", desc="Play a song by title",
         params=[P("title", "string", "song"), P("artist", "string", "artist")],
         templates=[("play {title}", {}), ("play {title} by {artist}", {}), ("put on {title}", {}),
                    ("I want to hear {title} by {artist}", {}), ("start the song {title}", {})]),
    dict(name="play_artist", domain="music", desc="Play music from an artist",
         params=[P("artist", "string", "artist"), P("shuffle", "boolean")],
         templates=[("play some {artist}", {}), ("put on music by {artist}", {}),
                    ("shuffle {artist}", {"shuffle": True}), ("play {artist} on shuffle", {"shuffle": True}),
                    ("I want to listen to {artist}", {})]),
    dict(name="play_genre", domain="music", desc="Play a radio station of a music genre",
         params=[P("genre", "string", "genre")],
         templates=[("play some {genre}", {}), ("put on {genre} music", {}), ("start a {genre} station", {}),
                    ("I feel like listening to {genre}", {})]),
    dict(name="set_volume", domain="music", desc="Change the speaker volume level",
         params=[P("level", "integer", "volume")],
         templates=[("set the volume to {level}", {}), ("volume {level}", {}), ("turn the volume to level {level}", {}),
                    ("change volume to {level}", {})]),
    dict(name="play_podcast", domain="music", desc="Play the latest episode of a podcast",
         params=[P("show", "string", "podcast")],
         templates=[("play the latest {show} episode", {}), ("put on {show}", {}), ("resume the podcast {show}", {}),
                    ("I want to hear the new episode of {show}", {})]),
    dict(name="turn_on_lights", domain="smart home", desc="Switch on the lights in a room",
         params=[P("room", "string", "room"), P("brightness", "integer", "percent")],
         templates=[("turn on the lights in the {room}", {}), ("lights on in the {room}", {}),
                    ("switch on the {room} lights at {brightness} percent", {}), ("light up the {room}", {}),
                    ("set the {room} lights to {brightness} percent", {})]),
    dict(name="turn_off_lights", domain="smart home", desc="Switch off the lights in a room",
         params=[P("room", "string", "room")],
         templates=[("turn off the lights in the {room}", {}), ("lights off in the {room}", {}),
                    ("switch off the {room} lights", {}), ("kill the lights in the {room}", {})]),
    dict(name="set_thermostat", domain="smart home", desc="Set the target temperature of the thermostat",
         params=[P("temperature", "integer", "temp"), P("mode", "enum", enum=["heat", "cool", "auto"])],
         templates=[("set the thermostat to {temperature} degrees", {}), ("make it {temperature} degrees in here", {}),
                    ("{mode=heat|heat;cool|cool} the house to {temperature} degrees", {}),
                    ("thermostat {temperature}", {}), ("change the temperature to {temperature} on {mode=auto|auto;heat|heat;cool|cool} mode", {})]),
    dict(name="lock_door", domain="smart home", desc="Lock or unlock a smart door lock",
         params=[P("door", "enum", enum=["front", "back", "garage"]), P("locked", "boolean")],
         templates=[("lock the {door=front|front;back|back;garage|garage} door", {"locked": True}),
                    ("unlock the {door=front|front;back|back;garage|garage} door", {"locked": False}),
                    ("is the {door=front|front;back|back} door locked? lock it", {"locked": True}),
                    ("open the lock on the {door=front|front;garage|garage} door", {"locked": False})]),
    dict(name="start_vacuum", domain="smart home", desc="Start the robot vacuum cleaner",
         params=[P("room", "string", "room")],
         templates=[("vacuum the {room}", {}), ("start the robot vacuum in the {room}", {}),
                    ("clean the {room} floor", {}), ("send the vacuum to the {room}", {})]),
    dict(name="add_to_cart", domain="shopping", desc="Add a product to the shopping cart",
         params=[P("product", "string", "product"), P("quantity", "integer", "count")],
         templates=[("add {product} to my cart", {}), ("put {quantity} of {product} in the cart", {}),
                    ("buy {product}", {}), ("order {quantity} {product}", {}), ("I want to purchase {product}", {})]),
    dict(name="add_to_shopping_list", domain="shopping", desc="Add an item to the grocery list",
         params=[P("item", "string", "item"), P("quantity", "integer", "count")],
         templates=[("add {item} to my shopping list", {}), ("put {item} on the grocery list", {}),
                    ("we need {quantity} {item}", {}), ("remember to buy {item}", {}),
                    ("add {quantity} {item} to the list", {})]),
    dict(name="track_order", domain="shopping", desc="Track the delivery status of an order",
         params=[P("order_id", "integer", "zip")],
         templates=[("where is my order {order_id}", {}), ("track order number {order_id}", {}),
                    ("status of package {order_id}", {}), ("when will order {order_id} arrive", {})]),
    dict(name="search_products", domain="shopping", desc="Search the store for products under a price",
         params=[P("query", "string", "product"), P("max_price", "number", "amount")],
         templates=[("find {query} under {max_price} dollars", {}), ("search for {query}", {}),
                    ("show me {query} cheaper than {max_price}", {}), ("look up prices for {query}", {})]),
    dict(name="get_stock_price", domain="finance", desc="Get the latest stock price of a ticker",
         params=[P("symbol", "string", "stock")],
         templates=[("what's {symbol} trading at", {}), ("stock price of {symbol}", {}), ("how is {symbol} doing today", {}),
                    ("quote for {symbol}", {}), ("check the {symbol} share price", {})]),
    dict(name="convert_currency", domain="finance", desc="Convert an amount between two currencies",
         params=[P("amount", "number", "amount"), P("from_currency", "string", "currency"), P("to_currency", "string", "currency")],
         templates=[("convert {amount} {from_currency} to {to_currency}", {}), ("how much is {amount} {from_currency} in {to_currency}", {}),
                    ("{amount} {from_currency} to {to_currency}", {}), ("change {amount} {from_currency} into {to_currency}", {})]),
    dict(name="send_money", domain="finance", desc="Transfer money to a contact",
         params=[P("recipient", "string", "person"), P("amount", "number", "amount")],
         templates=[("send {amount} dollars to {recipient}", {}), ("pay {recipient} {amount}", {}),
                    ("transfer {amount} to {recipient}", {}), ("wire {recipient} {amount} dollars", {})]),
    dict(name="check_balance", domain="finance", desc="Check the balance of a bank account",
         params=[P("account", "enum", enum=["checking", "savings", "credit"])],
         templates=[("what's my {account=checking|checking;savings|savings;credit|credit card} balance", {}),
                    ("how much money is in my {account=checking|checking;savings|savings} account", {}),
                    ("check my balance", {}), ("show the {account=savings|savings;checking|checking} account balance", {})]),
    dict(name="translate_text", domain="translation", desc="Translate a phrase into another language",
         params=[P("text", "string", "phrase"), P("target_language", "string", "lang")],
         templates=[("translate {text} to {target_language}", {}), ("how do you say {text} in {target_language}", {}),
                    ("what is {text} in {target_language}", {}), ("say {text} in {target_language}", {})]),
    dict(name="detect_language", domain="translation", desc="Detect which language a text is written in",
         params=[P("text", "string", "phrase")],
         templates=[("what language is {text}", {}), ("detect the language of {text}", {}),
                    ("which language is this: {text}", {})]),
    dict(name="web_search", domain="search", desc="Search the web for information",
         params=[P("query", "string", "topic")],
         templates=[("search the web for {query}", {}), ("google {query}", {}), ("look up {query}", {}),
                    ("find information about {query}", {}), ("search for articles on {query}", {})]),
    dict(name="search_news", domain="search", desc="Find recent news articles on a topic",
         params=[P("topic", "string", "topic"), P("days", "integer", "days")],
         templates=[("news about {topic}", {}), ("latest headlines on {topic}", {}),
                    ("what's new with {topic} in the last {days} days", {}), ("any news on {topic}", {})]),
    dict(name="create_note", domain="notes", desc="Write down a new note",
         params=[P("content", "string", "note"), P("pinned", "boolean")],
         templates=[("take a note: {content}", {}), ("note that I need to {content}", {}),
                    ("write down {content}", {}), ("make a pinned note to {content}", {"pinned": True}),
                    ("jot down {content}", {})]),
    dict(name="add_reminder", domain="notes", desc="Create a reminder for a time",
         params=[P("task", "string", "note"), P("time", "string", "time"), P("date", "string", "date")],
         templates=[("remind me to {task} at {time}", {}), ("remind me {date} to {task}", {}),
                    ("set a reminder to {task} {date} at {time}", {}), ("don't let me forget to {task}", {}),
                    ("reminder: {task} at {time}", {})]),
    dict(name="search_notes", domain="notes", desc="Search through saved notes",
         params=[P("keyword", "string", "item")],
         templates=[("find my notes about {keyword}", {}), ("search notes for {keyword}", {}),
                    ("did I write anything about {keyword}", {})]),
    dict(name="search_flights", domain="travel", desc="Search for flights between two cities",
         params=[P("origin", "string", "city"), P("destination", "string", "city"), P("date", "string", "date")],
         templates=[("find flights from {origin} to {destination}", {}), ("flights to {destination} from {origin} on {date}", {}),
                    ("I need a flight from {origin} to {destination} {date}", {}), ("fly {origin} to {destination} on {date}", {})]),
    dict(name="book_hotel", domain="travel", desc="Book a hotel room in a city",
         params=[P("city", "string", "city"), P("nights", "integer", "days"), P("guests", "integer", "count")],
         templates=[("book a hotel in {city} for {nights} nights", {}), ("find me a room in {city}", {}),
                    ("reserve a hotel in {city} for {guests} guests", {}), ("I need a hotel in {city} for {nights} nights for {guests} people", {})]),
    dict(name="check_flight_status", domain="travel", desc="Check whether a flight is on time",
         params=[P("airline", "string", "airline"), P("flight_number", "integer", "zip")],
         templates=[("is {airline} flight {flight_number} on time", {}), ("status of flight {flight_number}", {}),
                    ("has {airline} {flight_number} landed", {}), ("check {airline} flight {flight_number}", {})]),
    dict(name="book_taxi", domain="travel", desc="Order a taxi ride to a destination",
         params=[P("destination", "string", "place"), P("passengers", "integer", "count")],
         templates=[("get me a taxi to {destination}", {}), ("book a cab to {destination} for {passengers} people", {}),
                    ("call a ride to {destination}", {}), ("I need an uber to {destination}", {})]),
    dict(name="book_restaurant", domain="dining", desc="Reserve a table at a restaurant",
         params=[P("cuisine", "string", "cuisine"), P("party_size", "integer", "people"), P("time", "string", "time")],
         templates=[("book a table for {party_size} at a {cuisine} place", {}), ("reserve {cuisine} dinner for {party_size} at {time}", {}),
                    ("get us a {cuisine} restaurant table at {time}", {}), ("table for {party_size} at {time}", {})]),
    dict(name="order_food", domain="dining", desc="Order food delivery",
         params=[P("dish", "string", "cuisine"), P("quantity", "integer", "count")],
         templates=[("order {dish} food", {}), ("get me {quantity} {dish} meals delivered", {}),
                    ("I want {dish} delivered", {}), ("order some {dish} for delivery", {})]),
    dict(name="log_workout", domain="health", desc="Log an exercise session",
         params=[P("activity", "enum", enum=["running", "cycling", "swimming", "yoga"]), P("minutes", "integer", "minutes")],
         templates=[("log a {minutes} minute {activity=running|run;cycling|bike ride;swimming|swim;yoga|yoga session}", {}),
                    ("I went {activity=running|running;cycling|cycling;swimming|swimming} for {minutes} minutes", {}),
                    ("record {minutes} minutes of {activity=yoga|yoga;swimming|swimming;running|running}", {})]),
    dict(name="log_water", domain="health", desc="Track glasses of water drunk",
         params=[P("glasses", "integer", "count")],
         templates=[("I drank {glasses} glasses of water", {}), ("log {glasses} glasses of water", {}),
                    ("add {glasses} waters to my tracker", {})]),
    dict(name="get_steps", domain="health", desc="Show the step count for a day",
         params=[P("date", "string", "date")],
         templates=[("how many steps did I walk {date}", {}), ("step count for {date}", {}),
                    ("show my steps {date}", {})]),
    dict(name="calculate", domain="utilities", desc="Evaluate a math expression",
         params=[P("expression", "string", "calc")],
         templates=[("what is {expression}", {}), ("calculate {expression}", {}), ("compute {expression}", {})]),
    dict(name="get_time", domain="utilities", desc="Get the current local time in a city",
         params=[P("city", "string", "city")],
         templates=[("what time is it in {city}", {}), ("current time in {city}", {}), ("local time {city}", {}),
                    ("tell me the time in {city}", {})]),
    dict(name="set_do_not_disturb", domain="utilities", desc="Turn do not disturb mode on or off",
         params=[P("enabled", "boolean"), P("hours", "integer", "hours")],
         templates=[("turn on do not disturb", {"enabled": True}), ("silence my phone for {hours} hours", {"enabled": True}),
                    ("disable do not disturb", {"enabled": False}), ("turn off do not disturb", {"enabled": False}),
                    ("do not disturb for {hours} hours", {"enabled": True})]),
    dict(name="take_photo", domain="utilities", desc="Take a picture with the camera",
         params=[P("camera", "enum", enum=["front", "back"]), P("timer_seconds", "integer", "count")],
         templates=[("take a picture", {}), ("take a selfie", {"camera": "front"}),
                    ("take a photo in {timer_seconds} seconds", {}), ("snap a photo with the {camera=back|back;front|front} camera", {})]),
]

# Slot kinds that only some tools use get their values here.
SLOTS["calc"] = ["{} plus {}".format(a, b) for a in range(2, 40, 3) for b in range(3, 30, 7)] + \
                ["{} times {}".format(a, b) for a in range(2, 20, 2) for b in range(3, 15, 4)]
SLOT_SPLIT = {kind: split_values(vals) for kind, vals in SLOTS.items()}

# Invented values: many training slots get a value made up on the spot, so the model
# learns to copy whatever the query says instead of recalling a memorised list. Invented
# values never coincide with a held-out value.
SYLLABLES = ["ka", "lo", "mi", "dra", "ve", "tor", "sul", "ben", "ri", "gan", "pe", "zu", "mar",
             "tis", "no", "bel", "quin", "ha", "sto", "vin", "el", "ur", "am", "ost", "rek", "ji",
             "fa", "dun", "ce", "ly", "por", "wen", "sha", "gro", "ix", "te", "bra", "mol", "ai"]
CAPITALISED = {"city", "person", "artist", "song", "lang", "podcast", "airline"}
LOWER_WORDS = {"message": (2, 5), "note": (2, 4), "topic": (1, 3), "phrase": (2, 4), "item": (1, 2),
               "product": (1, 3), "genre": (1, 1), "room": (1, 2), "cuisine": (1, 1), "place": (1, 3),
               "event": (1, 3)}
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]


CONSONANTS = "bcdfghjklmnprstvwyz"
VOWELS = "aeiou"


# Share of training slot values replaced by invented ones, so that values are copied from
# the query rather than recalled.
INVENTED_SHARE = 0.75


# Lower-case word pieces of the trained vocabulary (set by set_word_pieces). Words strung
# from them make the model copy every piece it may meet inside an unseen value, not only
# the pieces of made-up syllables.
WORD_PIECES = []


def set_word_pieces(pieces):
    """Take the lower-case letter pieces (two letters or more) of a vocabulary."""
    WORD_PIECES[:] = sorted({p for p in pieces if re.fullmatch(r"[a-z]{2,}", p)})


def invent_word(rng):
    """A made-up word: strung from vocabulary word pieces when those are set, otherwise from
    a small syllable set or letter by letter, so copied values cover many different
    vocabulary pieces, not a few."""
    r = rng.random()
    if WORD_PIECES and r < 0.5:
        return "".join(rng.choice(WORD_PIECES) for _ in range(rng.choice([1, 2, 2, 3, 3, 4])))
    if r < (0.75 if WORD_PIECES else 0.5):
        return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))
    n = rng.randint(3, 9)
    start = rng.randint(0, 1)
    return "".join(rng.choice(CONSONANTS if (i + start) % 2 == 0 else VOWELS) for i in range(n))


def invent_value(rng, kind, held):
    for _ in range(20):
        if kind in CAPITALISED:
            v = " ".join(invent_word(rng).capitalize() for _ in range(rng.choice([1, 1, 1, 2])))
        elif kind in LOWER_WORDS:
            # Real titles and phrases mix in everyday words ("book club"), so some inner
            # words come from the phrasings themselves. The last word is always made up:
            # a known word right after a value must not read as more of the value.
            lo, hi = LOWER_WORDS[kind]
            n = rng.randint(lo, hi)
            v = " ".join(rng.choice(COMMON_WORDS) if i < n - 1 and rng.random() < 0.3
                         else invent_word(rng) for i in range(n))
        elif kind in ("stock", "currency"):
            v = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.choice([3, 3, 4])))
        elif kind == "date":
            # Unseen dates come as month days, day names or "next ..." phrases.
            r = rng.random()
            if r < 0.4:
                v = "%s %d" % (rng.choice(MONTHS), rng.randint(1, 28))
            elif r < 0.7:
                v = invent_word(rng).capitalize() + rng.choice(["", "day"])
            else:
                word = invent_word(rng)
                v = rng.choice(["next ", "this ", "last "]) + rng.choice([word, word.capitalize()])
        elif kind == "time":
            v = rng.choice(["%d%s", "%d:%02d%s"])
            v = v % ((rng.randint(1, 12), rng.choice(["am", "pm"])) if v == "%d%s"
                     else (rng.randint(1, 12), rng.choice([0, 5, 10, 15, 20, 30, 40, 45, 50]), rng.choice(["am", "pm"])))
        elif kind == "calc":
            v = "%d %s %d" % (rng.randint(1, 99), rng.choice(["plus", "times", "minus"]), rng.randint(1, 99))
        else:  # numbers
            lo = min(int(x) for x in SLOTS[kind])
            hi = max(int(x) for x in SLOTS[kind])
            v = str(rng.randint(lo, hi))
        if v not in held:
            return v
    return rng.choice(SLOT_SPLIT[kind][0])


# Invented values avoid every held-out value, whatever its kind: a made-up city must not
# happen to spell a held-out person.
HELD_ANY = {v for split in SLOT_SPLIT.values() for v in split[1]}

# Query wrappers: training and evaluation use disjoint sets, so that every held-out
# query is worded in a way training never saw.
TRAIN_PREFIXES = ["please ", "can you ", "could you ", "hey, ", "I'd like you to ", "ok ",
                  "quick question, ", "would you ", "go ahead and ", "hello, ", "listen, ",
                  "excuse me, ", "I need you to ", "bot, ", "quick one: ", "okay so ",
                  "hey there ", "good morning, ", "alright, ", "I'd love it if you could ",
                  "do me a favour and ", "computer, ", "help me ", "um ", "so ", "right, ",
                  "kindly ", "let's ", "hi, ", "could you please ", "just ", "now ", "pls ",
                  "need you to ", "can you please ", "morning! ",
                  "one more thing: ", "I was wondering if you could ", "will you "]
TRAIN_SUFFIXES = [" please", " thanks", " now", " for me", " asap", " thanks a lot", " thx",
                  " when you can", " real quick", " if possible", " no rush", " much appreciated",
                  " mate", " as soon as possible", " ty", " please and thanks", " for me please",
                  " thank u", " ok", " okay?", " quickly", " if that's ok", " when possible",
                  " buddy", " today if possible", " pretty please", " straight away",
                  " many thanks", " at once", " when you get a chance",
                  " would be great", " if you don't mind", " appreciate it", " ta",
                  # Short sign-offs and acknowledgements, so that the words after a value
                  # are a wide class rather than a short list to memorise.
                  " bye", " that's all", " thanks so much", " thanks in advance", " tia",
                  " much obliged", " ta very much", " good bot", " you're the best", " whenever",
                  " when ready", " no hurry", " soon please", " promptly", " immediately",
                  " right now", " pronto", " without delay", " kthx", " great thanks",
                  " appreciated", " if you could", " please do", " and that's it", " over",
                  " gracias", " merci", " lovely", " brilliant", " nice one", " awesome",
                  " sweet", " legend", " you rock", " xoxo", " love ya", " God bless",
                  " much love", " regards", " best", " peace", " later", " all good?"]
EVAL_PREFIXES = ["", "hi there, ", "would you kindly ", "yo ", "assistant, ", "I want you to "]
EVAL_SUFFIXES = ["", " thank you", " right away", " if you can", " cheers"]

NAME_STYLES = ["snake", "camel", "pascal", "kebab"]


def styled_name(snake, style):
    parts = snake.split("_")
    if style == "camel":
        return parts[0] + "".join(p.capitalize() for p in parts[1:])
    if style == "pascal":
        return "".join(p.capitalize() for p in parts)
    if style == "kebab":
        return "-".join(parts)
    return snake


# The engine's snake case of a tool name.
to_snake_case = _native.to_snake_case


def tool_schema(tool, style):
    props = {}
    for p in tool["params"]:
        if p["type"] == "enum":
            props[p["name"]] = {"type": "string", "enum": list(p["enum"])}
        else:
            props[p["name"]] = {"type": p["type"]}
    required = [tool["params"][0]["name"]] if tool["params"] else []
    return {"name": styled_name(tool["name"], style), "description": tool["desc"],
            "parameters": {"type": "object", "properties": props, "required": required}}


SLOT_RE = re.compile(r"\{([a-z_]+)(?:=([^}]*))?\}")

# Lower-case words of the phrasings, slots left out.
COMMON_WORDS = sorted({w for tool in TOOLS for template, _ in tool["templates"]
                       for w in re.findall(r"[a-z]+", SLOT_RE.sub(" ", template))})


def enum_alternatives(choices):
    """The (canonical value, query wording) pairs of an enum slot's choices "a|x;b|y"."""
    return [alt.split("|") for alt in choices.split(";")]


def fill_template(tool, template, fixed, rng, split):
    """Fill one template: returns (query text, arguments by parameter name)."""
    params = {p["name"]: p for p in tool["params"]}
    values = {}
    used = set()

    def sub(m):
        pname, enum_choices = m.group(1), m.group(2)
        if pname == "cuisine_dish":  # an alias slot: the dish argument from a cuisine word
            pname = "dish"
        p = params[pname]
        if enum_choices is not None:
            canon, surface = rng.choice(enum_alternatives(enum_choices))
            values[pname] = canon
            return surface
        kind = p["slot"]
        pool = SLOT_SPLIT[kind][0 if split == "train" else 1]
        choices = [v for v in pool if v not in used] or pool
        v = rng.choice(choices)
        if split == "train" and rng.random() < INVENTED_SHARE:
            v = invent_value(rng, kind, HELD_ANY)
        used.add(v)
        if p["type"] in ("integer", "number"):
            values[pname] = int(v)
        else:
            values[pname] = v
        return v

    text = SLOT_RE.sub(sub, template)
    values.update(fixed)
    return text, values


def tool_list(rng, tool_index, k):
    """The tool among k others drawn at random, in random order, each named in a random
    style."""
    others = rng.sample([i for i in range(len(TOOLS)) if i != tool_index], k)
    chosen = others + [tool_index]
    rng.shuffle(chosen)
    return [tool_schema(TOOLS[i], rng.choice(NAME_STYLES)) for i in chosen]


def example_row(tool, query, schemas, args, indent=None):
    """One request as training and evaluation store it: the tool list as JSON and the
    target call with its arguments in schema order.

    The engine finds a tool's name only in the compact form "name":"..." (no space after
    the colon), so tool lists are written with compact separators, indented or not."""
    ordered = {p["name"]: args[p["name"]] for p in tool["params"] if p["name"] in args}
    return {"query": query,
            "tools_json": json.dumps(schemas, indent=indent, separators=(",", ":"), ensure_ascii=False),
            "target": json.dumps({"name": tool["name"], "arguments": ordered}, separators=(",", ":"),
                                 ensure_ascii=False),
            "tool": tool["name"], "description": tool["desc"]}


# Phrases that carry one more optional argument. Appended to training phrasings that lack
# that argument, they teach the model that an argument can follow a phrasing's last value.
ADDITIONS = {"date": [" on {date}", " {date}"], "time": [" at {time}"],
             "guests": [" for {guests} guests"], "passengers": [" for {passengers} people"],
             "party_size": [" for {party_size} people"], "nights": [" for {nights} nights"],
             "label": [" for the {label}"], "brightness": [" at {brightness} percent"],
             "artist": [" by {artist}"],
             "repeat": [" {repeat=daily|every day;weekdays|on weekdays;once|just once}"],
             "mode": [" {mode=driving|by car;walking|on foot;transit|by bus;cycling|by bike}"],
             "unit": [" in {unit=celsius|celsius;fahrenheit|fahrenheit}"]}


def fits(param, phrase):
    """Whether every value an addition phrase can give is one the parameter accepts."""
    m = SLOT_RE.search(phrase)
    if m.group(2) is None:
        return param["type"] != "enum"
    return all(canon in (param["enum"] or ()) for canon, _ in enum_alternatives(m.group(2)))


def add_argument(rng, tool, template, fixed):
    """The template with a phrase for one optional argument it lacks, if the tool has one."""
    present = {m.group(1) for m in SLOT_RE.finditer(template)} | set(fixed)
    phrases = [phrase for p in tool["params"] if p["name"] not in present
               for phrase in ADDITIONS.get(p["name"], ()) if fits(p, phrase)]
    return template + rng.choice(phrases) if phrases else template


def make_example(rng, tool_index, split, n_distractors=None, added_argument_share=0.0):
    tool = TOOLS[tool_index]
    template, fixed = rng.choice(tool["templates"])
    # A share of 0 draws nothing, so the default stream stays as it was.
    if split == "train" and added_argument_share and rng.random() < added_argument_share:
        template = add_argument(rng, tool, template, fixed)
    body, args = fill_template(tool, template, fixed, rng, split)
    if split == "train":
        prefix = rng.choice(TRAIN_PREFIXES) if rng.random() < 0.7 else ""
        suffix = rng.choice(TRAIN_SUFFIXES) if rng.random() < 0.6 else ""
        # A made-up word after a capitalised or numeric value is not part of it: the
        # model learns where such values end.
        words = body.split()
        last = words[-1][:1] if words else ""
        if (last.isupper() or last.isdigit()) and rng.random() < 0.3:
            body += " " + invent_word(rng)
        # Filler words teach the model to skip wording it does not know.
        if rng.random() < 0.3:
            prefix = " ".join(invent_word(rng) for _ in range(rng.randint(1, 2))) + rng.choice([", ", " "]) + prefix
    else:
        prefix, suffix = rng.choice(EVAL_PREFIXES), rng.choice(EVAL_SUFFIXES)
        if prefix == "" and suffix == "":
            prefix = rng.choice(EVAL_PREFIXES[1:])
    query = prefix + body + suffix
    if rng.random() < 0.5:
        query = query[0].upper() + query[1:]
    if rng.random() < 0.3:
        query += rng.choice(["?", "."]) if not query.endswith("?") else ""
    k = n_distractors if n_distractors is not None else rng.randint(2, 8)
    schemas = tool_list(rng, tool_index, k)
    # Callers often leave out "required": training lists sometimes do too.
    if split == "train" and rng.random() < 0.3:
        for schema in schemas:
            del schema["parameters"]["required"]
    return example_row(tool, query, schemas, args, indent=2 if rng.random() < 0.3 else None)


def make_train_example(rng, added_argument_share=0.0):
    """One fresh training example for a tool drawn at random; added_argument_share of the
    phrasings get a phrase for one more optional argument (add_argument)."""
    return make_example(rng, rng.randrange(len(TOOLS)), "train",
                        added_argument_share=added_argument_share)


def make_split(n, split, seed):
    rng = random.Random(seed)
    # Round-robin over tools keeps every tool equally represented.
    return [make_example(rng, i % len(TOOLS), split) for i in range(n)]


def catalogue():
    """The full tool catalogue as the demo ships it (snake-case names)."""
    return [tool_schema(t, "snake") for t in TOOLS]


# The tool text the engine puts into the prompt: name values in snake case, white space
# outside strings removed.
prompt_tool_text = _native.prompt_tool_text


if __name__ == "__main__":
    import sys
    rng = random.Random(0)
    for i in range(int(sys.argv[1]) if len(sys.argv) > 1 else 5):
        ex = make_example(rng, rng.randrange(len(TOOLS)), "train")
        print(ex["query"], "=>", ex["target"])
    print(len(TOOLS), "tools")
