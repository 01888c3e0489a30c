#!/usr/bin/env python3
"""The direct route over TLS against a remote end built on another TLS
library: Python's ssl module (OpenSSL) on one side, the service's GIO TLS on
the other, kuxctl as the controlling client.

Usage: tls_interop.py KUX_USBSERVICE KUXCTL KUX_REMOTE

The remote end here presents a self-signed certificate made by the openssl
command, requires a client certificate and trusts exactly the one that
"get-identity" hands out.  It answers UDR_DEVICE_ADDED with a connect
request and checks that the simulated driver echoes its data blocks.
"""

import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVICE, KUXCTL, KUX_REMOTE = sys.argv[1], sys.argv[2], sys.argv[3]
STICK = "0781:5567"  # the built-in machine's SanDisk stick

UDR_MAGIC = 0x8888
UDR_DATA_PACKET, UDR_CONNECT_REQUEST = 2, 3
UDR_CONNECT_ESTABLISHED_ANSWER, UDR_DEVICE_ADDED = 5, 9


def udr(payload):
    return struct.pack("<III", len(payload), 0, UDR_MAGIC) + payload


def read_exact(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.recv(size - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def read_packet(stream):
    length, _, _ = struct.unpack("<III", read_exact(stream, 12))
    payload = read_exact(stream, length)
    kind, device = struct.unpack_from("<Ii", payload)
    return kind, device, payload


def make_certificate(directory, name):
    """A self-signed P-256 certificate and its key, by the openssl command."""
    key, cert = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=" + name, "-days", "2", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def pin_of(cert_file):
    with open(cert_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    import hashlib
    return hashlib.sha256(der).hexdigest()


def sanitizer_findings(text):
    """What a sanitized build reported in @text: memory errors, undefined
    behaviour and leaks.  LeakSanitizer's own failure to scan the threads of
    a process that loaded GIO's TLS module (its tracer faults on their
    dynamic thread-local blocks) is no finding, and is the one reason a
    process may end with status 1 after an otherwise clean run."""
    markers = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer: detected memory leaks")
    return [line for line in text.splitlines() if any(m in line for m in markers)]


def lsan_tracer_failed(text):
    return "LeakSanitizer has encountered a fatal error" in text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RemoteEnd(threading.Thread):
    """One connection's worth of a remote end: TLS (or plain TCP when
    @context is None), then UDR until @blocks echoed blocks came back."""

    def __init__(self, context, blocks=20, block_size=1000, ending=None, greeting=None):
        super().__init__(daemon=True)
        self.context, self.blocks, self.block_size = context, blocks, block_size
        # ending(tls_stream, raw_socket, remote_end) replaces the close once
        # the blocks came back; greeting is sent on the raw socket first.
        self.ending, self.greeting = ending, greeting
        self.ended = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.device_added = False
        self.echoed = 0
        self.peer_pin = None
        self.error = None
        self.version = None

    def run(self):
        try:
            raw, _ = self.listener.accept()
            raw.settimeout(20)
            if self.greeting is not None:
                raw.sendall(self.greeting)
            stream = raw
            if self.context is not None:
                stream = self.context.wrap_socket(raw, server_side=True)
                # The TCP connection beneath, for bytes outside the session.
                raw = socket.fromfd(stream.fileno(), socket.AF_INET, socket.SOCK_STREAM)
                self.version = stream.version()
                import hashlib
                self.peer_pin = hashlib.sha256(stream.getpeercert(binary_form=True)).hexdigest()
            try:
                self.converse(stream)
                if self.ending is not None:
                    self.ending(stream, raw, self)
            finally:
                stream.close()
                raw.close()
        except Exception as error:  # reported by the test
            self.error = error
        finally:
            self.listener.close()
            self.ended.set()

    def converse(self, stream):
        sent = []
        while self.echoed < self.blocks:
            kind, device, payload = read_packet(stream)
            if kind == UDR_DEVICE_ADDED:
                self.device_added = True
                stream.sendall(udr(struct.pack("<Ii", UDR_CONNECT_REQUEST, device) + b"python-ssl\0"))
            elif kind == UDR_CONNECT_ESTABLISHED_ANSWER:
                for n in range(self.blocks):
                    block = struct.pack("<I", n) + bytes((n + i) & 0xFF for i in range(self.block_size - 4))
                    sent.append(block)
                    stream.sendall(udr(struct.pack("<IiII", UDR_DATA_PACKET, device, 1, len(block)) + block))
            elif kind == UDR_DATA_PACKET:
                flag, length = struct.unpack_from("<II", payload, 8)
                data = payload[16:16 + length]
                # The driver's read buffer starts with two size words.
                if data[8:] != sent[self.echoed]:
                    raise AssertionError("block %d came back changed" % self.echoed)
                self.echoed += 1


class Service:
    def __init__(self, state_dir, *extra):
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([SERVICE, "--control-port", str(self.port), "--state-dir", state_dir, *extra],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)

    def kuxctl(self, *args, **kwargs):
        return subprocess.run([KUXCTL, "--port", str(self.port), *args], capture_output=True, text=True, timeout=30,
                              **kwargs)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=20)
            self.stopped_status = self.process.returncode
        if not self.log.closed:
            self.log.seek(0)
            self.text = self.log.read()
            self.log.close()
        return self.text


class TlsInterop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.dir.name, "state")
        self.service = Service(self.state)
        self.assertIsNone(self.service.process.poll(), "the service did not start")
        identity = self.service.kuxctl("identity", "--pem")
        self.assertEqual(identity.returncode, 0, identity.stderr)
        self.service_pin, pem = identity.stdout.split("\n", 1)
        self.service_cert = os.path.join(self.dir.name, "service.pem")
        with open(self.service_cert, "w") as f:
            f.write(pem)
        self.remote_cert, self.remote_key = make_certificate(self.dir.name, "remote")

    def tearDown(self):
        self.assert_clean_stop(self.service)
        self.dir.cleanup()

    def assert_clean_stop(self, service):
        text = service.stop()
        self.assertEqual(sanitizer_findings(text), [])
        status = getattr(service, "stopped_status", 0)
        self.assertTrue(status == 0 or (status == 1 and lsan_tracer_failed(text)), text[-2000:])

    def server_context(self, cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        context.verify_mode = ssl.CERT_REQUIRED
        # OpenSSL's default verification, with the service's certificate as
        # the only trusted one.
        context.load_verify_locations(self.service_cert)
        return context

    def share(self, remote, pin, keep_running=False):
        """kuxctl share over TLS until @remote has seen its blocks (or
        gave up); the finished kuxctl (still running with @keep_running)."""
        share = subprocess.Popen([KUXCTL, "--port", str(self.service.port), "share", "--session", "py",
                                  "--server", "127.0.0.1:%d" % remote.port, "--tls-sha256", pin, STICK],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if keep_running:
            return share
        remote.join(30)
        if share.poll() is None:
            share.send_signal(signal.SIGINT)
        out, err = share.communicate(timeout=30)
        share.stdout_text, share.stderr_text = out, err
        return share

    def test_pinned_remote_end_gets_the_device_and_its_echo(self):
        remote = RemoteEnd(self.server_context(self.remote_cert, self.remote_key))
        remote.start()
        share = self.share(remote, pin_of(self.remote_cert))
        self.assertIsNone(remote.error, share.stderr_text)
        self.assertTrue(remote.device_added)
        self.assertEqual(remote.echoed, remote.blocks)
        self.assertEqual(remote.peer_pin, self.service_pin)
        self.assertEqual(remote.version, "TLSv1.3")
        log = self.service.stop()
        self.assertIn("TLS with the remote end: TLS 1.3", log)

    def test_tls_1_2_when_the_remote_end_offers_nothing_newer(self):
        context = self.server_context(self.remote_cert, self.remote_key)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        remote = RemoteEnd(context, blocks=3)
        remote.start()
        self.share(remote, pin_of(self.remote_cert))
        self.assertIsNone(remote.error)
        self.assertEqual(remote.version, "TLSv1.2")
        self.assertEqual(remote.echoed, 3)

    def test_refused_remote_ends(self):
        other_cert, other_key = make_certificate(self.dir.name, "other")
        cases = [
            # name, remote end's TLS context (None: plain TCP), the line the service logs
            ("another certificate", self.server_context(other_cert, other_key),
             "The remote end's certificate does not match the pin: " + pin_of(other_cert)),
            ("plain TCP", None, "TLS handshake with the remote end failed: "),
        ]
        for name, context, line in cases:
            with self.subTest(name):
                remote = RemoteEnd(context)
                remote.start()
                # A plain remote end waits for packets, as the service waits
                # for its handshake: the handshake's time-out (10 s) ends it.
                reply = self.service.kuxctl(
                    "--timeout", "30", "send", "add-connection",
                    "{'session-id': <'py'>, 'direct-connection': <'127.0.0.1:%d'>, 'tls-sha256': <'%s'>}"
                    % (remote.port, pin_of(self.remote_cert)))
                self.assertIn("(1, 'Failed to connect to the server')", reply.stdout)
                remote.join(30)
                self.assertFalse(remote.device_added)
                self.assertEqual(remote.echoed, 0)
        log = self.service.stop()
        for name, context, line in cases:
            self.assertIn(line, log)

    def test_resume_reconnects_with_the_same_pin(self):
        """With a resume window the service connects again by itself, over
        TLS with the same pin: an impostor at the address is refused, the
        pinned remote end gets the device again under its id."""
        other_cert, other_key = make_certificate(self.dir.name, "other")
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(20)
        port = listener.getsockname()[1]
        share = subprocess.Popen([KUXCTL, "--port", str(self.service.port), "share", "--session", "py", "--resume",
                                  "10", "--server", "127.0.0.1:%d" % port, "--tls-sha256", pin_of(self.remote_cert),
                                  STICK], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ids = []
            for context in (self.server_context(self.remote_cert, self.remote_key),
                            self.server_context(other_cert, other_key),
                            self.server_context(self.remote_cert, self.remote_key)):
                raw, _ = listener.accept()
                raw.settimeout(20)
                try:
                    stream = context.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError):
                    raw.close()  # the impostor: the service gave up the handshake
                    continue
                with stream:
                    kind, device, _ = read_packet(stream)
                    self.assertEqual(kind, UDR_DEVICE_ADDED)
                    ids.append(device)
                    stream.sendall(udr(struct.pack("<Ii", UDR_CONNECT_REQUEST, device) + b"python-ssl\0"))
                    while read_packet(stream)[0] != UDR_CONNECT_ESTABLISHED_ANSWER:
                        pass
                    block = b"resumed block"
                    stream.sendall(udr(struct.pack("<IiII", UDR_DATA_PACKET, device, 1, len(block)) + block))
                    while True:
                        kind, _, payload = read_packet(stream)
                        if kind == UDR_DATA_PACKET:
                            self.assertEqual(payload[16 + 8:], block)
                            break
            self.assertEqual(len(ids), 2)
            self.assertEqual(ids[0], ids[1])
        finally:
            listener.close()
            share.send_signal(signal.SIGINT)
            share.communicate(timeout=30)
        log = self.service.stop()
        self.assertIn("The remote end's certificate does not match the pin: " + pin_of(other_cert), log)
        self.assertIn("Connected to server again: 127.0.0.1:%d" % port, log)

    def test_bad_input_from_the_network_side(self):
        def wait_closed(stream, raw, remote):
            # The service closes its side once its read failed.
            raw.settimeout(20)
            while raw.recv(4096):
                pass

        def abrupt_close(stream, raw, remote):
            # No close_notify: the TCP connection just ends.
            raw.shutdown(socket.SHUT_RDWR)

        def plaintext_alert(stream, raw, remote):
            # A fatal alert record in the clear beneath the TLS session.
            raw.sendall(bytes([21, 3, 3, 0, 2, 2, 40]))
            wait_closed(stream, raw, remote)

        def garbage_record(stream, raw, remote):
            raw.sendall(bytes([23, 3, 3, 0, 64]) + os.urandom(64))
            wait_closed(stream, raw, remote)

        endings = [("close without close_notify", abrupt_close), ("an alert mid-stream", plaintext_alert),
                   ("a record that is not the session's", garbage_record)]
        for name, ending in endings:
            with self.subTest(name):
                remote = RemoteEnd(self.server_context(self.remote_cert, self.remote_key), blocks=3, ending=ending)
                remote.start()
                share = self.share(remote, pin_of(self.remote_cert), keep_running=True)
                remote.join(30)
                self.assertIsNone(remote.error)
                self.assertEqual(remote.echoed, 3)
                # The receiver ends as on any failed read: kuxctl sees the
                # sharing go, and the service has none left.
                share.communicate(timeout=30)
                self.assertEqual(share.returncode, 1)
                sharings = self.service.kuxctl("send", "get-sharings")
                self.assertNotIn("'py'", sharings.stdout)

        with self.subTest("garbage instead of a handshake"):
            remote = RemoteEnd(None, greeting=os.urandom(300))
            remote.start()
            reply = self.service.kuxctl(
                "send", "add-connection", "{'session-id': <'py'>, 'direct-connection': <'127.0.0.1:%d'>, "
                "'tls-sha256': <'%s'>}" % (remote.port, pin_of(self.remote_cert)))
            self.assertIn("(1, 'Failed to connect to the server')", reply.stdout)
            remote.join(30)
            self.assertFalse(remote.device_added)
        log = self.service.stop()
        self.assertIn("TLS handshake with the remote end failed: ", log)
        self.assertGreaterEqual(log.count("There was a problem reading the receiver packet"), len(endings))

    def test_renegotiation_by_the_remote_end_ends_the_receiver(self):
        # openssl s_server, TLS 1.2: "R" on its standard input asks the
        # client for a new handshake.
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-tls1_2",
                                   "-cert", self.remote_cert, "-key", self.remote_key, "-Verify", "1",
                                   "-CAfile", self.service_cert],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            share = subprocess.Popen([KUXCTL, "--port", str(self.service.port), "share", "--session", "reneg",
                                      "--server", "127.0.0.1:%d" % port, "--tls-sha256", pin_of(self.remote_cert),
                                      STICK], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and "'reneg'" not in self.service.kuxctl("send", "get-sharings").stdout:
                time.sleep(0.1)
            server.stdin.write("R\n")
            server.stdin.flush()
            out, err = share.communicate(timeout=30)
            self.assertEqual(share.returncode, 1, out + err)
            self.assertNotIn("'reneg'", self.service.kuxctl("send", "get-sharings").stdout)
        finally:
            server.kill()
            server.communicate()
        self.assertIn("There was a problem reading the receiver packet", self.service.stop())

    def test_get_sharings_shows_the_pin(self):
        remote = RemoteEnd(self.server_context(self.remote_cert, self.remote_key), blocks=1,
                           ending=lambda stream, raw, remote: remote.release.wait(30))
        remote.release = threading.Event()
        remote.start()
        share = self.share(remote, pin_of(self.remote_cert), keep_running=True)
        deadline = time.monotonic() + 20
        while remote.echoed < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        sharings = self.service.kuxctl("send", "get-sharings").stdout
        remote.release.set()
        share.send_signal(signal.SIGINT)
        share.communicate(timeout=30)
        self.assertIn("'tls-sha256': <'%s'>" % pin_of(self.remote_cert), sharings)
        # Without a pin, no such key.
        plain = RemoteEnd(None, blocks=1, ending=lambda stream, raw, remote: remote.release.wait(30))
        plain.release = threading.Event()
        plain.start()
        share = subprocess.Popen([KUXCTL, "--port", str(self.service.port), "share", "--session", "plain",
                                  "--server", "127.0.0.1:%d" % plain.port, STICK],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while plain.echoed < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        sharings = self.service.kuxctl("send", "get-sharings").stdout
        plain.release.set()
        share.send_signal(signal.SIGINT)
        share.communicate(timeout=30)
        self.assertEqual(plain.echoed, 1)
        self.assertIn("'plain'", sharings)
        self.assertNotIn("tls-sha256", sharings)

    def test_kux_remote_serves_tls_as_the_readme_shows(self):
        made = subprocess.run([KUX_REMOTE, "--make-identity", os.path.join(self.dir.name, "kux-remote")],
                              capture_output=True, text=True, check=True)
        remote_pin = made.stdout.split("pin ")[1].strip()
        self.assertEqual(remote_pin, pin_of(os.path.join(self.dir.name, "kux-remote", "cert.pem")))
        self.assertEqual(os.stat(os.path.join(self.dir.name, "kux-remote", "key.pem")).st_mode & 0o777, 0o600)
        remote = subprocess.Popen([KUX_REMOTE, "--port", "0", "--send", "1000", "--every", "10",
                                   "--tls-cert", os.path.join(self.dir.name, "kux-remote", "cert.pem"),
                                   "--tls-key", os.path.join(self.dir.name, "kux-remote", "key.pem"),
                                   "--client-sha256", self.service_pin], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        lines = [remote.stdout.readline(), remote.stdout.readline()]
        port = int(lines[0].split("127.0.0.1:")[1].split()[0])
        self.assertIn("TLS with pin " + remote_pin, lines[1])
        share = subprocess.Popen([KUXCTL, "--port", str(self.service.port), "share", "--session", "demo",
                                  "--server", "127.0.0.1:%d" % port, "--tls-sha256", remote_pin, STICK],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = remote.stdout.readline()
            seen.append(line)
            if " id 1: " in line and "lost 0" in line:
                break
        share.send_signal(signal.SIGINT)
        share.communicate(timeout=30)
        remote.send_signal(signal.SIGINT)
        out, err = remote.communicate(timeout=30)
        text = "".join(seen) + out
        self.assertIn("over TLS", text)
        self.assertIn("UDR_CONNECT_ESTABLISHED_ANSWER id 1, session demo", text)
        self.assertIn(": no loss or corruption", text)
        self.assertEqual(sanitizer_findings(err), [])
        self.assertTrue(remote.returncode == 0 or (remote.returncode == 1 and lsan_tracer_failed(err)), text + err)

    def test_identity_survives_a_restart_and_is_renewed_on_purpose(self):
        self.assert_clean_stop(self.service)
        self.service = Service(self.state)
        self.assertEqual(self.service.kuxctl("identity").stdout.strip(), self.service_pin)
        self.assert_clean_stop(self.service)
        self.service = Service(self.state, "--new-identity")
        renewed = self.service.kuxctl("identity").stdout.strip()
        self.assertEqual(len(renewed), 64)
        self.assertNotEqual(renewed, self.service_pin)

    def test_a_key_file_others_can_read_stops_the_start(self):
        self.service.stop()
        os.chmod(os.path.join(self.state, "identity.pem"), 0o644)
        self.service = Service(self.state)
        self.assertEqual(self.service.process.wait(timeout=20), 1)
        self.assertIn("can be read by other users (mode 644): refusing to use it", self.service.stop())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
