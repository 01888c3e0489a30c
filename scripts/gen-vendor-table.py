#!/usr/bin/env python3
"""Generate (or check) enumeration/kux-vendor-table.cpp, the built-in USB
vendor name table, from the USB vendor id list Debian ships in its usb.ids
package (/usr/share/misc/usb.ids).

The table holds 894 rows in ascending id order, ids 0x03E8..0x8087, 869 of
them below 0x1000.  A few rows carry our own spelling of the company name
(FIXED below); every other name is taken as usb.ids spells it.  No name
occurs twice except "Intel Corporation" (0x8086 and 0x8087), and no name is
longer than 49 characters.

    scripts/gen-vendor-table.py            # write the table
    scripts/gen-vendor-table.py --check    # verify the committed table

Not run by the build.
"""

import argparse
import os
import re
import sys

TOTAL_ROWS = 894
LOW_ROWS = 869          # rows below 0x1000
FIRST_ID = 0x03E8
LAST_ID = 0x8087
MAX_NAME = 49

# Rows whose spelling is ours, not usb.ids'.
FIXED = {
    0x03E8: "EndPoints Inc.",
    0x03E9: "Thesys Microelectronics",
    0x03EB: "Atmel Corporation",
    0x03F0: "Hewlett Packard",
    0x0403: "Future Technology Devices International Limited",
    0x045E: "Microsoft Corporation",
    0x046D: "Logitech Inc.",
    0x05AC: "Apple Computer",
    0x0781: "SanDisk Corporation",
    0x0BDA: "Realtek Semiconductor Corp.",
    0x413C: "Dell Computer Corp.",
    0x8086: "Intel Corporation",
    0x8087: "Intel Corporation",
}

# Ids that stay out: the gap after the first row is where lookups between two
# rows are checked.
EXCLUDED = {0x03EA}

# The rows at or above 0x1000 besides the fixed ones (common devices' makers),
# names from usb.ids.
HIGH_IDS = [
    0x1004, 0x1050, 0x10C4, 0x1209, 0x12D1, 0x1366, 0x148F, 0x1532,
    0x17EF, 0x18D1, 0x1A40, 0x1A86, 0x1B1C, 0x1D6B, 0x1FC9, 0x2109,
    0x2341, 0x2357, 0x2717, 0x2CB7, 0x1915, 0x1E71,
]

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "..", "enumeration", "kux-vendor-table.cpp")

VENDOR_LINE = re.compile(r"^([0-9a-fA-F]{4})  (.+)$")


def read_usb_ids(path):
    vendors = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("C "):
                break  # device classes follow the vendor list
            m = VENDOR_LINE.match(line)
            if m:
                vendors[int(m.group(1), 16)] = m.group(2).strip()
    return vendors


def usable(name):
    return name.isascii() and name.isprintable() and 0 < len(name) <= MAX_NAME


def build_rows(vendors):
    rows = dict(FIXED)
    taken = set(rows.values())

    for vid in HIGH_IDS:
        name = vendors.get(vid)
        if name is None or not usable(name) or name in taken:
            sys.exit("usb.ids: no usable name for 0x%04X" % vid)
        rows[vid] = name
        taken.add(name)

    # The low rows: spread evenly over the usable usb.ids ids below 0x1000,
    # so the table covers the whole range rather than its start.
    low_fixed = sum(1 for vid in rows if vid < 0x1000)
    candidates = []
    for vid in sorted(vendors):
        name = vendors[vid]
        if FIRST_ID <= vid < 0x1000 and vid not in rows and vid not in EXCLUDED and usable(name):
            candidates.append((vid, name))
    # Names that occur more than once in the list are left out altogether.
    counts = {}
    for _, name in candidates:
        counts[name] = counts.get(name, 0) + 1
    candidates = [(v, n) for v, n in candidates if counts[n] == 1 and n not in taken]

    wanted = LOW_ROWS - low_fixed
    if len(candidates) < wanted:
        sys.exit("usb.ids: only %d usable low ids" % len(candidates))
    step = len(candidates) / wanted
    picked = [candidates[int(i * step)] for i in range(wanted)]

    # At least one name of the full 49 characters.
    if not any(len(n) == MAX_NAME for _, n in picked):
        longest = [c for c in candidates if len(c[1]) == MAX_NAME and c not in picked]
        if longest:
            drop = next(i for i, c in enumerate(picked) if len(c[1]) < MAX_NAME)
            picked[drop] = longest[0]

    for vid, name in picked:
        rows[vid] = name
    return sorted(rows.items())


