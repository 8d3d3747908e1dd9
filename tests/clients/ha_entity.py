#!/usr/bin/python3
"""What Home Assistant would make of one MQTT discovery config, for the tests: shares no code with
serve. Checks the config as Home Assistant's MQTT discovery reads it (JSON; an availability list
whose entries name a topic, never beside availability_topic; availability_mode all, any or
latest), then renders its templates with Jinja2 as Home Assistant does (value_json defined only
for a JSON payload) against the retained messages given, and prints:

  available yes|no|unknown
  state ON|OFF|unknown

usage: ha_entity.py CONFIG [TOPIC PAYLOAD]...   (the retained messages the broker holds)
Ends with status 1 and says why when the config is not one Home Assistant takes.
"""
import json
import sys

import jinja2


def render(template, payload):
    variables = {"value": payload}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass
    return jinja2.Environment().from_string(template).render(**variables).strip()


def fail(why):
    sys.stdout.write("invalid " + why + "\n")
    sys.exit(1)


def main():
    config = json.loads(sys.argv[1])
    rest = sys.argv[2:]
    retained = dict(zip(rest[0::2], rest[1::2]))
    for key in ("name", "unique_id", "state_topic", "device"):
        if key not in config:
            fail("no " + key)
    entries = []
    if "availability" in config:
        if "availability_topic" in config:
            fail("availability and availability_topic together")
        entries = config["availability"]
        if not isinstance(entries, list) or not entries:
            fail("availability is not a list of topics")
    elif "availability_topic" in config:
        entries = [{"topic": config["availability_topic"],
                    "payload_available": config.get("payload_available", "online"),
                    "payload_not_available": config.get("payload_not_available", "offline")}]
    mode = config.get("availability_mode", "latest")
    if mode not in ("all", "any", "latest"):
        fail("availability_mode " + mode)
    seen = []
    for entry in entries:
        if "topic" not in entry:
            fail("an availability entry without a topic")
        payload = retained.get(entry["topic"])
        if payload is None:
            seen.append(None)
            continue
        if "value_template" in entry:
            payload = render(entry["value_template"], payload)
        if payload == entry.get("payload_available", "online"):
            seen.append(True)
        elif payload == entry.get("payload_not_available", "offline"):
            seen.append(False)
        else:
            seen.append(None)
    known = [s for s in seen if s is not None]
    if not entries:
        available = "yes"
    elif mode == "all":
        available = "yes" if known and all(seen) and None not in seen else ("no" if False in seen else "unknown")
    elif mode == "any":
        available = "yes" if True in seen else ("no" if known else "unknown")
    else:  # latest: the order the messages came is not known here; all of them must agree
        available = "yes" if known and all(known) else ("no" if known and not any(known) else "unknown")
    state = "unknown"
    payload = retained.get(config["state_topic"], "")
    if "value_template" in config:
        state = render(config["value_template"], payload)
    sys.stdout.write("available %s\nstate %s\n" % (available, state))
    return 0


if __name__ == "__main__":
    sys.exit(main())
