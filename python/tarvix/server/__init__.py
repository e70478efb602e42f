# The local server that speaks the OpenAI chat-completions protocol:
# `tarvix serve`. app.py is the HTTP side, protocol.py the conversion to and
# from OpenAI's objects, pool.py the engine processes, worker.py one of them.
