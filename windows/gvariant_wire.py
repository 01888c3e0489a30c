"""GVariant values in the serialised form (little-endian, normal form), for the
Windows smoke client.  Covers the types the control protocol uses: the basic
types b y n q i u x t d s o g, variants, arrays, tuples and dictionary
entries.  Maybe types are not needed and not supported.

Values on the Python side:
  b -> bool, integers -> int, d -> float, s/o/g -> str,
  v -> Variant(type_string, value), a... -> list (a{..} -> dict),
  (...) -> tuple, {..} -> (key, value) inside an array.

The framing of the control protocol (one message = 4-byte little-endian
length N, then the N bytes of one value) is in read_message/write_message.
"""

import struct

_FIXED = {
    "b": (1, 1, "<B"), "y": (1, 1, "<B"), "n": (2, 2, "<h"), "q": (2, 2, "<H"),
    "i": (4, 4, "<i"), "u": (4, 4, "<I"), "x": (8, 8, "<q"), "t": (8, 8, "<Q"),
    "h": (4, 4, "<i"), "d": (8, 8, "<d"),
}


class Variant:
    """A value of type "v": the contained value and its type string."""

    def __init__(self, type_string, value):
        self.type_string = type_string
        self.value = value

    def __repr__(self):
        return "Variant(%r, %r)" % (self.type_string, self.value)

    def __eq__(self, other):
        return (isinstance(other, Variant) and self.type_string == other.type_string
                and self.value == other.value)


class GVariantError(ValueError):
    pass


# --- type strings ------------------------------------------------------------

