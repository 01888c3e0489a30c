#!/usr/bin/env python3
"""Writes the seeds of the udr-stream fuzz target (fuzz/corpus/udr-stream/).

A seed is what fuzz-udr-stream.cpp reads: the number of packets less one,
each packet (sequence number, kind, device and the kind's fields), then the
lengths of the pieces the stream is cut into (a byte below 0xc0 is a piece
of that many bytes plus one; a larger byte and a 16-bit word make a large
piece)."""
import os
import struct

DATA, DATA_WITH_TAIL, BIG_DATA, OTHER_ID, CONNECT_AGAIN, DISCONNECT, MALFORMED, OTHER_TYPE = range(8)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def run(b):
    return bytes([len(b)]) + b


def packet(kind, device=0, *fields, sequence=1):
    return u32(sequence) + bytes([kind, device]) + b"".join(fields)


def data(device, block, tail=None):
    # A block is read as a run, then its first byte.
    if tail is None:
        return packet(DATA, device, run(block[1:]), bytes([block[0]]))
    return packet(DATA_WITH_TAIL, device, run(block[1:]), bytes([block[0]]), run(tail))


def stream(packets, cuts=b""):
    return bytes([len(packets) - 1]) + b"".join(packets) + cuts


def ones(n):
    return bytes([0] * n)   # pieces of one byte


seeds = {
    "whole": stream([data(0, b"hello"), data(1, b"world")]),
    "byte-by-byte": stream([data(0, b"hello"), data(1, b"world")], ones(60)),
    "cut-in-headers": stream([data(0, b"abcdefgh"), data(0, b"ijkl"), data(1, b"mnop")],
                             bytes([5, 6, 10, 3, 20, 1])),
    "big-block": stream([packet(BIG_DATA, 0, u16(40000), b"\x11"), data(1, b"after")],
                        bytes([0xc3]) + u16(1000) + bytes([0xff]) + u16(2000)),
    "mixed": stream([
        data(0, b"one", b"tail"),
        packet(OTHER_ID, 0, b"\x05", b"\x01"),
        packet(CONNECT_AGAIN, 1, run(b"again")),
        packet(DISCONNECT, 0, run(b"")),
        packet(MALFORMED, 0, b"\x00", run(b"short"), b"\x09"),
        packet(MALFORMED, 1, b"\x01", run(b"no-nul")),
        packet(MALFORMED, 0, b"\x02", b"\x03"),
        packet(OTHER_TYPE, 1, b"\x04", u32(77), run(b"x")),
        data(1, b"two"),
    ], bytes([11, 0, 0, 30, 2, 2, 7])),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "udr-stream")
os.makedirs(folder, exist_ok=True)
for name, content in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)
