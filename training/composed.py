"""Hand-written requests that the held-out set does not cover: phrasings mixed across a
tool's templates, and arguments added to a phrasing that never carries them ("find flights
from Berlin to Tokyo on Friday"). The held-out set reuses each tool's phrasings with unseen
wrappers and values; these measure whether the model composes them.

Rows have the held-out set's shape, so evaluate.engine_figures measures them as they are.
"""
import random

import data

# (query, tool, arguments the call must hold)
REQUESTS = [
    ("find flights from Berlin to Tokyo on Friday", "search_flights",
     {"origin": "Berlin", "destination": "Tokyo", "date": "Friday"}),
    ("find flights from Oslo to Madrid tomorrow", "search_flights",
     {"origin": "Oslo", "destination": "Madrid", "date": "tomorrow"}),
    ("book a hotel in Paris for 3 nights for 2 guests", "book_hotel",
     {"city": "Paris", "nights": 3, "guests": 2}),
    ("find me a room in Rome for 4 nights", "book_hotel", {"city": "Rome", "nights": 4}),
    ("reserve a hotel in Vienna for 2 nights for 3 guests", "book_hotel",
     {"city": "Vienna", "nights": 2, "guests": 3}),
    ("what's the weather in Lisbon in celsius", "get_weather", {"city": "Lisbon", "unit": "celsius"}),
    ("set a timer for 10 minutes for the pasta", "set_timer", {"minutes": 10, "label": "pasta"}),
    ("start a 20 minute timer for the laundry", "set_timer", {"minutes": 20, "label": "laundry"}),
    ("set an alarm for 7am every day", "set_alarm", {"time": "7am", "repeat": "daily"}),
    ("wake me up at 6am on weekdays", "set_alarm", {"time": "6am", "repeat": "weekdays"}),
    ("directions to the airport by bike", "get_directions",
     {"destination": "the airport", "mode": "cycling"}),
    ("how do I get to the museum on foot", "get_directions",
     {"destination": "the museum", "mode": "walking"}),
    ("turn on the lights in the kitchen at 40 percent", "turn_on_lights",
     {"room": "kitchen", "brightness": 40}),
    ("lights on in the bedroom at 70 percent", "turn_on_lights", {"room": "bedroom", "brightness": 70}),
    ("remind me to call mom at 6pm tomorrow", "add_reminder",
     {"task": "call mom", "time": "6pm", "date": "tomorrow"}),
    ("remind me tomorrow to buy milk at 8am", "add_reminder",
     {"task": "buy milk", "time": "8am", "date": "tomorrow"}),
    ("play Yellow by Coldplay", "play_song", {"title": "Yellow", "artist": "Coldplay"}),
    ("put on Bohemian Rhapsody by Queen", "play_song", {"title": "Bohemian Rhapsody", "artist": "Queen"}),
    ("search for running shoes under 80 dollars", "search_products",
     {"query": "running shoes", "max_price": 80}),
    ("news about electric cars in the last 3 days", "search_news", {"topic": "electric cars", "days": 3}),
    ("book a cab to the station for 3 people", "book_taxi", {"destination": "the station", "passengers": 3}),
    ("get me a taxi to the airport for 2 people", "book_taxi", {"destination": "the airport", "passengers": 2}),
    ("add 2 apples to my shopping list", "add_to_shopping_list", {"item": "apples", "quantity": 2}),
    ("pay Tom 50 dollars", "send_money", {"recipient": "Tom", "amount": 50}),
    ("email Anna about the budget saying see you Monday", "send_email",
     {"to": "Anna", "subject": "budget", "body": "see you Monday"}),
    ("schedule a dentist appointment for Monday at 3pm", "create_event",
     {"title": "dentist appointment", "date": "Monday", "time": "3pm"}),
    ("cancel the team lunch on Friday", "cancel_event", {"title": "team lunch", "date": "Friday"}),
    ("how many steps did I walk yesterday", "get_steps", {"date": "yesterday"}),
    ("text Maria saying see you at the station tonight", "send_message",
     {"recipient": "Maria", "text": "see you at the station tonight"}),
    ("translate good night to German", "translate_text", {"text": "good night", "target_language": "German"}),
]


def rows(seed=5):
    """The requests with the right tool among four others, names in mixed styles."""
    rng = random.Random(seed)
    index = {t["name"]: i for i, t in enumerate(data.TOOLS)}
    return [data.example_row(data.TOOLS[index[name]], query, data.tool_list(rng, index[name], 4), args)
            for query, name, args in REQUESTS]