def _split_one(t, pos=0):
    """Returns the end of the single complete type starting at t[pos]."""
    if pos >= len(t):
        raise GVariantError("truncated type string %r" % t)
    c = t[pos]
    if c in _FIXED or c in "sogv":
        return pos + 1
    if c == "a":
        return _split_one(t, pos + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        pos += 1
        while pos < len(t) and t[pos] != close:
            pos = _split_one(t, pos)
        if pos >= len(t):
            raise GVariantError("unterminated container in %r" % t)
        return pos + 1
    raise GVariantError("unsupported type %r in %r" % (c, t))


def _members(t):
    """The member types of a tuple or dictionary entry type."""
    inner = t[1:-1]
    out, pos = [], 0
    while pos < len(inner):
        end = _split_one(inner, pos)
        out.append(inner[pos:end])
        pos = end
    return out


def _alignment(t):
    c = t[0]
    if c in _FIXED:
        return _FIXED[c][0]
    if c in "sog":
        return 1
    if c == "v":
        return 8
    if c == "a":
        return _alignment(t[1:])
    return max([_alignment(m) for m in _members(t)] or [1])


def _fixed_size(t):
    """The size of a fixed-size type, or None when its size varies."""
    c = t[0]
    if c in _FIXED:
        return _FIXED[c][1]
    if c in "sogva":
        return None
    members = _members(t)
    if not members:
        return 1  # the unit type "()" is one zero byte
    pos = 0
    for m in members:
        size = _fixed_size(m)
        if size is None:
            return None
        pos = _align(pos, _alignment(m)) + size
    return _align(pos, _alignment(t))


def _align(pos, alignment):
    return (pos + alignment - 1) // alignment * alignment


def _offset_size(container_size):
    if container_size == 0:
        return 0
    for size, limit in ((1, 0xFF), (2, 0xFFFF), (4, 0xFFFFFFFF)):
        if container_size <= limit:
            return size
    return 8


def _pad(buf, alignment):
    buf.extend(b"\0" * (_align(len(buf), alignment) - len(buf)))


# --- encoding ----------------------------------------------------------------

def _with_offsets(body, offsets):
    """Appends framing offsets, choosing the smallest size that fits."""
    if not offsets:
        return bytes(body)
    for size in (1, 2, 4, 8):
        total = len(body) + size * len(offsets)
        if size == 8 or total <= (1 << (8 * size)) - 1:
            break
    out = bytearray(body)
    for off in offsets:
        out.extend(off.to_bytes(size, "little"))
    return bytes(out)


def encode(t, value):
    """Serialises @value as a GVariant of type @t (normal form)."""
    if _split_one(t) != len(t):
        raise GVariantError("not a single complete type: %r" % t)
    c = t[0]
    if c in _FIXED:
        fmt = _FIXED[c][2]
        if c == "b":
            value = 1 if value else 0
        return struct.pack(fmt, value)
    if c in "sog":
        data = value.encode("utf-8")
        if b"\0" in data:
            raise GVariantError("a string may not hold a NUL byte")
        return data + b"\0"
    if c == "v":
        if not isinstance(value, Variant):
            raise GVariantError("a 'v' value must be a Variant")
        return encode(value.type_string, value.value) + b"\0" + value.type_string.encode("ascii")
    if c == "a":
        elem = t[1:]
        items = list(value.items()) if isinstance(value, dict) else list(value)
        body = bytearray()
        align = _alignment(elem)
        fixed = _fixed_size(elem)
        offsets = []
        for item in items:
            _pad(body, align)
            body.extend(encode(elem, item))
            offsets.append(len(body))
        if fixed is not None:
            return bytes(body)
        return _with_offsets(body, offsets)
    # tuple or dictionary entry
    members = _members(t)
    values = tuple(value)
    if len(values) != len(members):
        raise GVariantError("%r needs %d members, got %d" % (t, len(members), len(values)))
    if not members:
        return b"\0"
    body = bytearray()
    offsets = []
    for i, (m, v) in enumerate(zip(members, values)):
        _pad(body, _alignment(m))
        body.extend(encode(m, v))
        if _fixed_size(m) is None and i != len(members) - 1:
            offsets.append(len(body))
    fixed = _fixed_size(t)
    if fixed is not None:
        _pad(body, _alignment(t))
        return bytes(body)
    # Offsets of a tuple are stored in reverse order.
    return _with_offsets(body, list(reversed(offsets)))


# --- decoding ----------------------------------------------------------------

def _read_offset(data, pos, size):
    return int.from_bytes(data[pos:pos + size], "little")


def decode(t, data):
    """Decodes @data as a GVariant of type @t.  Strict: a value that is not in
    normal form, or does not fit, raises GVariantError."""
    data = bytes(data)
    c = t[0]
    if c in _FIXED:
        size, fmt = _FIXED[c][1], _FIXED[c][2]
        if len(data) != size:
            raise GVariantError("%r needs %d bytes, got %d" % (t, size, len(data)))
        (v,) = struct.unpack(fmt, data)
        if c == "b":
            if v not in (0, 1):
                raise GVariantError("boolean byte %d" % v)
            return bool(v)
        return v
    if c in "sog":
        if not data or data[-1] != 0 or b"\0" in data[:-1]:
            raise GVariantError("bad string %r" % data)
        return data[:-1].decode("utf-8")
    if c == "v":
        sep = data.rfind(b"\0")
        if sep < 0:
            raise GVariantError("variant without a type")
        inner = data[sep + 1:].decode("ascii")
        if not inner or _split_one(inner) != len(inner):
            raise GVariantError("variant type %r" % inner)
        return Variant(inner, decode(inner, data[:sep]))
    if c == "a":
        elem = t[1:]
        align = _alignment(elem)
        fixed = _fixed_size(elem)
        items = []
        if fixed is not None:
            if len(data) % fixed:
                raise GVariantError("array of %r: %d bytes" % (elem, len(data)))
            items = [decode(elem, data[i:i + fixed]) for i in range(0, len(data), fixed)]
        elif data:
            osz = _offset_size(len(data))
            last = _read_offset(data, len(data) - osz, osz)
            if last > len(data) or (len(data) - last) % osz:
                raise GVariantError("array framing")
            count = (len(data) - last) // osz
            start = 0
            for k in range(count):
                end = _read_offset(data, last + k * osz, osz)
                start = _align(start, align)
                if end < start or end > last:
                    raise GVariantError("array element bounds")
                items.append(decode(elem, data[start:end]))
                start = end
        if elem.startswith("{"):
            return dict(items)
        return items
    members = _members(t)
    if not members:
        if data != b"\0":
            raise GVariantError("unit value")
        return ()
    osz = _offset_size(len(data))
    offsets_end = len(data)
    values = []
    pos = 0
    for i, m in enumerate(members):
        pos = _align(pos, _alignment(m))
        size = _fixed_size(m)
        if size is not None:
            end = pos + size
        elif i == len(members) - 1:
            end = offsets_end
        else:
            offsets_end -= osz
            end = _read_offset(data, offsets_end, osz)
        if end < pos or end > offsets_end:
            raise GVariantError("member %d of %r out of bounds" % (i, t))
        values.append(decode(m, data[pos:end]))
        pos = end
    return tuple(values)


# --- framing -------------------------------------------------------------------

MAX_MESSAGE = 16 * 1024 * 1024


def write_message(sock, t, value):
    body = encode(t, value)
    sock.sendall(struct.pack("<I", len(body)) + body)


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(buf), n))
        buf.extend(chunk)
    return bytes(buf)


def read_message(sock, t):
    (n,) = struct.unpack("<I", _recv_exact(sock, 4))
    if n > MAX_MESSAGE:
        raise GVariantError("message of %d bytes" % n)
    return decode(t, _recv_exact(sock, n))
