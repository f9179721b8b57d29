#!/usr/bin/env python3
"""The benchmark's instant device: the controller's protocol in a tight loop on the device end of a
cable (a pty), answering each request as soon as it arrives, with no Wine beneath it. Reads the
profile format quarn-sim.exe reads (the statements the benchmark writes: name, param8/16,
value8/16 const|count) and writes the same log lines, buffered and flushed every 50 ms, so that
the benchmark measures the program's own overhead and not the device's.

usage: instant_device.py PTY PROFILE LOG
"""
import os
import shlex
import sys
import termios
import time
import tty


def load(path):
    name, params, values = "", [], []
    with open(path) as f:
        for line in f:
            words = shlex.split(line, comments=True)
            if not words:
                continue
            if words[0] == "name":
                name = words[1]
            elif words[0] in ("param8", "param16"):
                fields = dict(zip(words[2::2], words[3::2]))
                params.append((words[0] == "param16", int(fields["min"], 0), int(fields["max"], 0),
                               int(fields["value"], 0)))
            elif words[0] in ("value8", "value16"):
                kind, value = words[2], int(words[3], 0)
                step = int(words[5], 0) if kind == "count" else 0
                values.append([words[0] == "value16", value, step])
            else:
                raise SystemExit(f"{path}: {words[0]} is not a statement this device knows")
    return name, params, values


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    port, profile, log_path = sys.argv[1:]
    name, params, values = load(profile)
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    log = open(log_path, "w", buffering=1 << 16)
    start = time.monotonic()
    flushed = start

    # The bytes of each phase after the greeting, as the device sends them one request at a time.
    units = [len(name)] + [ord(c) & 0xFF for c in name]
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
