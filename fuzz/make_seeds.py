#!/usr/bin/env python3
"""Writes the fuzz targets' seeds into fuzz/corpus/: python3 fuzz/make_seeds.py"""
import pathlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
ESCAPE, POLL = b"\x1b", b"\x05"
PAUSE = b"\xffPAUSE"  # a quiet moment on the memory line (memory_line.h)


def host(call):
    """A host call on the memory line: take entries, detach, attach a ring (feed_host.h)."""
    return b"\xffHOST" + bytes([call])


TAKE_ALL, TAKE_ONE, DETACH = host(0x00), host(0x04), host(0x01)
ATTACH_2, ATTACH_4, ATTACH_256 = host(0x02), host(0x06), host(0x1E)
# Rings the driver refuses: entries of no size, a count of one, too many entries, misaligned.
REFUSED = host(0x03) + host(0x17) + host(0x0B) + host(0x0F)


def record(keyword=b"", kind=b"", label=b"", number=b"", at=()):
    """An escape byte and 85 bytes of text, each field at its position (kelnf_line.h)."""
    text = bytearray(b" " * 86)
    for position, field in ((4, keyword), (11, kind), (20, label), (81, number), *at):
        text[position:position + len(field)] = field
    assert len(text) == 86
    text[0:1] = ESCAPE
    return bytes(text)


inbound = {
    "poll": POLL,
    "alarm": record(b"ALARM:", b"MONITOR", b"Lobby north", b"123"),
    "trouble_entry": record(b"TROUBL", number=b"T05"),
    "all_normal": record(at=((45, b"ALL SYSTEMS NORMAL"),)),
    "system_reset": record(at=((8, b"SYSTEM RESET"),)),
    "variant": record(b"\x07") + b"\x00\x01\x02\x03",
    "cut_record_then_poll": ESCAPE + record(b"ALARM:", number=b"007")[1:40] + PAUSE + POLL,
    "stray_bytes": b"AB\x00\xff\x06~~\x1a",
    # The event feed: a ring of two that fills, taken one at a time and all at once, with a
    # variant and a record cut short by the host's call.
    "feed_small_ring_fills": DETACH + ATTACH_2 + b"".join(
        record(keyword, b"MONITOR", b"Stair 3", number) for keyword in (b"ALARM:", b"ACK AL", b"CLR AL")
        for number in (b"020", b"021")) + TAKE_ONE + record(b"TROUBL", number=b"T09") + POLL
        + record(b"ALARM:", number=b"022") + TAKE_ALL + record(b"\x07") + b"\x00\x01" + PAUSE
        + ESCAPE + record(b"CLR TB", number=b"T09")[1:30] + TAKE_ONE + record(b"STATUS PRE", number=b"030")
        + TAKE_ALL,
    # Records with no ring, refused rings, then rings in turn: a large one and a small one put
    # in its place while entries wait in it.
    "feed_rings_in_turn": DETACH + record(b"ALARM:", number=b"040") + REFUSED + ATTACH_256
        + record(b"ALARM:", b"CONTROL", b"Plant room", b"041") + record(at=((45, b"ALL SYSTEMS NORMAL"),))
        + REFUSED + record(at=((8, b"SYSTEM RESET"),)) + ATTACH_4 + record(b"TROUBL", b"SMOKE", number=b"042")
        + record(b"\x07") + b"\x09\x08\x07\x06" + ESCAPE + b"12345" + PAUSE + DETACH
        + record(b"CLR AL", number=b"041") + ATTACH_2 + record(b"CLR TB", b"SMOKE", number=b"042"),
    "every_keyword": b"".join(
        record(keyword, kind, number=number)
        for keyword in (b"ALARM:", b"ACK AL", b"CLR AL", b"ACL AL", b"TROUBL", b"ACK TB", b"CLR TB", b"ACL TB",
                        b"STATUS PRE")
        for kind, number in ((b"MONITOR", b"010"), (b"CONTROL", b"011"), (b"SMOKE", b"012"), (b"", b"T07"))),
}

host_calls = {
    "addresses": "check 123\ncheck T05\ncheck t99\ncheck !g\ncheck !A\ncheck 1000\ncheck 12\ncheck 123     x\n"
                 "check \ncheck !Q\n",
    "read_write": "write 0 123 3\nread 0 123\nwrite 1 5 257\nread 1 5\nread !G 0\nwrite !C 0 0\nread !C 0\n"
                  "write 0 1000 255\nread 0 1000\nread 0 -1\nread 1 100\nread !A 0\nwrite !A 0 1\nwrite !R 0 2\n",
    "start_and_commands": "start memline 1 4 9600 8 0 0 3\nwrite !A 0 1\nwrite !R 0 1\nwrite !S 0 1\nop 2 0\n"
                           "op 12 0\nwrite !S 0 1\nop 13 0\nread !C 0\n",
    "start_names": "start COM1COM1COM1 1 4 9600 8 0 0 1\nstart memline 1 0 0 9 7 9 -5\nstart memline 0 4 9600 8 0 0 2\n"
                   "start  1 4 9600 8 0 0 7\nstart memline 1 4 9600 8 0 0 100\n",
    "reconfigure": "reconf memline 0 0 0 0\nreconf memline 19200 7 2 1\nreconf 123456789012345 0 0 0 0\n"
                   "reconf other 9600 8 0 0\nreconf memline 0 0 0 0\nop 13 0\n",
    "operations": "op 14 0\nop 4 0\nop 99 0\nop -1 0\nop 5 1\nop 7 2\nop 2 3\nop 1 0\nop 15 0\nop 11 0\n",
    "event_feed": "op 16 0\nop 16 1\nop 16 2\nop 16 3\nstart memline 1 4 9600 8 0 0 3\nop 16 0\nop 16 1\nop 13 0\n",
}

for folder, seeds in (("inbound_stream", inbound), ("host_calls", host_calls)):
    (CORPUS / folder).mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (CORPUS / folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())
