#!/usr/bin/env python3
"""A scripted JMX daemon for the link tests.

usage: jmx_client.py PORT USER

Connects to 127.0.0.1:PORT, says hello as USER and prints the first frame the
link sends back: "config <payload>" for a configuration, "stop" for a stop
frame, or "closed" when the link closes the connection without one.
"""
import json
import socket
import struct
import sys


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    port, user = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    hello = json.dumps({"clientname": "JMX Client", "user": user, "pid": "1"}).encode() + b"\0"
    sock.sendall(struct.pack(">II", len(hello), 0x11111111) + hello)
    header = recv_exact(sock, 8)
    if header is None:
        print("closed")
        return
    length, mid = struct.unpack(">II", header)
    payload = recv_exact(sock, length) or b""
    if mid == 0x11111112:
        print("config " + payload.rstrip(b"\0").decode())
    elif mid == 0x11111116:
        print("stop")
    else:
        print("frame %x" % mid)


if __name__ == "__main__":
    main()
