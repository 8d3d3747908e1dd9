#!/usr/bin/python3
"""An MQTT client for the tests, on paho (Debian's python3-paho-mqtt): shares no code with serve.

subscribe: prints each message as one line, TOPIC<TAB>RETAINED(0|1)<TAB>PAYLOAD<TAB>CORRELATION,
flushed at once. Its own lines begin with '#': "# subscribed" once the broker has taken the
subscription, "# ready" (with --marker) once every retained message has come before a marker it
sends itself. It reconnects whenever the broker goes; with --persistent the broker keeps its
session (a fixed client id, clean session off), so QoS 1 messages wait for it meanwhile.

publish: one QoS 1 message, MQTT 5 (a response topic and correlation data if given, retained
with --retain); prints "# published" once the broker has answered and ends.
"""
import argparse
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def make_client(args, protocol, clean_session=None):
    # paho 2 wants the callbacks' API named; these are written for the first one, paho 1.6's.
    first = [mqtt.CallbackAPIVersion.VERSION1] if hasattr(mqtt, "CallbackAPIVersion") else []
    if protocol == mqtt.MQTTv5:
        client = mqtt.Client(*first, client_id=args.id or "", protocol=protocol)
    else:
        client = mqtt.Client(*first, client_id=args.id or "", clean_session=clean_session, protocol=protocol)
    if args.user:
        client.username_pw_set(args.user, args.password)
    if args.cafile:
        client.tls_set(ca_certs=args.cafile)
    client.reconnect_delay_set(min_delay=1, max_delay=2)
    return client


def subscribe(args):
    v5 = args.v5
    client = make_client(args, mqtt.MQTTv5 if v5 else mqtt.MQTTv311,
                         clean_session=None if v5 else not args.persistent)
    marker = "kelnf-test/marker/" + (args.id or str(id(client)))
    topics = list(args.topics) + ([marker] if args.marker else [])

    def on_connect(client, userdata, flags, rc, properties=None):
        session = flags.get("session present", 0)
        say("# connected %s session %d" % (rc, session))
        if not session:
            client.subscribe([(topic, 1) for topic in topics])

    def on_subscribe(client, userdata, mid, granted, properties=None):
        say("# subscribed")
        if args.marker:
            # Retained messages come right after the subscription, so before this comes back.
            client.publish(marker, "marker", qos=1)

    def on_message(client, userdata, message):
        if message.topic == marker:
            say("# ready")
            return
        correlation = ""
        properties = getattr(message, "properties", None)
        if properties is not None and hasattr(properties, "CorrelationData"):
            correlation = properties.CorrelationData.decode("utf-8", "replace")
        payload = message.payload.decode("utf-8", "replace").replace("\n", "\\n")
        say("%s\t%d\t%s\t%s" % (message.topic, 1 if message.retain else 0, payload, correlation))

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    if v5:
        client.connect("127.0.0.1", args.port, keepalive=30, clean_start=True)
    else:
        client.connect("127.0.0.1", args.port, keepalive=30)
    client.loop_forever(retry_first_connection=True)


def publish(args):
    client = make_client(args, mqtt.MQTTv5)
    done = threading.Event()
    client.on_publish = lambda client, userdata, mid: done.set()
    client.connect("127.0.0.1", args.port, keepalive=30)
    client.loop_start()
    properties = Properties(PacketTypes.PUBLISH)
    if args.response_topic:
        properties.ResponseTopic = args.response_topic
    if args.correlation:
        properties.CorrelationData = args.correlation.encode()
    client.publish(args.topic, args.payload, qos=1, retain=args.retain,
                   properties=properties if (args.response_topic or args.correlation) else None)
    if not done.wait(60):
        say("# no answer from the broker")
        return 1
    say("# published")
    client.disconnect()
    client.loop_stop()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["subscribe", "publish"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--cafile")
    parser.add_argument("--id")
    parser.add_argument("--persistent", action="store_true")
    parser.add_argument("--v5", action="store_true")
    parser.add_argument("--marker", action="store_true")
    parser.add_argument("--retain", action="store_true")
    parser.add_argument("--response-topic")
    parser.add_argument("--correlation")
    parser.add_argument("rest", nargs="+")
    args = parser.parse_args()
    if args.mode == "subscribe":
        args.topics = args.rest
        return subscribe(args)
    if len(args.rest) != 2:
        parser.error("publish takes TOPIC PAYLOAD")
    args.topic, args.payload = args.rest
    return publish(args)


if __name__ == "__main__":
    sys.exit(main() or 0)
