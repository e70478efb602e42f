"""tarvix demo on the shipped model (models/demo/): shortlist tools from the whole catalogue
with retrieve_tools, then stream the tool call token by token with run_stream, and see the
caller's own tool names (camelCase, kebab-case, ...) come back in the output."""
import json
import os
import sys

import tarvix_rs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(ROOT, "models", "demo")
# The naming styles of the training data (camelCase, PascalCase, kebab-case).
sys.path.insert(0, os.path.join(ROOT, "training"))
from data import styled_name as styled  # noqa: E402


def main():
    engine = tarvix_rs.TarvixEngine.load(os.path.join(DEMO, "weights.safetensors"),
                                         os.path.join(DEMO, "vocab.txt"))
    with open(os.path.join(DEMO, "tools.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    # The caller's app names its tools in camelCase.
    for tool in catalogue:
        tool["name"] = styled(tool["name"], "camel")
    descriptions = [t["description"] for t in catalogue]
    print("loaded models/demo: %d tools in the catalogue, contrastive width %d"
          % (len(catalogue), engine.contrastive_dim()))

    queries = ["what's the weather in Lisbon in fahrenheit",
               "text Maria saying I am running late",
               "set a timer for 15 minutes",
               "convert 250 EUR to JPY",
               "unlock the front door",
               "play Hey Jude by The Beatles",
               "remind me to pay the rent at 9am",
               "find flights from Berlin to Tokyo on Friday"]
    for query in queries:
        print("\nquery: %s" % query)
        # 1. Shortlist: rank every description, keep the best three.
        shortlist = engine.retrieve_tools(query, descriptions, 3)
        print("  shortlist: " + ", ".join("%s (%.3f)" % (catalogue[i]["name"], s) for i, s in shortlist))
        # 2. Generate the call over the shortlist only, streamed token by token.
        tools_json = json.dumps([catalogue[i] for i, _ in shortlist], separators=(",", ":"))
        sys.stdout.write("  stream: ")

        def on_token(token_id, piece):
            sys.stdout.write("[%s]" % piece)
            sys.stdout.flush()

        call = engine.run_stream(query, tools_json, on_token)
        # The name is the caller's camelCase name, restored after generation in snake case.
        print("\n  call:   %s" % call)

    # The same request in one batch call, with tools named in mixed styles.
    mixed = [dict(catalogue[0], name=styled("get_weather", "kebab")),
             dict(catalogue[10], name=styled("set_timer", "pascal")),
             dict(catalogue[3], name="send_message")]
    batch = [("how is the weather in Madrid", json.dumps(mixed, separators=(",", ":"))),
             ("start a 5 minute timer", json.dumps(mixed, separators=(",", ":")))]
    print("\nrun_batch over mixed-style names:")
    for (q, _), out in zip(batch, engine.run_batch(batch)):
        print("  %-28s -> %s" % (q, out))


if __name__ == "__main__":
    main()
