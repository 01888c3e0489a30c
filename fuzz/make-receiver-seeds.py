#!/usr/bin/env python3
"""Writes the seeds of the receiver fuzz target (fuzz/corpus/receiver/).

A seed is the step script fuzz-receiver.cpp reads: each step a kind byte
(0 raw, 1-4 packet, 5 attach, 6 remove, 7 pause, 8 half close, 9 close)
and its arguments in the order the target reads them."""
import os
import struct

RAW, PACKET, ATTACH, REMOVE, PAUSE, HALF_CLOSE, CLOSE = 0, 1, 5, 6, 7, 8, 9
DATA, CONNECT, DISCONNECT, ESTABLISHED, ADDED, OTHER = range(6)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def text(b):
    b = b.encode() if isinstance(b, str) else b
    return bytes([len(b)]) + b


def packet(kind, shape=0, device=0, data=b"", name="pc", tail=b"", flag=None, data_length=None,
           length=None, length_delta=None, sequence=1, magic=None, other_type=0):
    out = bytes([PACKET, kind])
    if kind == OTHER:
        out += u32(other_type)
    if flag is not None:
        shape |= 2
    if data_length is not None:
        shape |= 4
    if kind == CONNECT and name is None:
        shape |= 8
    if tail:
        shape |= 16
    if length is not None:
        shape |= 32 | 64
    elif length_delta is not None:
        shape |= 32
    if magic is not None:
        shape |= 128
    out += bytes([shape])
    if kind != DISCONNECT or shape & 1:
        out += bytes([device]) if device < 192 else bytes([device]) + u32(0x7FFFFFFF)
    if kind == DATA:
        out += text(data)
        if shape & 2:
            out += u32(flag)
        if shape & 4:
            out += u32(data_length)
    elif kind == CONNECT:
        out += text(name or "pc")
    elif shape & 16:
        out += text(tail)
    if shape & 32:
        out += u32(length) if shape & 64 else struct.pack("<b", length_delta)
    out += u32(sequence)
    if shape & 128:
        out += u32(magic)
    return out


def attach(port):
    return bytes([ATTACH, port])


def pause(ms=19):
    return bytes([PAUSE, ms])


seeds = {
    "connect-and-data": attach(1) + pause() + packet(CONNECT) + pause() + packet(DATA, data=b"hello")
    + pause() + packet(DATA, data=bytes(range(200))) + pause() + bytes([REMOVE, 1]) + pause() + bytes([CLOSE, 0]),
    "two-devices": attach(1) + attach(2) + pause() + packet(CONNECT, device=1, name="remote")
    + packet(CONNECT, device=1) + packet(DATA, device=0, data=b"not yet connected") + pause()
    + packet(DISCONNECT) + packet(DISCONNECT, shape=1, device=1) + pause() + bytes([HALF_CLOSE]),
    "malformed-sizes": attach(3) + pause() + packet(DATA, data=b"x" * 40, data_length=1000)
    + packet(CONNECT, name=None) + packet(ADDED, tail=b"abc") + packet(DATA, data=b"abc", length_delta=-3)
    + packet(OTHER, other_type=77) + packet(DATA, data=b"", length=3) + bytes([CLOSE, 1]),
    "bad-headers": attach(1) + bytes([RAW]) + text(u32(0xFFFFFFFF) + u32(0) + u32(0x8888))
    + packet(CONNECT, magic=0x1234) + pause(),
    "attach-remove-race": attach(1) + bytes([REMOVE, 1]) + attach(1) + packet(CONNECT) + attach(0)
    + bytes([REMOVE, 0]) + packet(DATA, data=b"during close") + bytes([CLOSE, 1]),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "receiver")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
