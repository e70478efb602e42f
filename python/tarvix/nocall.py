# The reserved "no call" choice. When a caller allows an answer of "no tool
# fits", the high-level API appends this tool to the caller's list; the model
# is trained to pick it for requests that none of the other tools serves, and
# the API turns that pick into None.
NO_CALL_NAME = "no_call"
NO_CALL_TOOL = {
    "name": NO_CALL_NAME,
    "description": "Pick this when none of the other tools fits the request.",
    "parameters": {"type": "object", "properties": {}},
}
