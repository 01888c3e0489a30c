#!/usr/bin/env python3
"""Writes the seeds of the tool-codecs fuzz target (fuzz/corpus/tool-codecs/).

The first byte picks the codec (0 UDR payload, 1 build and parse back,
2 status field, 3 echo checker, 4 tree reply); the rest is what
fuzz-tool-codecs.cpp reads for it.  Tree replies are GVariant aa{sv} in
normal form, serialised here by hand (little-endian, as on the wire)."""
import os
import struct

PAYLOAD, ROUND_TRIP, STATUS, ECHO, TREE = range(5)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def pad(data, align):
    return data + b"\0" * (-len(data) % align)


def offset_bytes(body, count):
    """Framing offsets are the smallest size that addresses the whole
    container."""
    for size in (1, 2, 4, 8):
        if len(body) + size * count < 1 << (8 * size):
            return size
    raise ValueError


def variant(type_string, data):
    return data + b"\0" + type_string.encode()


def s(text):
    return variant("s", text.encode() + b"\0")


def i(value):
    return variant("i", struct.pack("<i", value))


def b(value):
    return variant("b", bytes([1 if value else 0]))


def dict_entry(key, value):
    body = pad(key.encode() + b"\0", 8) + value
    size = offset_bytes(body, 1)
    return body + (len(key) + 1).to_bytes(size, "little")


def array_of_variable(elements, align=8):
    if not elements:
        return b""
    body, ends = b"", []
    for element in elements:
        body = pad(body, align) + element
        ends.append(len(body))
    size = offset_bytes(body, len(ends))
    return body + b"".join(end.to_bytes(size, "little") for end in ends)


def record(**fields):
    # Keys in the order the service writes them does not matter to a lookup.
    return array_of_variable([dict_entry(k.replace("_", "-"), v) for k, v in fields.items()])


def tree(records):
    return array_of_variable(records)


HUB = "{36fc9e60-c465-11cf-8056-444553540000}\\0001"
HUB2 = "{36fc9e60-c465-11cf-8056-444553540000}\\0003"
DEV = "{36fc9e60-c465-11cf-8056-444553540000}\\0004"

seeds = {
    "payload-data": bytes([PAYLOAD]) + u32(2) + u32(7) + u32(1) + u32(3) + b"abc",
    "payload-added": bytes([PAYLOAD]) + u32(9) + u32(7) + b"USBHUB=x,ID=7,STATUS=1,NAME=a, b\0",
    "payload-short-data": bytes([PAYLOAD]) + u32(2) + u32(7) + u32(1) + u32(300) + b"abc",
    "payload-disconnect": bytes([PAYLOAD]) + u32(4),
    "round-trip-data": bytes([ROUND_TRIP]) + u32(5) + u32(3) + b"\1" + b"block",
    "round-trip-connect": bytes([ROUND_TRIP]) + u32(5) + u32(3) + b"\0" + b"pc-remote",
    "status-name": bytes([STATUS, 3]) + b"USBHUB=h,ID=3,STATUS=2,NAME=Disk, 2 TB",
    "status-id": bytes([STATUS, 1]) + b"USBHUB=h,ID=3,STATUS=2,NAME=x",
    "echo": bytes([ECHO, 12]) + bytes([0, 0, 2, 0, 0, 0, 0, 1, 2, 1, 0, 5, 0]),
    "tree": bytes([TREE]) + bytes([len(HUB + ":1")]) + (HUB + ":1").encode() + tree([
        record(usbhub=s(HUB), param=s("USB#ROOT_HUB20#1"), name=s("Root hub"), dev_hub=b(True), dev_count=i(4)),
        record(usbhub=s(DEV), param=s(HUB), name=s("Disk"), usbport=i(1), dev_conn=b(True),
               uns_dev_id_vendor=i(0x0781), uns_dev_id_product=i(0x5581), uns_dev_unic_id=s("4C53"),
               dev_shared=b(True), status=i(2), id=i(5)),
        record(usbhub=s(HUB2), param=s("USB#VID_05E3&PID_0608#5&1"), dev_hub=b(True), dev_count=i(2)),
        record(param=s(HUB2), usbport=i(2), dev_conn=b(False)),
    ]),
    "tree-vid-pid": bytes([TREE]) + bytes([9]) + b"0781:5581" + tree([
        record(usbhub=s(DEV), param=s(HUB), name=s("Disk"), usbport=i(1), dev_conn=b(True),
               uns_dev_id_vendor=i(0x0781), uns_dev_id_product=i(0x5581)),
        record(usbhub=s(DEV + "1"), param=s(HUB), name=s("Disk"), usbport=i(2), dev_conn=b(True),
               uns_dev_id_vendor=i(0x0781), uns_dev_id_product=i(0x5581)),
    ]),
    "tree-empty": bytes([TREE, 0]),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tool-codecs")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
