#!/usr/bin/env python3
"""The benchmark's instant device: the controller's protocol in a tight loop on the device end of a
cable (a pty), answering each request as soon as it arrives, with no Wine beneath it. Reads the
profile format quarn-sim.exe reads, as far as the benchmark's profiles use it (name, param8/16,
value8/16 const or count; anything else ends it with its line), and writes the same log lines,
buffered and flushed every 50 ms, so that the benchmark measures the program's own overhead and
not the device's. tests/sim/instant_device_test.py holds its answers against quarn-sim.exe's.

usage: instant_device.py PTY PROFILE LOG
"""
import os
import signal
import sys
import termios
import time
import tty


def words(line):
    """The words of a profile line: blanks part them, a quoted text is one word with its escapes
    \\\\, \\" and \\xNN (as bytes), # outside quotes begins a comment."""
    out, word, quoted, at, data = [], None, False, 0, line.encode("utf-8")
    while at < len(data):
        c = data[at:at + 1]
        if quoted and c == b"\\":
            if data[at + 1:at + 2] == b"x":
                c, at = bytes((int(data[at + 2:at + 4], 16),)), at + 3
            else:
                c, at = data[at + 1:at + 2], at + 1
        elif c == b'"':
            quoted, word = not quoted, word or b""
            at += 1
            continue
        elif not quoted and c in (b" ", b"\t", b"\r", b"\n", b"#"):
            if word is not None:
                out.append(word)
            word = None
            if c == b"#":
                break
            at += 1
            continue
        word = (word or b"") + c
        at += 1
    if word is not None:
        out.append(word)
    return out


def load(path):
    name, params, values = b"", [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            w = words(line)
            if not w:
                continue
            kind = w[0].decode("ascii", "replace")
            fields = dict(zip((x.decode("ascii", "replace") for x in w[2::2]), w[3::2]))
            if kind == "name" and len(w) == 2:
                name = w[1]
            elif kind in ("param8", "param16"):
                params.append((kind == "param16", int(fields["min"], 0), int(fields["max"], 0),
                               int(fields["value"], 0)))
            elif kind in ("value8", "value16") and len(w) == 4 and w[2] == b"const":
                values.append([kind == "value16", int(w[3], 0), 0])
            elif kind in ("value8", "value16") and len(w) == 7 and w[2] == b"count":
                motion = dict(zip((x.decode("ascii", "replace") for x in w[3::2]), w[4::2]))
                values.append([kind == "value16", int(motion["value"], 0), int(motion["step"], 0)])
            else:
                raise SystemExit("%s line %d: not a statement this device serves: %s" % (path, number,
                                                                                         line.strip()))
    return name, params, values


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    port, profile, log_path = sys.argv[1:]
    # Ended by the benchmark, it writes out the log lines it still holds.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    name, params, values = load(profile)
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    log = open(log_path, "w", buffering=1 << 16)
    start = time.monotonic()
    flushed = start

    # The bytes of each phase after the greeting, as the device sends them one request at a time.
    units = [len(name)] + list(name)
    p8 = [p for p in params if not p[0]]
    p16 = [p for p in params if p[0]]
    v8 = sum(1 for v in values if not v[0])
    counts = [len(p8), len(p16), v8, len(values) - v8, 0]
    limits = [p[1] & 0xFF for p in p8] + [p[2] & 0xFF for p in p8]
    for column in (1, 2):
        for p in p16:
            limits += [(p[column] >> 8) & 0xFF, p[column] & 0xFF]
    total_params = (len(p8) + len(p16)) % 256
    total_values = len(values) % 256

    phase, at, low = "power-on", 0, None
    last_request = start
    while True:
        request = os.read(fd, 1)
        if not request:
            break
        now = time.monotonic()
        byte = request[0]
        answer = None
        arrived = phase
        row_request = (phase == "parameters" and byte < total_params) or (
            phase == "polling" and (byte - 0x2D) % 256 < total_values)
        if byte == 0xD6 and (not row_request or now - last_request > 0.5):
            phase, answer, low = "greeted", 0xDA, None
        elif phase == "greeted" and byte == 0x02:
            phase, at, answer = "name", 0, 0x06
        elif phase == "name" and byte == 0x64 and at < len(units):
            answer, at = units[at], at + 1
        elif phase in ("name", "counts") and byte == 0x01:
            if phase == "name":
                phase, at = "counts", 0
            answer, at = counts[at], at + 1
            if at == len(counts):
                phase, at = "limits", 0
                if not limits:
                    phase = "parameters" if total_params else "polling"
        elif phase == "limits" and byte == 0x64:
            answer, at = limits[at], at + 1
            if at == len(limits):
                phase, at = "parameters", 0
        elif phase in ("parameters", "polling") and low is not None and byte == 0x64:
            answer, low = low, None
            if phase == "parameters" and at == total_params:
                phase, at = "polling", 0
        elif phase == "parameters" and byte < total_params:
            wide, _, _, value = (p8 + p16)[byte]
            answer = (value >> 8) & 0xFF if wide else value & 0xFF
            low = value & 0xFF if wide else None
            at = byte + 1
            if at == total_params and low is None:
                phase, at = "polling", 0
        elif phase == "polling" and (byte - 0x2D) % 256 < total_values:
            item = values[(byte - 0x2D) % 256]
            value = item[1] & (0xFFFF if item[0] else 0xFF)
            item[1] += item[2]
            answer = (value >> 8) if item[0] else value
            low = value & 0xFF if item[0] else None
        if answer is not None:
            os.write(fd, bytes((answer,)))
        last_request = now
        ms = (now - start) * 1000
        if answer is None:
            log.write(f"{ms:.3f} 0x{byte:02X} -> none ignored {arrived}\n")
        else:
            log.write(f"{ms:.3f} 0x{byte:02X} -> 0x{answer:02X} answered {arrived}\n")
        if now - flushed > 0.05:
            log.flush()
            flushed = now


if __name__ == "__main__":
    main()