def check(rows):
    errors = []
    ids = [vid for vid, _ in rows]
    if len(rows) != TOTAL_ROWS:
        errors.append("%d rows, not %d" % (len(rows), TOTAL_ROWS))
    if ids != sorted(set(ids)):
        errors.append("ids not strictly ascending")
    if ids and (ids[0] != FIRST_ID or ids[-1] != LAST_ID):
        errors.append("ids run 0x%04X..0x%04X" % (ids[0], ids[-1]))
    low = sum(1 for vid in ids if vid < 0x1000)
    if low != LOW_ROWS:
        errors.append("%d rows below 0x1000, not %d" % (low, LOW_ROWS))
    table = dict(rows)
    for vid, name in FIXED.items():
        if table.get(vid) != name:
            errors.append("0x%04X is %r, not %r" % (vid, table.get(vid), name))
    for vid in EXCLUDED:
        if vid in table:
            errors.append("0x%04X must not be in the table" % vid)
    seen = {}
    for vid, name in rows:
        seen.setdefault(name, []).append(vid)
        if len(name) > MAX_NAME:
            errors.append("0x%04X: name longer than %d" % (vid, MAX_NAME))
    for name, vids in seen.items():
        if len(vids) > 1 and not (name == "Intel Corporation" and vids == [0x8086, 0x8087]):
            errors.append("%r occurs %d times" % (name, len(vids)))
    if max(len(n) for _, n in rows) != MAX_NAME:
        errors.append("longest name is not %d characters" % MAX_NAME)
    return errors


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(rows):
    out = []
    out.append("/* The built-in USB vendor name table, in ascending id order.")
    out.append(" * Generated by scripts/gen-vendor-table.py from usb.ids; do not edit by hand. */")
    out.append('#include "enumeration/kux-vendor-table.h"')
    out.append("")
    out.append("const KuxVendorRow usb_vendor_table[] = {")
    for vid, name in rows:
        out.append("  { 0x%04X, %s }," % (vid, c_string(name)))
    out.append('  { 0, "End" },')
    out.append("};")
    out.append("")
    out.append("const gsize usb_vendor_table_rows = G_N_ELEMENTS (usb_vendor_table) - 1;")
    return "\n".join(out) + "\n"


ROW_LINE = re.compile(r'^  \{ 0x([0-9A-F]{4}), "((?:[^"\\]|\\.)*)" \},$')


def parse_table(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = ROW_LINE.match(line.rstrip("\n"))
            if m and m.group(1) != "0000":
                name = re.sub(r"\\(.)", r"\1", m.group(2))
                rows.append((int(m.group(1), 16), name))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--usb-ids", default="/usr/share/misc/usb.ids")
    parser.add_argument("--output", default=OUTPUT)
    parser.add_argument("--check", action="store_true",
                        help="check the committed table instead of writing it")
    args = parser.parse_args()

    if args.check:
        rows = parse_table(args.output)
        errors = check(rows)
        if os.path.exists(args.usb_ids):
            if render(build_rows(read_usb_ids(args.usb_ids))) != open(args.output, encoding="utf-8").read():
                errors.append("table differs from what usb.ids generates")
        for e in errors:
            print("error:", e, file=sys.stderr)
        print("%s: %d rows, %s" % (args.output, len(rows), "ok" if not errors else "FAILED"))
        return 1 if errors else 0

    rows = build_rows(read_usb_ids(args.usb_ids))
    errors = check(rows)
    if errors:
        for e in errors:
            print("error:", e, file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(render(rows))
    print("wrote %s: %d rows" % (args.output, len(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
