#!/usr/bin/env python3
"""Writes the seeds of the hub-walk fuzz target (fuzz/corpus/hub-walk/).

Each seed is the byte sequence fuzz-hub-walk.cpp reads, in its order: a
hub (port count, devices), each device (ids, shape bits, class triples,
strings, driver key, raw string and configuration replies, faults, and a
nested hub).  Run from anywhere; rewrites the seeds in place."""
import os
import struct

SHAPE_CLASS, SHAPE_DESCRIPTION, SHAPE_OLD_HUB, SHAPE_CONFIG, SHAPE_FAULTS, SHAPE_HUB = 1, 2, 4, 8, 16, 32
SHAPE_CONFIGURATIONS = 64


def text(s):
    b = s.encode() if isinstance(s, str) else bytes(s)
    return bytes([len(b)]) + b


def string_descriptor(s):
    units = s.encode("utf-16-le")
    return bytes([len(units) + 2, 3]) + units


def device(vid, pid, shape=0, cls=(0, 0, 0), iface=(0, 0, 0), manufacturer=None, product=None, serial=None,
           key=("instance", 5), description="", speed=2, raw_strings=(), config=None, faults=(), hub=None,
           configurations=()):
    out = struct.pack("<HHHB", vid, pid, 0x0100, shape)
    if shape & SHAPE_CLASS:
        out += bytes(cls)
    out += bytes(iface)
    for s in (manufacturer, product, serial):
        out += b"\x00" if s is None else b"\x01" + text(s)
    if key[0] == "instance":
        out += bytes([0, key[1]])
    elif key[0] == "text":
        out += b"\x01" + text(key[1])
    else:
        out += b"\x02"
    if shape & SHAPE_DESCRIPTION:
        out += text(description)
    out += bytes([speed])
    out += bytes([len(raw_strings)])
    for index, data in raw_strings:
        out += bytes([index]) + text(data)
    if shape & SHAPE_CONFIG:
        out += struct.pack("<H", len(config)) + config
    if shape & SHAPE_FAULTS:
        out += bytes([len(faults) - 1])
        for code, error, always in faults:
            out += bytes([code, error, always])
    if shape & SHAPE_HUB:
        out += hub
    if shape & SHAPE_CONFIGURATIONS:
        out += bytes([len(configurations) - 1])
        for c in configurations:
            out += struct.pack("<H", len(c)) + c
    return out


def hub(ports, port_count=None):
    out = b"\x00" if port_count is None else b"\x01" + bytes([port_count])
    out += bytes([len(ports)])
    for port, dev in ports:
        if dev is None:
            out += bytes([port - 1, 0])
        else:
            out += bytes([port - 1, 1]) + dev
    return out


def configuration(*descriptors, total=None, interfaces=1):
    body = b"".join(descriptors)
    length = 9 + len(body) if total is None else total
    return struct.pack("<BBHBBBBB", 9, 2, length, interfaces, 1, 0, 0x80, 50) + body


INTERFACE = bytes([9, 4, 0, 0, 2, 8, 6, 80, 0])
KEYBOARD = bytes([9, 4, 0, 0, 1, 3, 1, 1, 0])
PADDING = bytes([255, 0x24]) + bytes(253)

seeds = {
    "plain-devices": hub([
        (1, device(0x0781, 0x5567, manufacturer="SanDisk", product="Cruzer", serial="1234")),
        (2, None),
        (3, device(0x046D, 0xC52B, SHAPE_CLASS | SHAPE_DESCRIPTION, cls=(0xE0, 1, 1), description="Receiver")),
    ]),
    "raw-strings": hub([
        (1, device(0x1111, 0x0001, raw_strings=[(2, string_descriptor("Odd")), (3, bytes([5, 3, 0x41, 0, 0x42]))])),
        (2, device(0x1111, 0x0002, raw_strings=[(2, bytes([4, 3, 0x00, 0xD8]))])),
        (4, device(0x1111, 0x0003, raw_strings=[(0, bytes([4, 3, 9, 4])), (2, b"")])),
    ], port_count=4),
    "configurations": hub([
        (1, device(0x2222, 0x0001, SHAPE_CONFIG, config=configuration(bytes([4, 0x24, 1, 2]), INTERFACE))),
        (2, device(0x2222, 0x0002, SHAPE_CONFIG, config=configuration(INTERFACE, total=200))),
        (3, device(0x2222, 0x0003, SHAPE_CONFIG, config=configuration(bytes([0, 0x24, 0, 0]), INTERFACE))),
        (5, device(0x2222, 0x0004, SHAPE_CONFIG | SHAPE_OLD_HUB, config=configuration(bytes([7, 4, 0, 0, 1, 3, 1])))),
    ]),
    "nested-hubs": hub([
        (1, device(0x05E3, 0x0608, SHAPE_CLASS | SHAPE_HUB, cls=(9, 0, 1), product="Hub",
                   hub=hub([(1, device(0x413C, 0x2113, iface=(3, 1, 1), product="Keyboard")),
                            (2, device(0x05E3, 0x0610, SHAPE_CLASS | SHAPE_HUB, cls=(9, 0, 2),
                                       hub=hub([(1, device(0x1, 0x2))])))]))),
        (2, device(0x3333, 0x0001, key=("none",))),
    ]),
    "faults": hub([
        (1, device(0x4444, 0x0001, SHAPE_FAULTS, product="F", faults=[(2, 0, 0), (4, 1, 1)])),
        (2, device(0x4444, 0x0002, SHAPE_FAULTS | SHAPE_CLASS | SHAPE_HUB, cls=(9, 0, 0),
                   faults=[(3, 4, 1)], hub=hub([(1, device(0x4444, 0x0003))]))),
        (3, device(0x4444, 0x0004, SHAPE_FAULTS, key=("text", "{36fc9e60-c465-11cf-8056-444553540000}\\0042"),
                   faults=[(0, 3, 0), (1, 3, 0), (5, 0, 1)])),
    ]),
    # Every configuration read whole (the last byte): a 1,041-byte one whose
    # storage interface lies past the first request, a second configuration,
    # and one whose length does not hold.
    "every-configuration": hub([
        (1, device(0x5555, 0x0001, SHAPE_CONFIGURATIONS,
                   configurations=[configuration(KEYBOARD, PADDING * 3, bytes([235, 0x24]) + bytes(233), INTERFACE,
                                                 interfaces=2)])),
        (2, device(0x5555, 0x0002, SHAPE_CLASS | SHAPE_CONFIGURATIONS, cls=(0xEF, 2, 1),
                   configurations=[configuration(KEYBOARD), configuration(INTERFACE)])),
        (3, device(0x5555, 0x0003, SHAPE_CONFIGURATIONS, configurations=[configuration(KEYBOARD, total=900)])),
    ]) + b"\x01",
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "hub-walk")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
