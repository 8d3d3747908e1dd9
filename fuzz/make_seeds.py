#!/usr/bin/env python3
"""Writes the fuzz targets' seeds into fuzz/corpus/: python3 fuzz/make_seeds.py"""
import pathlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
ESCAPE, POLL = b"\x1b", b"\x05"
PAUSE = b"\xffPAUSE"  # a quiet moment on the memory line (memory_line.h)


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
}

for folder, seeds in (("inbound_stream", inbound), ("host_calls", host_calls)):
    (CORPUS / folder).mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (CORPUS / folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())
