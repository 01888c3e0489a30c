#!/usr/bin/env python3
"""Talks to a running kux-usbservice.exe (under Wine) over its control port and
checks what a machine without USB controllers and without the hub filter
driver must answer:

  get-usb-tree     an "aa{sv}" tree reply (Wine's USB stack has no
                   controllers, so it is normally empty)
  add-connection   with "pid": the service connects to a local peer that this
                   script listens on, and answers (0, "OK")
  add              for that session: (1, "Failed to create the shared device"),
                   since \\\\.\\UHFControl cannot be opened
  add              for an unknown session: (1, "Failed to find receiver for
                   session id")

Prints one line per check and "N passed, N failed" last; exits 1 on any
failure.  Usage: smoke_client.py --port P [--host 127.0.0.1] [--wait SECONDS]
"""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gvariant_wire import Variant, read_message, write_message  # noqa: E402

HUB = "{36fc9e60-c465-11cf-8056-444553540000}\\0001"

results = []


def check(name, ok, detail=""):
    results.append(ok)
    print("%s: %s%s" % ("ok" if ok else "FAIL", name, (" (%s)" % detail) if detail else ""), flush=True)
    return ok


def connect(host, port, wait):
    deadline = time.monotonic() + wait
    last = None
    while time.monotonic() < deadline:
        try:
            sock = socket.create_connection((host, port), timeout=2)
            sock.settimeout(30)
            return sock
        except OSError as e:
            last = e
            time.sleep(0.3)
    raise ConnectionError("no listener on %s:%d after %ds: %s" % (host, port, wait, last))


def command(sock, name, value):
    write_message(sock, "(sv)", (name, value))


def dictionary(**entries):
    return Variant("a{sv}", {k.replace("_", "-"): v for k, v in entries.items()})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--wait", type=int, default=60, help="seconds to wait for the listener")
    parser.add_argument("--quick", action="store_true", help="only the tree request")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to let enumerations run before the last tree request")
    args = parser.parse_args()

    try:
        sock = connect(args.host, args.port, args.wait)
    except ConnectionError as e:
        check("the service listens on %s:%d" % (args.host, args.port), False, str(e))
        return finish()
    check("the service listens on %s:%d" % (args.host, args.port), True)

    with sock:
        command(sock, "get-usb-tree", Variant("b", True))
        tree = read_message(sock, "aa{sv}")
        check("get-usb-tree answers a tree", isinstance(tree, list), "%d nodes" % len(tree))
        for node in tree:
            keys = ("usbhub", "usbport", "dev-conn")
            if not all(k in node for k in keys):
                check("tree node has %s" % ", ".join(keys), False, repr(node))
                break

        if args.quick:
            return finish()

        # A local peer for the session: the service connects to 127.0.0.1 on
        # the port given as "pid".
        peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        peer.bind(("127.0.0.1", 0))
        peer.listen(1)
        peer.settimeout(30)
        peer_port = peer.getsockname()[1]
        with peer:
            command(sock, "add-connection",
                    dictionary(session_id=Variant("s", "smoke-1"), pid=Variant("i", peer_port)))
            reply = read_message(sock, "(is)")
            check("add-connection answers OK", reply == (0, "OK"), repr(reply))
            try:
                accepted, _ = peer.accept()
                check("add-connection reaches the local peer", True, "port %d" % peer_port)
            except OSError as e:
                accepted = None
                check("add-connection reaches the local peer", False, str(e))

            command(sock, "add",
                    dictionary(session_id=Variant("s", "smoke-1"), usbhub=Variant("s", HUB),
                               usbport=Variant("i", 1)))
            reply = read_message(sock, "(is)")
            check("add without the filter driver fails", reply == (1, "Failed to create the shared device"),
                  repr(reply))

            command(sock, "add",
                    dictionary(session_id=Variant("s", "no-such-session"), usbhub=Variant("s", HUB),
                               usbport=Variant("i", 1)))
            reply = read_message(sock, "(is)")
            check("add for an unknown session fails", reply == (1, "Failed to find receiver for session id"),
                  repr(reply))

            # The connection still serves commands after failures, and the
            # tree still answers once enumerations of Wine's (empty) USB stack
            # have run: the first at start-up, the next two seconds later.
            time.sleep(args.settle)
            command(sock, "get-usb-tree", Variant("b", True))
            tree2 = read_message(sock, "aa{sv}")
            check("the control connection goes on after failed commands and enumerations",
                  isinstance(tree2, list), "%d nodes" % len(tree2))
            if accepted is not None:
                accepted.close()
    return finish()


def finish():
    passed = sum(1 for r in results if r)
    failed = len(results) - passed
    print("smoke client: %d of %d checks ok" % (passed, passed + failed), flush=True)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # a protocol or socket failure is a failed check
        check("control protocol exchange", False, "%s: %s" % (type(e).__name__, e))
        sys.exit(finish())
