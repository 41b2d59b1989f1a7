#!/usr/bin/env python3
"""Stand-in collector: a small HTTPS server on loopback that speaks the
collector API the agent uses, for tests and local runs.

    python3 tools/standin_collector.py --dir /tmp/collector [--port 8443]

At start it makes a private CA and a server certificate for 127.0.0.1 and
localhost (openssl), then serves:

    GET  /api/collector/config/             agent configuration (assigns a
                                            CollectorID when init=True)
    GET  /api/collector/logconfig/          log configuration
    GET  /api/collector/version/            304 (no new version) by default
    POST /api/collector/time/update/        clock update
    POST /api/collector/alive/              alive message
    POST /api/collector/init/               init file upload
    GET  /api/collector/request_file_path/  404 by default
    POST /api/collector/polled_data/sync/   304 by default
    POST /SaveData.py/save_data             data upload
    POST /SaveData.py/logfile/              log-file upload

Everything lands below --dir:

    tls/ca.crt         the CA that signed the server certificate
    standin.json       pid, port, URLs and paths, written once serving
    requests.jsonl     one JSON line per request (method, path, query
                       decoded and as sent (raw_query), headers, form fields,
                       file parts with size and sha256,
                       the client's port and whether its TLS session was
                       resumed)
    uploads/           every uploaded file part, "<seq>-<field>-<file name>"
    bodies/            the raw body of every request that had one

Replies can be scripted per endpoint with a JSON file (--script, re-read
whenever it changes):

    {"upload": {"status": 503, "headers": {"Retry-After": "30"}},
     "config": [{"delay": 10}, {"truncate": 5}],
     "alive":  {"drop": true}}

An object applies to every request of that endpoint; a list is used one
entry per request, after which the endpoint answers normally again. Fields:
status, headers, body, delay (seconds), truncate (send only that many bytes
of the body, then close), drop (close without any reply), endless (a body
without a length that repeats `body`, or "x", until the client hangs up; at
most ENDLESS_MAX bytes). Endpoint names:
config, logconfig, version, time_update, alive, init, request_file_path,
polled_data_sync, upload, logfile, other.

Paths outside the collector API (script URLs of the polled-data
configuration, for instance) can be answered one by one or from a directory:

    {"paths": {"/scripts/a.sh": {"body": "echo a"},
               "/scripts/b.sh": [{"status": 304}, {"truncate": 3, "body": "echo b"}]},
     "served_dir": "/tmp/scripts"}

A "paths" entry (object or list, as above) takes precedence over the "other"
rule and answers 200 unless it gives a status. Without one, a GET of /x/y
is answered 200 with the file x/y below "served_dir" when that names a
directory and the file exists (".." is never followed), else 404.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

MAX_BODY = 512 * 1024 * 1024
ENDLESS_MAX = 4 * 1024 * 1024 * 1024
API = "/api/collector/"
ENDPOINTS = {
    "config/": "config",
    "logconfig/": "logconfig",
    "version/": "version",
    "time/update/": "time_update",
    "alive/": "alive",
    "init/": "init",
    "request_file_path/": "request_file_path",
    "polled_data/sync/": "polled_data_sync",
}
UPLOAD_PATH = "/SaveData.py/save_data"


def make_certificates(tls_dir):
    """A fresh CA and a server certificate signed by it, valid for 127.0.0.1
    and localhost. openssl is run by argument vector."""
    os.makedirs(tls_dir, exist_ok=True)
    p = lambda name: os.path.join(tls_dir, name)
    ext = p("server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    steps = [
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-keyout", p("ca.key"), "-out", p("ca.crt"), "-subj", "/CN=stand-in collector CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"),
         "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"),
         "-CAkey", p("ca.key"), "-CAcreateserial", "-days", "30", "-sha256",
         "-extfile", ext, "-out", p("server.crt")],
    ]
    for argv in steps:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return p("ca.crt"), p("server.crt"), p("server.key")


def safe_name(name):
    name = os.path.basename(name or "")
    name = re.sub(r"[^A-Za-z0-9._-]", "_", name)[:100]
    return name if name.strip(".") else "unnamed"


def parse_multipart(body, boundary):
    """Splits a multipart/form-data body into (name, filename or None, bytes)."""
    parts = []
    delim = b"--" + boundary
    chunks = body.split(delim)
    for chunk in chunks[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        name, filename = None, None
        for line in head.decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                m = re.search(r'\bname="([^"]*)"', line)
                name = m.group(1) if m else None
                m = re.search(r'\bfilename="([^"]*)"', line)
                filename = m.group(1) if m else None
        parts.append((name, filename, data))
    return parts


class Script:
    """Scripted replies, re-read whenever the file changes."""

    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.rules = {}
        self.lock = threading.Lock()

    def take(self, endpoint, path=None):
        """The rule for this request, or None; a per-path rule gets status 200
        unless it names one."""
        with self.lock:
            self._reload()
            paths = self.rules.get("paths")
            per_path = endpoint == "other" and isinstance(paths, dict) and path in paths
            rule = paths[path] if per_path else self.rules.get(endpoint)
            if isinstance(rule, list):
                rule = rule.pop(0) if rule else None
            if not isinstance(rule, dict):
                return None
            return dict({"status": 200}, **rule) if per_path else rule

    def served_file(self, path):
        """The file below served_dir for a request path, or None."""
        with self.lock:
            self._reload()
            base = self.rules.get("served_dir")
        if not isinstance(base, str) or not os.path.isdir(base):
            return None
        parts = [p for p in path.split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            return None
        full = os.path.join(base, *parts)
        return full if os.path.isfile(full) else None

    def _reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
        except OSError:
            self.stamp, self.rules = None, {}
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        try:
            with open(self.path) as f:
                rules = json.load(f)
            self.rules = rules if isinstance(rules, dict) else {}
        except (OSError, ValueError) as e:
            print("stand-in: bad script %s: %s" % (self.path, e), file=sys.stderr)
            self.rules = {}
        self.stamp = stamp


class Collector:
    def __init__(self, args):
        self.dir = os.path.abspath(args.dir)
        self.uploads = os.path.join(self.dir, "uploads")
        self.bodies = os.path.join(self.dir, "bodies")
        os.makedirs(self.uploads, exist_ok=True)
        os.makedirs(self.bodies, exist_ok=True)
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        self.script = Script(os.path.abspath(args.script) if args.script else None)
        self.agent_config = args.agent_config
        self.log_config = args.log_config
        self.polled_config = args.polled_config
        self.quiet = args.quiet
        self.lock = threading.Lock()
        self.seq = 0
        self.ids = {}
        self.next_id = 1001
        self.port = 0
        self.host = args.bind

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def collector_id(self, tenant, host):
        with self.lock:
            key = (tenant, host)
            if key not in self.ids:
                self.ids[key] = str(self.next_id)
                self.next_id += 1
            return self.ids[key]

    def record(self, entry):
        line = json.dumps(entry, separators=(",", ":"), sort_keys=True)
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(line + "\n")
        if not self.quiet:
            files = " ".join("%s=%s(%d)" % (x["name"], x["filename"], x["size"])
                             for x in entry.get("files", []))
            print("%s %s %s %s" % (entry.get("method", "-"), entry.get("path", "-"),
                                   entry.get("status", entry.get("event", "")), files), flush=True)


def read_file_or(path, default):
    if not path:
        return default
    with open(path, "rb") as f:
        return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-collector"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    raise ValueError("body too large")
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(length) if length else b""

    def endpoint(self, path):
        if path.startswith(API):
            rest = path[len(API):]
            if not rest.endswith("/"):
                rest += "/"
            return ENDPOINTS.get(rest, "other")
        if self.command == "POST" and path.rstrip("/").endswith("/logfile"):
            return "logfile"
        if self.command == "POST" and path.rstrip("/") == UPLOAD_PATH:
            return "upload"
        return "other"

    def serve(self):
        c = self.server.collector
        seq = c.next_seq()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        entry = {
            "seq": seq, "time": time.time(), "method": self.command, "path": url.path,
            "query": query, "raw_query": url.query, "headers": {k: v for k, v in self.headers.items()},
            "form": {}, "files": [],
            "client_port": self.client_address[1],
            "tls_resumed": bool(getattr(self.connection, "session_reused", False)),
        }
        endpoint = self.endpoint(url.path)
        entry["endpoint"] = endpoint
        try:
            body = self.read_body()
        except (ValueError, OSError) as e:
            entry["error"] = str(e)
            entry["status"] = 400
            c.record(entry)
            self.reply(400, {}, b"bad request\n")
            return
        if body:
            raw = os.path.join(c.bodies, "%06d.body" % seq)
            with open(raw, "wb") as f:
                f.write(body)
            entry["body_size"] = len(body)
            entry["body"] = raw
        self.parse_form(entry, body, seq)

        status, headers, payload = self.default_reply(endpoint, query, entry["form"])
        if endpoint == "other" and self.command == "GET":
            served = c.script.served_file(url.path)
            if served:
                status, payload = 200, read_file_or(served, b"")
        rule = c.script.take(endpoint, url.path) or {}
        if "status" in rule:
            status = int(rule["status"])
        headers.update({str(k): str(v) for k, v in (rule.get("headers") or {}).items()})
        if "body" in rule:
            payload = str(rule["body"]).encode()
        entry["status"] = "dropped" if rule.get("drop") else status
        if rule:
            entry["scripted"] = rule
        c.record(entry)
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("drop"):
            self.close_connection = True
            return
        if rule.get("endless"):
            self.reply_endless(status, headers, payload or b"x")
            return
        self.reply(status, headers, payload, rule.get("truncate"))

    def parse_form(self, entry, body, seq):
        ctype = self.headers.get("Content-Type", "")
        c = self.server.collector
        if ctype.lower().startswith("multipart/form-data"):
            m = re.search(r'boundary="?([^";]+)"?', ctype)
            if not m:
                return
            for name, filename, data in parse_multipart(body, m.group(1).encode("latin-1")):
                if filename is None:
                    entry["form"][name] = data.decode("utf-8", "replace")
                    continue
                stored = os.path.join(c.uploads, "%06d-%s-%s" % (seq, safe_name(name), safe_name(filename)))
                with open(stored, "wb") as f:
                    f.write(data)
                entry["files"].append({"name": name, "filename": filename, "size": len(data),
                                       "sha256": hashlib.sha256(data).hexdigest(), "stored": stored})
        elif body and ctype.lower().startswith("application/x-www-form-urlencoded"):
            entry["form"] = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                                        keep_blank_values=True))

    def default_reply(self, endpoint, query, form):
        c = self.server.collector
        if endpoint == "config":
            cid = query.get("collector_id", "0")
            if query.get("init") == "True" and cid == "0":
                cid = c.collector_id(query.get("tenant_id", ""), query.get("host_name", ""))
            front = "%s:%d" % (c.host, c.port)
            text = ("CollectorID %s\nTenant %s\nURLfront %s\nURL https://%s%s\n"
                    % (cid, query.get("tenant_id", ""), front, front, UPLOAD_PATH)).encode()
            return 200, {}, text + read_file_or(c.agent_config, b"")
        if endpoint == "logconfig":
            return 200, {}, read_file_or(c.log_config, b"")
        if endpoint == "polled_data_sync":
            if c.polled_config:
                return 200, {}, read_file_or(c.polled_config, b"")
            return 304, {}, b""
        if endpoint == "version":
            return 304, {}, b""
        if endpoint == "request_file_path":
            return 404, {}, b""
        if endpoint == "other":
            return 404, {}, b"not found\n"
        return 200, {}, b""

    def reply(self, status, headers, payload, truncate=None):
        # These replies never carry a body: bytes after one would be taken
        # for the start of the next reply on a kept connection.
        if status in (204, 304) or status < 200:
            payload, truncate = b"", None
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            if truncate is not None:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(payload if truncate is None else payload[:int(truncate)])
            self.wfile.flush()
        except OSError:
            self.close_connection = True


    def reply_endless(self, status, headers, unit):
        self.close_connection = True
        block = unit * max(1, 65536 // len(unit))
        sent = 0
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            while sent < ENDLESS_MAX:
                self.wfile.write(block)
                sent += len(block)
            self.wfile.flush()
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, collector, context):
        super().__init__(addr, Handler)
        self.collector = collector
        self.context = context

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, so a client that
        # stalls or rejects the certificate never holds up the others.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.collector.record({"event": "tls_error", "error": str(e), "time": time.time()})
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", required=True, help="directory for certificates, log and uploads")
    ap.add_argument("--port", type=int, default=0, help="port (0: any free port)")
    ap.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on")
    ap.add_argument("--script", help="JSON file of scripted replies per endpoint, per path (\"paths\") "
                    "and a directory served for other paths (\"served_dir\"); see above")
    ap.add_argument("--agent-config", help="extra lines for the agent configuration reply")
    ap.add_argument("--log-config", help="file served as the log configuration")
    ap.add_argument("--polled-config", help="file served as the polled-data configuration")
    ap.add_argument("--quiet", action="store_true", help="no line per request on stdout")
    args = ap.parse_args()
    if not args.bind.startswith("127.") and args.bind != "localhost":
        ap.error("the stand-in listens on loopback only")

    collector = Collector(args)
    ca, cert, key = make_certificates(os.path.join(collector.dir, "tls"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server((args.bind, args.port), collector, context)
    collector.port = server.server_address[1]

    base = "https://%s:%d" % (args.bind, collector.port)
    info = {"pid": os.getpid(), "port": collector.port, "url": base,
            "upload_url": base + UPLOAD_PATH, "urlfront": "%s:%d" % (args.bind, collector.port),
            "ca": ca, "requests": collector.log_path, "uploads": collector.uploads}
    ready = os.path.join(collector.dir, "standin.json")
    with open(ready + ".tmp", "w") as f:
        json.dump(info, f, indent=1)
    os.rename(ready + ".tmp", ready)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("stand-in collector on %s (CA %s, log %s)" % (base, ca, collector.log_path), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
