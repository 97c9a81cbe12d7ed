#!/usr/bin/env python3
"""Seeds for the receive-path fuzzer from real exchanges with the emulator.

Runs the tool against the built-in emulator with a trace file for each
exchange below (identification, old and new download, old and new upload,
some of them with the emulator's faults), and turns every trace into one
input of receive_fuzz.cpp: each frame the library wrote becomes the command
that writes it, each frame the emulator answered becomes a driver read right
after it, and the buffer and the pages the commands need come first.

Usage: fuzz/receive_seeds.py [--tool PATH] [--out DIR]
(defaults: build/debug/tools/tessavo and fuzz/corpus/receive; build the debug
preset first). Needs nothing beyond Python 3's standard library.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Step kinds and command numbers of receive_fuzz.cpp.
READ, COMMAND, BUFFER, PAGES, HOST, FAULT = range(6)
COMMANDS = {
    0x01: 0, 0x21: 1, 0x24: 2, 0x04: 3, 0x05: 4, 0x06: 5, 0x02: 6, 0x03: 7, 0xA3: 8,
    0x81: 9, 0x82: 10, 0x25: 11, 0x27: 12, 0x28: 13, 0x29: 14, 0x2C: 15, 0x26: 16,
}
BUFFER_NONE, BUFFER_DOWNLOAD, BUFFER_UPLOAD = range(3)

# name, emulator options, tool command, how the answers are split into
# reads (frame: one read each; a number: reads of at most that many bytes),
# log lines on.
SCENARIOS = [
    ("identify_old", "gen=old", ["identify"], "frame", False),
    ("identify_new", "", ["identify"], "frame", False),
    ("identify_new_bytewise", "name=AB12,version=V2.1,serial=S/N 4711,packet=64", ["identify"], 1, True),
    ("identify_old_odd_text", "gen=old,name=A,version=,serial=  x  y ", ["identify"], "frame", True),
    ("download_old", "gen=old", ["download", "-o", "{tmp}/out.bin"], "frame", False),
    ("download_old_packets", "gen=old", ["download", "-o", "{tmp}/out.bin"], 62, False),
    ("download_old_empty", "gen=old,image=none", ["download", "-o", "{tmp}/out.bin"], "frame", False),
    ("download_old_drop", "gen=old,fault=drop@0x05#3", ["download", "-o", "{tmp}/out.bin"], "frame", True),
    ("download_old_badsum", "gen=old,fault=badsum@0x05#2", ["download", "-o", "{tmp}/out.bin"], "frame", True),
    ("download_old_double", "gen=old,fault=double@0x05#2", ["download", "-o", "{tmp}/out.bin"], "frame", False),
    ("download_old_unsolicited", "gen=old,fault=unsolicited@0x05#2", ["download", "-o", "{tmp}/out.bin"],
     "frame", False),
    ("download_new", "", ["download", "-o", "{tmp}/out.bin"], "frame", False),
    ("download_new_packets", "packet=64", ["download", "-o", "{tmp}/out.bin"], 62, False),
    ("download_new_small_chunks", "chunk=16", ["download", "-o", "{tmp}/out.bin"], 7, False),
    ("download_new_abort", "fault=error@0x25#3", ["download", "-o", "{tmp}/out.bin"], "frame", True),
    ("download_new_badsum", "fault=badsum@0x25#2", ["download", "-o", "{tmp}/out.bin"], "frame", True),
    ("download_new_unsolicited", "fault=unsolicited@0x25#2", ["download", "-o", "{tmp}/out.bin"], "frame",
     False),
    ("download_new_unplug", "fault=unplug@0x25#3", ["download", "-o", "{tmp}/out.bin"], "frame", True),
    ("download_new_empty", "image=none", ["download", "-o", "{tmp}/out.bin"], "frame", False),
    ("upload_old", "gen=old", ["upload", "{import}"], "frame", False),
    ("upload_old_errors", "gen=old,fault=error@0x03#1*2", ["upload", "{import}"], "frame", True),
    ("upload_new", "", ["upload", "{import}"], "frame", False),
    ("upload_new_error", "fault=error@0x2C#2", ["upload", "{import}"], "frame", True),
    ("upload_new_packets", "packet=64", ["upload", "{import}"], 62, False),
]

LINE = re.compile(r"^\s*[0-9.]+ (in |out|---)((?: [0-9a-f]{2})*)(?:  \((.*)\))?$")


def read_trace(path):
    """(direction, bytes, note) for every line of an emulator trace."""
    entries = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            data = bytes(int(h, 16) for h in m.group(2).split())
            entries.append((m.group(1).strip(), data, m.group(3) or ""))
    return entries


def be(value, width):
    return value.to_bytes(width, "big")


def command_of(frame, note):
    """The command step that writes `frame`, or None."""
    new = note == "new" if note in ("old", "new") else (len(frame) > 2 and frame[0] == 0)
    at = 2 if new else 1
    if len(frame) <= at:
        return None, None
    code = frame[at]
    if code not in COMMANDS:
        return None, None
    return code, frame[at + 1:-1]


def seed_of(entries, split, log):
    steps = []
    pages = set()
    upload_size = 0
    download_size = 0
    for direction, data, note in entries:
        if direction == "in":
            code, params = command_of(data, note)
            if code == 0x03 and len(params) >= 2:
                block = params[0] << 8 | params[1]
                pages.update(range(4 * block, 4 * block + 4))
            elif code == 0x2C:
                upload_size += len(params)
        elif direction == "out" and len(data) > 3 and data[0] == 0 and data[2] == 0x25:
            download_size += len(data) - 4

    prefix = bytearray()
    if upload_size:
        prefix += bytes([BUFFER, BUFFER_UPLOAD]) + be(min(upload_size, 0xFFFF), 2)
    elif download_size:
        prefix += bytes([BUFFER, BUFFER_DOWNLOAD]) + be(min(download_size + 256, 0xFFFF), 2)
    run = []
    for page in sorted(pages) + [None]:
        if run and (page is None or page != run[-1] + 1 or len(run) == 64):
            prefix += bytes([PAGES]) + be(run[0], 2) + bytes([len(run), 32])
            run = []
        if page is not None:
            run.append(page)

    out = bytearray([1 if log else 0]) + prefix
    offset = 0
    for direction, data, note in entries:
        if direction == "in":
            code, params = command_of(data, note)
            if code is None:
                continue
            out += bytes([COMMAND, COMMANDS[code]])
            if code in (0x02, 0x03):
                block = params[0] << 8 | params[1] if len(params) >= 2 else 0
                out += be(block if code == 0x02 else 4 * block, 2)
            elif code == 0x2C:
                out += be(offset, 3) + be(len(params), 2)
                offset += len(params)
        elif direction == "out":
            size = len(data) if split == "frame" else split
            for at in range(0, len(data), size):
                piece = data[at:at + size]
                out += bytes([READ]) + be(len(piece), 2) + piece
        elif direction == "---":
            out += bytes([FAULT, 0])  # the link is lost
    return bytes(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(root, "build/debug/tools/tessavo"))
    parser.add_argument("--out", default=os.path.join(root, "fuzz/corpus/receive"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    env = dict(os.environ, TESSAVO_TIME_SCALE="0.01")
    with tempfile.TemporaryDirectory() as tmp:
        # The import buffer of the uploads: the sample database's export buffer.
        sample = os.path.join(tmp, "sample.bin")
        subprocess.run([args.tool, "--driver", "sim", "download", "-o", sample], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name, options, command, split, log in SCENARIOS:
            trace = os.path.join(tmp, name + ".trace")
            driver = "sim:" + ",".join(o for o in (options, "trace=" + trace) if o)
            words = [w.format(tmp=tmp, **{"import": sample}) for w in command]
            subprocess.run([args.tool, "--driver", driver] + words, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            seed = seed_of(read_trace(trace), split, log)
            with open(os.path.join(args.out, name), "wb") as f:
                f.write(seed)
            print(f"{name}: {len(seed)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
