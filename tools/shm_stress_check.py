#!/usr/bin/env python3
"""Walks segment 'X' read-only, again and again, and reports every table of
a live process (SOCKETS or FNAMES record) whose proc_off does not hold a
PROC record of that process.

Run by tools/shm_stress.sh inside the stress run's IPC namespace; usable on
its own in any namespace that holds a segment 'X':

    shm_stress_check.py --seconds 60 --log faults.jsonl

A walk copies the segment while the library and the daemon change it, so
one walk may meet a record half written or a table whose process record is
freed and made again a moment later (an exec). A fault counts only when the
same table, pointing at the same place, is seen wrong in walks at least
--persist seconds apart, and its owner is still the live process the
record names (pid and start time). Exit status 1 when a fault was counted.
"""
import argparse
import ctypes
import json
import os
import struct
import sys
import time

SEG_SIZE = 0xA00000
FIRST = 4120
LOOPTOP_OFF = SEG_SIZE - 56
START_MARKER = 0xCAFEBABECAFEBABE
END_MARKER = 0xDEADBEEFDEADBEEF
T_EMPTY, T_LOOPTOP, T_FNAMES, T_SOCKETS, T_PROC = 1, 2, 5, 7, 8
NAMES = {0: "END", 1: "EMPTY", 2: "LOOPTOP", 3: "DETAILS", 4: "DELETE", 5: "FNAMES", 6: "INIT",
         7: "SOCKETS", 8: "PROC", 9: "THREAD", 10: "COUNTS"}
ACTIVE = 1 << 63
PROC_OFF_MASK = 0xFFFFFF
# The library and the daemon derive start times from the kernel's boot time,
# which may be stated a second apart at different reads.
START_SLACK_US = 2000000
EPOCH_1601_S = 11644473600

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
SHM_RDONLY = 0o10000


def attach():
    key = ctypes.c_int32(0xACD53100 | ord("X")).value
    shmid = libc.shmget(key, 0, 0)
    if shmid < 0:
        return None
    addr = libc.shmat(shmid, None, SHM_RDONLY)
    if addr in (None, ctypes.c_void_p(-1).value):
        return None
    return addr


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    return 0


HZ = os.sysconf("SC_CLK_TCK")


def start_us(pid):
    """The process's start time as the library records it, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    return (boot_time() + int(fields[19]) // HZ + EPOCH_1601_S) * 1000000


def alive_as(pid, stime):
    st = start_us(pid)
    return st is not None and abs(st - stime) <= START_SLACK_US


def walk(buf):
    """Records of one copy of the segment: {offset: (type, length, pid, stime, flags)}."""
    recs = {}
    off = FIRST
    while FIRST <= off <= LOOPTOP_OFF:
        start, typ, length, oid, stime, flags = struct.unpack_from("<QQQQQQ", buf, off)
        if start != START_MARKER or length % 8 or off + 56 + length > SEG_SIZE:
            break
        if struct.unpack_from("<Q", buf, off + 48 + length)[0] != END_MARKER:
            break
        recs[off] = (typ, length, (oid >> 32) & 0xFFFFFFFF, stime, flags)
        if typ == T_LOOPTOP:
            break
        off += 56 + length
    return recs


def suspects(recs):
    """Tables whose proc_off is not a PROC record of their owner."""
    procs = {}
    for off, (typ, _l, pid, stime, flags) in recs.items():
        if typ == T_PROC and flags & ACTIVE:
            procs.setdefault(pid, []).append((off, stime))
    out = {}
    for off, (typ, length, pid, stime, flags) in recs.items():
        if typ not in (T_FNAMES, T_SOCKETS):
            continue
        proc_off = (flags & PROC_OFF_MASK) * 8
        if proc_off == 0:
            continue  # not yet pointed at its process
        held = recs.get(proc_off)
        if held and held[0] == T_PROC and held[2] == pid and abs(held[3] - stime) <= START_SLACK_US:
            continue
        if held is None:
            what = "inside another record"
        else:
            what = "%s length %d of pid %d" % (NAMES.get(held[0], "?"), held[1], held[2])
        own = [p for p, st in procs.get(pid, []) if abs(st - stime) <= START_SLACK_US]
        out[(off, proc_off, pid, stime)] = {
            "table": NAMES[typ], "table_off": "0x%x" % off, "pid": pid, "proc_off": "0x%x" % proc_off,
            "at_proc_off": what, "own_proc_records": ["0x%x" % p for p in own],
        }
    return out


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        uid = os.stat("/proc/%d" % pid).st_uid
    except OSError:
        return {}
    return {"cmdline": cmd, "uid": uid}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60, help="how long to walk")
    ap.add_argument("--interval", type=float, default=0.25, help="pause between walks")
    ap.add_argument("--persist", type=float, default=1.0, help="how long a fault must last to count")
    ap.add_argument("--log", help="append each counted fault to this file (JSON lines)")
    ap.add_argument("--stats", help="write the run's figures to this file (JSON) at the end")
    args = ap.parse_args()

    end = time.monotonic() + args.seconds
    addr = None
    while addr is None and time.monotonic() < end:
        addr = attach()
        if addr is None:
            time.sleep(0.2)
    if addr is None:
        print("shm_stress_check: no segment X in this IPC namespace", file=sys.stderr)
        return 2

    first_seen = {}   # suspect key -> monotonic time first seen wrong
    counted = {}      # suspect key -> details
    walks = 0
    pids, tables, procs_seen = set(), 0, 0
    log = open(args.log, "a") if args.log else None
    while time.monotonic() < end:
        buf = ctypes.string_at(addr, SEG_SIZE)
        now = time.monotonic()
        recs = walk(buf)
        walks += 1
        for _o, (typ, _l, pid, _s, _f) in recs.items():
            if typ == T_PROC:
                pids.add(pid)
            elif typ in (T_FNAMES, T_SOCKETS):
                tables += 1
        found = suspects(recs)
        # A key not seen wrong in this walk starts again from scratch.
        first_seen = {k: first_seen.get(k, now) for k in found}
        for key, since in first_seen.items():
            if key in counted or now - since < args.persist:
                continue
            _off, _po, pid, stime = key
            if not alive_as(pid, stime):
                continue
            detail = dict(found[key], seconds=round(now - since, 2), **describe(pid))
            counted[key] = detail
            print("FAULT " + json.dumps(detail), flush=True)
            if log:
                log.write(json.dumps(detail) + "\n")
                log.flush()
        time.sleep(args.interval)
    stats = {"walks": walks, "pids_with_proc_records": len(pids), "tables_walked": tables,
             "faults": len(counted)}
    print("shm_stress_check: " + json.dumps(stats), flush=True)
    if args.stats:
        with open(args.stats, "w") as f:
            json.dump(stats, f)
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main())
