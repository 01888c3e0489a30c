#!/usr/bin/env python3
"""Checks the Group Policy template in windows/policy/: both files parse as
XML, every string and presentation the ADMX names is in the ADML, and the
registry key and value names are the ones the service reads (taken from the
service's own sources, so a rename on either side fails here)."""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}


def fail(message):
    print(f"check-policy-template: {message}", file=sys.stderr)
    sys.exit(1)


def define(path, name):
    match = re.search(r'#define\s+' + name + r'\s+"((?:[^"\\]|\\.)*)"', path.read_text())
    if not match:
        fail(f"{path}: no #define {name}")
    return match.group(1).encode().decode("unicode_escape")


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    admx_path = root / "windows/policy/kux-usbservice.admx"
    adml_path = root / "windows/policy/en-US/kux-usbservice.adml"
    try:
        admx = ET.parse(admx_path).getroot()
        adml = ET.parse(adml_path).getroot()
    except (ET.ParseError, OSError) as error:
        fail(f"not well-formed XML: {error}")

    policy_header = root / "policy/kux-sharing-policy.h"
    key_header = root / "policy/kux-policy-key.h"
    key = define(key_header, "KUX_POLICY_KEY_PATH")
    values = {define(policy_header, name) for name in
              ("KUX_POLICY_ALLOW_DEVICES", "KUX_POLICY_DENY_DEVICES", "KUX_POLICY_CONTROL_USERS")}

    policies = admx.findall("p:policies/p:policy", NS)
    seen = set()
    for policy in policies:
        if policy.get("key") != key:
            fail(f"policy {policy.get('name')}: key {policy.get('key')!r}, the service reads {key!r}")
        if policy.get("class") != "Machine":
            fail(f"policy {policy.get('name')}: the service reads HKEY_LOCAL_MACHINE (class Machine)")
        for element in policy.find("p:elements", NS) or []:
            if element.tag != f"{{{NS['p']}}}multiText":
                fail(f"policy {policy.get('name')}: the service reads lists (multiText), not {element.tag}")
            seen.add(element.get("valueName"))
    if seen != values:
        fail(f"value names {sorted(seen)}, the service reads {sorted(values)}")

    strings = {s.get("id") for s in adml.findall("p:resources/p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.findall("p:resources/p:presentationTable/p:presentation", NS)}
    text = admx_path.read_text()
    for ref in re.findall(r"\$\(string\.([^)]+)\)", text):
        if ref not in strings:
            fail(f"the ADML has no string {ref!r}")
    for policy in policies:
        ref = re.fullmatch(r"\$\(presentation\.([^)]+)\)", policy.get("presentation", ""))
        if not ref or ref.group(1) not in presentations:
            fail(f"policy {policy.get('name')}: the ADML has no presentation {policy.get('presentation')!r}")
        boxes = {b.get("refId") for b in presentations[ref.group(1)]}
        ids = {e.get("id") for e in policy.find("p:elements", NS) or []}
        if boxes != ids:
            fail(f"policy {policy.get('name')}: presentation boxes {sorted(boxes)}, elements {sorted(ids)}")
    print(f"check-policy-template: {len(policies)} settings, key {key}, values {', '.join(sorted(values))}")


if __name__ == "__main__":
    main()
