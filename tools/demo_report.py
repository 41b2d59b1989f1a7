#!/usr/bin/env python3
"""Reads what the stand-in collector received during tools/demo.sh and prints
a short report: the requests by endpoint, then for each process of the demo
workload its files (renames apart, with a key to the flag letters), its
connections with a peer (listening sockets, pipes and the standard streams
listed apart), request/response
pairs with their mean response time, and bytes, as the uploaded snapshots
carry them.

    python3 tools/demo_report.py DEMO_DIR

DEMO_DIR holds collector/requests.jsonl (with the uploaded parts below
collector/uploads/) and workload.pids ("<pid> <role>" lines)."""
import collections
import gzip
import json
import os
import sys


def load_requests(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                out.append(json.loads(line))
    return out


def read_part(stored):
    with open(stored, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    return json.loads(data.decode("utf-8", "replace"))


def snapshots(requests):
    """The decoded main file of every snapshot upload, in upload order."""
    for r in requests:
        if not r.get("path", "").endswith("/save_data"):
            continue
        for part in r.get("files", []):
            if part["name"] != "datafile" or part["filename"].endswith(".sys.json"):
                continue
            try:
                yield read_part(part["stored"])
            except (OSError, ValueError):
                continue


# The file rows' letters, as the daemon writes them: what the open asked
# for, then what the process did with the file. The library records "r" for
# every open call (an open for writing only shows "rwct"; fopen gives it for
# a mode that reads or has '+'), and "x" only for fopen's "e" mode, never
# for O_CLOEXEC.
FLAG_KEY = [
    "a file's letters [opened done]:",
    "  opened: r opened (every open call; fopen with a reading mode), w for writing, c create,",
    "          t truncate, a append, e exclusive, x close-on-exec by fopen's \"e\" (O_CLOEXEC is not recorded)",
    "  done:   r data read, w data written, c closed, d deleted or renamed onto, s renamed away",
]

STANDARD_STREAMS = {0: "standard input", 1: "standard output", 2: "standard error"}


def endpoint_kind(t):
    """TCP, UDP, AF_UNIX (a Unix-domain socket) or pipe. The library records
    FIFOs and Unix-domain sockets alike as local endpoints ("Domain":
    "AF_UNIX"); only a socket has a type, stream or datagram."""
    if t.get("Domain") == "AF_UNIX":
        return "AF_UNIX" if t.get("Type") in ("TCP", "UDP") else "pipe"
    return t.get("Type", "?")


def is_connection(conn):
    """A socket with a peer, other than a standard stream: what the process
    connected or accepted. A listening (or never connected) socket has no
    peer and is listed apart."""
    return conn["kind"] != "pipe" and conn["sd"] not in STANDARD_STREAMS and conn["peer"]


def is_unconnected(conn):
    """A socket of the process's own without a peer: a listening one."""
    return conn["kind"] != "pipe" and conn["sd"] not in STANDARD_STREAMS and not conn["peer"]


def main():
    demo = sys.argv[1]
    requests = load_requests(os.path.join(demo, "collector", "requests.jsonl"))
    pids = {}
    with open(os.path.join(demo, "workload.pids")) as f:
        for line in f:
            pid, role = line.split()
            pids[pid] = role

    print("What the collector received")
    print("  requests by endpoint:")
    by_endpoint = collections.OrderedDict()
    for r in requests:
        if "endpoint" not in r:
            continue
        key = (r["endpoint"], r["method"], r["path"])
        entry = by_endpoint.setdefault(key, collections.Counter())
        entry[str(r.get("status"))] += 1
    for (endpoint, method, path), statuses in by_endpoint.items():
        count = sum(statuses.values())
        status = ", ".join("%s x%d" % (s, n) for s, n in sorted(statuses.items()))
        print("    %-18s %3d  %-4s %-34s status %s" % (endpoint, count, method, path, status))
    uploads = [r for r in requests if r.get("path", "").endswith("/save_data")]
    kinds = collections.Counter()
    for r in uploads:
        name = r.get("form", {}).get("filename", "")
        kinds["system descriptions" if name.endswith(".sys.json") else "snapshots"] += 1
    print("  uploads: " + ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())))
    if kinds["system descriptions"] > 1:
        # Both are written at start, a fraction of a second apart, with the
        # same content: one by the daemon's start-up, one by the collector
        # thread when it starts (it writes one each time it is started).
        print("           (the daemon's start-up writes a system description and its collector thread,")
        print("           started just after, writes one more; a new agent configuration restarts that")
        print("           thread, and the collector can ask for another)")

    last = {}
    files = collections.defaultdict(set)
    monitored = collections.defaultdict(set)
    renamed = collections.defaultdict(set)
    sockets = collections.defaultdict(dict)
    for snap in snapshots(requests):
        for p in snap.get("ProcessSnapshots", []):
            pid = p.get("PID")
            if pid not in pids:
                continue
            last[pid] = p
            for row in p.get("File", []):
                if len(row) >= 2:
                    files[pid].add(row[1])
            for row in p.get("FileMonitor", []):
                if len(row) >= 4 and row[0] == "o":
                    files[pid].add(row[1])
                    monitored[pid].add("%s [%s %s]" % (row[1], row[2], row[3]))
                elif len(row) >= 3 and row[0] == "m":
                    renamed[pid].add("%s -> %s" % (row[1], row[2]))
            # A descriptor number can be reused: a connection is its SD
            # together with its accept time. Its byte counts are per
            # harvest, so they add up over the snapshots.
            for t in p.get("Transaction", []):
                key = (t.get("SD"), t.get("TransAcceptTime"))
                conn = sockets[pid].setdefault(key, {"read": 0, "sent": 0, "pairs": 0, "resp_us": 0})
                conn["sd"] = int(t.get("SD", "-1"))
                conn["kind"] = endpoint_kind(t)
                local = "%s:%s" % (t.get("SockIP", ""), t.get("SockPort", "0"))
                has_peer = t.get("PeerIP", "") not in ("", "0.0.0.0", "::") and t.get("PeerPort", "0") != "0"
                conn["peer"] = conn.get("peer", False) or has_peer
                peer = "%s:%s" % (t.get("PeerIP", ""), t.get("PeerPort", "0")) if has_peer else "no peer"
                conn["text"] = "%s %s -> %s" % (t.get("Socket", "?"), local, peer)
                conn["local"] = local
                conn["read"] += int(t.get("TransRead", "0"))
                conn["sent"] += int(t.get("TransSent", "0"))
                # A request and the response that followed it; the response
                # time is from the request's end to the response's start.
                conn["pairs"] += int(t.get("NumResponses", "0"))
                conn["resp_us"] += int(t.get("TotalResponseTime", "0"))

    print()
    print("Per process of the demo (from the uploaded snapshots):")
    for line in FLAG_KEY:
        print("  " + line)
    for pid, role in pids.items():
        p = last.get(pid)
        if not p:
            print("  pid %s (%s): not in any uploaded snapshot" % (pid, role))
            continue
        print("  pid %s (%s): %s" % (pid, role, p.get("CommandLine", p.get("Name", ""))))
        connections = [c for c in sockets[pid].values() if is_connection(c)]
        listening = [c for c in sockets[pid].values() if is_unconnected(c)]
        others = sorted((c for c in sockets[pid].values() if not is_connection(c) and not is_unconnected(c)),
                        key=lambda c: c["sd"])
        kinds = collections.Counter(c["kind"] for c in connections)
        print("    files:        %d distinct; opened under FileMonitor: %d; renamed: %d" %
              (len(files[pid]), len(monitored[pid]), len(renamed[pid])))
        for m in sorted(monitored[pid])[:6]:
            print("                  %s" % m)
        for m in sorted(renamed[pid]):
            print("                  %s [renamed]" % m)
        # Each socket row is one connection (or one unconnected socket).
        print("    connections:  %d (%s)" % (len(connections), ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items()))))
        for c in connections:
            if c["kind"] in ("TCP", "UDP"):
                print("                  %s %s, read %d, sent %d" % (c["kind"], c["text"], c["read"], c["sent"]))
        if listening:
            print("    listening:    %d (%s)" % (len(listening), ", ".join("%s %s" % (c["kind"], c["local"]) for c in listening)))
        # Pipes and the standard streams (pipes or sockets the process was
        # started with) apart: they are no connection it made.
        names = []
        for c in others:
            name = STANDARD_STREAMS.get(c["sd"], "descriptor %d" % c["sd"])
            names.append(name if c["kind"] == "pipe" else "%s (%s socket)" % (name, c["kind"]))
        print("    pipes:        %d%s" % (len(others), (" (%s)" % ", ".join(names)) if names else ""))
        pairs = sum(c["pairs"] for c in sockets[pid].values())
        resp_us = sum(c["resp_us"] for c in sockets[pid].values())
        mean = "%.3f ms mean response time" % (resp_us / pairs / 1000.0) if pairs else "no response time"
        print("    requests:     %d request/response pairs, %s" % (pairs, mean))
        print("    socket calls: %s sends, %s receives" % (p.get("SockSends", "0"), p.get("SockRecv", "0")))
        print("    bytes:        sockets read %s, written %s; files read %s, written %s" %
              (p.get("SockRead", "0"), p.get("SockWrite", "0"), p.get("FileRead", "0"), p.get("FileWrite", "0")))
    return 0 if all(pid in last for pid in pids) else 1


if __name__ == "__main__":
    sys.exit(main())
