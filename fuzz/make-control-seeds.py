#!/usr/bin/env python3
"""Writes the seeds of the control fuzz target (fuzz/corpus/control/).

Raw seeds (first byte even) are control bytes as a client sends them: a
4-byte little-endian length and a GVariant "(sv)" body.  Command seeds
(first byte odd) are the script fuzz-control.cpp reads: per command its
name pick, the dictionary's entries (key pick, then a value of the key's
own type) and whether to wait for the reply."""
import os
import struct

GET_TREE, ADD_CONNECTION, ADD, DELETE, MADE_UP = range(5)
SESSION, DIRECT, PID, USBHUB, USBPORT = range(5)
# Picks of interesting_text().
S1, S2, EMPTY, LOOPBACK, LOCALHOST, V6, ODD_PORT, INVALID, FAR, HUB, DEVICE_KEY, LONG_HUB = range(12)


def frame(body):
    return struct.pack("<I", len(body)) + body


def sv_int(name, value):
    """("name", <int32 value>) in GVariant's serialisation."""
    s = name.encode() + b"\0"
    pad = (-len(s)) % 8
    variant = struct.pack("<i", value) + b"\0i"
    body = s + b"\0" * pad + variant
    return body + bytes([len(s)])


def command(name, entries=(), wait=False):
    out = bytes([name])
    out += bytes([1])                      # a dictionary (below(8) != 0)
    out += bytes([len(entries)])
    for key, value in entries:
        out += bytes([key, 1])             # known key holding its own type
        if key in (PID, USBPORT):
            out += bytes([1, value])       # a small number
        else:
            out += bytes([value])          # interesting text pick
    out += bytes([0 if wait else 1])
    return out


seeds = {
    "raw-tree": b"\0" + frame(sv_int("get-usb-tree", 0)),
    "raw-unknown-then-tree": b"\0" + frame(sv_int("nonsense", 7)) + frame(sv_int("get-usb-tree", 0)),
    "raw-cut-header": b"\0" + b"\x10\x00",
    "raw-oversized": b"\0" + b"\xff\xff\xff\x7f" + b"abc",
    "raw-garbage-body": b"\0" + frame(b"\x01\x02\x03\x04\x05\x06\x07\x08\x09"),
    "share-and-delete": b"\x01"
    + command(ADD_CONNECTION, [(SESSION, S1), (PID, 2)], wait=True)
    + command(ADD, [(SESSION, S1), (USBHUB, HUB), (USBPORT, 1)], wait=True)
    + command(GET_TREE)
    + command(DELETE, [(SESSION, S1), (USBHUB, HUB), (USBPORT, 1)], wait=True)
    + command(GET_TREE),
    "connections": b"\x01"
    + command(ADD_CONNECTION, [(SESSION, S2), (DIRECT, LOCALHOST)], wait=True)
    + command(ADD_CONNECTION, [(SESSION, S1), (DIRECT, ODD_PORT)])
    + command(ADD_CONNECTION, [(SESSION, S1), (DIRECT, INVALID)])
    + command(ADD, [(USBHUB, HUB), (USBPORT, 1)])
    + command(ADD, [(SESSION, S2), (USBPORT, 3)])
    + command(ADD, [(SESSION, S2), (USBHUB, LONG_HUB), (USBPORT, 1)], wait=True)
    + command(DELETE, [(SESSION, S2), (USBHUB, HUB), (USBPORT, 9)]),
    "no-dictionary": b"\x01" + bytes([ADD, 0, 4, 7]) + bytes([MADE_UP, 4]) + b"abcd" + bytes([1, 0, 0]),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "control")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
