#!/usr/bin/env python3
"""The host's half of the kernel test's hot-plug step, through QEMU's QMP socket.

    hotplug.py --qmp SOCKET --results FILE --trace FILE --log FILE
               --chardev ID --serial USB_SERIAL --bus BUS --ports FIRST,SECOND
               [--block N]

1. When the guest writes "@@hotplug plug" to its results line (FILE), plugs
   the chip in: device_add of a usb-serial on BUS port FIRST, on the chardev
   ID (the emulator's pseudo-terminal), with the USB serial USB_SERIAL.
2. When the emulator's trace shows the N-th block request of the guest's
   download, unplugs it: device_del, and waits for QEMU's DEVICE_DELETED.
3. When the guest writes "@@hotplug lost" (its session has reported the
   loss), plugs it back on port SECOND with the same chardev and serial.

The chardev was made by -chardev and is no part of the device: it stays open
while no device uses it, and the emulator behind it keeps running.

What happened goes to the log, one line per action ("plugged", "unplugged",
"replugged" and their details, or "failed: ..."); the test's verdict reads it.
Each wait ends when QEMU quits (the socket closes) or after its time-out, so
the helper never outlives the guest.
"""

import argparse
import json
import os
import socket
import sys
import time

DEVICE_ID = "hotplug-chip"


class QmpClosed(Exception):
    pass


class Qmp:
    def __init__(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buffer = b""
        self.events = []
        greeting = self._read(timeout)
        if "QMP" not in greeting:
            raise RuntimeError("no QMP greeting: %r" % greeting)
        self.command("qmp_capabilities")

    def _read(self, timeout):
        """One JSON message, or None after `timeout` seconds without one."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise QmpClosed()
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line) if line.strip() else self._read(max(0.0, deadline - time.monotonic()))

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read(30)
            if reply is None:
                raise RuntimeError("no answer to " + name)
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError("%s: %s" % (name, reply["error"].get("desc", reply["error"])))
            return reply.get("return")

    def wait_event(self, name, device, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("event") == name and e.get("data", {}).get("device") == device:
                    del self.events[i]
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            e = self._read(left)
            if e is not None and "event" in e:
                self.events.append(e)

    def alive(self):
        """False once QEMU has closed the socket; keeps what events came."""
        try:
            e = self._read(0.05)
        except QmpClosed:
            return False
        if e is not None and "event" in e:
            self.events.append(e)
        return True


def wait_for(qmp, test, timeout):
    """Polls `test` until it gives a true value, QEMU quits or the time-out passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline or not qmp.alive():
            return None
        time.sleep(0.02)


def lines_of(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1").replace("\r", "").split("\n")
    except OSError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qmp", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--chardev", required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--bus", required=True)
    parser.add_argument("--ports", required=True)
    parser.add_argument("--block", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    first_port, second_port = args.ports.split(",")
    log = open(args.log, "w", buffering=1)
    started = time.monotonic()

    def say(text):
        log.write("%.3f %s\n" % (time.monotonic() - started, text))

    def plug(port):
        qmp.command("device_add", driver="usb-serial", id=DEVICE_ID, bus=args.bus, port=port,
                    chardev=args.chardev, serial=args.serial)

    def said(marker):
        return marker in lines_of(args.results)

    def block_requests():
        """How many block requests ("  6703.075 in  02 05 f9  (old)") the trace holds, once they are enough."""
        n = sum(1 for line in lines_of(args.trace) if line.split()[1:4] == ["in", "02", "05"])
        return n if n >= args.block else 0

    qmp = None
    try:
        qmp = Qmp(args.qmp, 30)
        say("connected")
        if not wait_for(qmp, lambda: said("@@hotplug plug"), args.timeout):
            say("failed: the guest did not ask for the chip")
            return 1
        plug(first_port)
        say("plugged %s port %s serial %s" % (args.bus, first_port, args.serial))
        count = wait_for(qmp, block_requests, 120)
        if not count:
            say("failed: no block request %d in %s" % (args.block, args.trace))
            return 1
        qmp.command("device_del", id=DEVICE_ID)
        if qmp.wait_event("DEVICE_DELETED", DEVICE_ID, 30) is None:
            say("failed: no DEVICE_DELETED for %s" % DEVICE_ID)
            return 1
        say("unplugged at block request %d" % count)
        if not wait_for(qmp, lambda: said("@@hotplug lost"), 60):
            say("the guest did not say it lost the chip: plugging it back all the same")
        plug(second_port)
        say("replugged %s port %s" % (args.bus, second_port))
        while qmp.alive():
            time.sleep(0.2)
        say("QEMU quit")
        return 0
    except QmpClosed:
        say("failed: QEMU quit")
        return 1
    except Exception as e:  # every failure is the verdict's to report
        say("failed: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
