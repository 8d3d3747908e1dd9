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

for folder, seeds in (("inbound_stream", inbound),):
    (CORPUS / folder).mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (CORPUS / folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())
