#!/usr/bin/env python3
"""Writes the seeds of the policy-key fuzz target (fuzz/corpus/policy-key/).

Each seed is the byte sequence fuzz-policy-key.cpp reads, in its order: the
values "AllowDevices", "DenyDevices" and "ControlUsers" (each absent, a list
of texts, raw bytes of a registry type, or a list padded past 1 MiB), then
the devices to decide on.  Run from anywhere; rewrites the seeds in place."""
import os
import struct

# The target's registry types, by index.
REG_MULTI_SZ, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_NONE = range(6)
TYPE_GIVEN, HALF_UNIT = 4, 8


def absent():
    return b"\x00"


def texts(*items, type_index=None, half_unit=None):
    mode = 1 | (TYPE_GIVEN if type_index is not None else 0) | (HALF_UNIT if half_unit is not None else 0)
    out = bytes([mode, len(items)])
    for t in items:
        b = t.encode() if isinstance(t, str) else bytes(t)
        out += bytes([len(b)]) + b
    if type_index is not None:
        out += bytes([type_index])
    if half_unit is not None:
        out += bytes([half_unit])
    return out


def huge(*items, extra=0):
    out = bytes([3, len(items)])
    for t in items:
        b = t.encode()
        out += bytes([len(b)]) + b
    return out + bytes([extra])


def raw(type_index, data):
    return bytes([2, type_index]) + struct.pack("<H", len(data)) + data


def utf16_list(*items):
    return b"".join(t.encode("utf-16-le") + b"\x00\x00" for t in items) + b"\x00\x00"


def devices(*items):
    out = bytes([len(items)])
    for vid, pid, triple, interfaces, incomplete in items:
        out += struct.pack("<HH", vid, pid) + bytes(triple) + bytes([len(interfaces)])
        for i in interfaces:
            out += bytes(i)
        out += bytes([1 if incomplete else 0])
    return out


SEEDS = {
    "empty-text-before-an-entry": absent() + texts("", "class:08") + absent() + devices(),
    "unreadable-deny-entry": texts("0781:*", "413c:*") + texts("class:08", "46d:c52b") + absent() + devices(),
    "hex-prefixes": absent() + texts("0x046d:0xc52b") + absent() + devices(),
    "no-break-space": absent() + texts("class:08\u00a0") + absent() + devices(),
    "expand-sz": absent() + texts("class:08", type_index=REG_EXPAND_SZ) + absent() + devices(),
    "one-text-sz": texts("0781:*", type_index=REG_SZ) + absent() + absent() + devices(),
    "over-one-mib": absent() + huge("class:08", extra=1) + absent() + devices(),
    "half-a-unit": absent() + texts("class:08", half_unit=ord("x")) + absent() + devices(),
    "not-utf16": absent() + raw(REG_MULTI_SZ, b"\x00\xd8\x00\x00" + utf16_list("class:08")) + absent() + devices(),
    "binary-users": absent() + absent() + raw(REG_BINARY, b"\x01\x02\x03") + devices(),
    "users-and-allow": texts("", "0781:*", "class:03") + absent()
    + texts("", "S-1-5-32-544", " BUILTIN\\Administrators ", "nobody")
    + devices((0x0781, 0x5567, (8, 6, 80), [], False), (0x1234, 1, (0, 0, 0), [(3, 1, 1), (8, 6, 80)], True)),
    "allow-and-deny": texts("0b57:*", "class:08/06") + texts("class:08", "0b57:0001")
    + absent() + devices((0x0b57, 2, (3, 0, 0), [(3, 0, 0)], False), (0x0b57, 1, (3, 0, 0), [], False)),
}

here = os.path.dirname(os.path.abspath(__file__))
folder = os.path.join(here, "corpus", "policy-key")
os.makedirs(folder, exist_ok=True)
for name in os.listdir(folder):
    os.remove(os.path.join(folder, name))
for name, data in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
