#!/usr/bin/python3
"""Scripted web site for the HTTP client tests.

Serves the routes of a JSON scenario on 127.0.0.1 over plain HTTP and, with
--tls-dir, over HTTPS with a certificate made for this run by openssl (a CA
plus a server certificate for localhost, *.localhost and 127.0.0.1).

Scenario:
  {"routes": [{"host": "a.localhost",      optional, compared without port
               "method": "POST",           optional
               "when_cookie": "T=",        optional: only when the Cookie header holds it
               "when_form": {"pw": "a&b"}, optional: only when the form body (percent-decoded)
                                           has exactly these fields and values
               "when_query": "x=1",        optional: only when the query holds it
               "path": "/login",           path without the query
               "status": 302,
               "headers": [["Set-Cookie", "A=1; Path=/"], ["Location", "/next"]],
               "body": "text",
               "close": false,            true: drop the connection unanswered
               "reset": false,            true: reset the connection unanswered (RST)
               "cut": 10,                 the headers with the whole body's Content-Length, then
                                           only this many bytes of the body, then the close
               "endless": "fast",          the body (repeated to 64 KB pieces) sent in chunks without
                                           end; "drip": the body once every drip_ms (200) without end
               "pad_kb": 0,                the body padded with blanks by this many KB (with a length)
               "sequence": [{"status": 200, "headers": [], "body": "1st"}, ...]}]}
                                           answers of the route's 1st, 2nd, ... match (each
                                           entry replaces status, headers and body); the
                                           last one answers every later match
Header values and bodies may use the placeholders {scheme} {host} {port}
{http_port} {https_port} {path} {query} {cookie} {body}.
The HTTPS certificate names localhost, 127.0.0.1, *.localhost, the hosts of
the routes and a few fixed names (DEFAULT_TLS_NAMES).
The first matching route answers; unknown targets get 404.

Every request is appended to --log as one JSON line with method, target,
host, cookie, body (the form), scheme and all headers. When both listeners
are up, --port-file receives {"http": N, "https": M} (M is 0 without TLS).
"""
import argparse
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIO = {"routes": []}
LOG_PATH = None
LOG_LOCK = threading.Lock()
SEQUENCE_COUNTS = {}
PORTS = {"http": 0, "https": 0}


# TLS clients do not accept a wildcard directly under a one-label name such as
# "*.localhost", so the certificate also names these hosts (and every host a
# scenario route names) one by one.
DEFAULT_TLS_NAMES = ["a.localhost", "b.localhost", "c.localhost", "d.localhost", "idp.localhost",
                     "sp.localhost", "app.localhost", "bi.localhost", "mail.localhost", "login.localhost"]


def make_certificates(folder, names):
    """CA and server certificate for this run; returns (cert, key) paths."""
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(cert):
        return cert, key

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "2", "-subj", "/CN=Quorvane Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1"
                + "".join(",DNS:" + n for n in names) + "\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def fill(template, values):
    text = str(template)
    for name, value in values.items():
        text = text.replace("{" + name + "}", str(value))
    return text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        host_header = self.headers.get("Host", "")
        host = host_header.rsplit(":", 1)[0] if ":" in host_header else host_header
        path, _, query = self.path.partition("?")
        cookies = self.headers.get_all("Cookie") or []
        entry = {
            "method": self.command,
            "target": self.path,
            "host": host_header,
            "cookie": "; ".join(cookies),
            "body": body,
            "scheme": self.scheme,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        with LOG_LOCK:
            with open(LOG_PATH, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

        route = None
        for index, r in enumerate(SCENARIO.get("routes", [])):
            if r.get("path") != path:
                continue
            if "host" in r and r["host"].lower() != host.lower():
                continue
            if "method" in r and r["method"].upper() != self.command.upper():
                continue
            if "when_cookie" in r and r["when_cookie"] not in entry["cookie"]:
                continue
            if "when_query" in r and r["when_query"] not in query:
                continue
            if "when_form" in r:
                form = urllib.parse.parse_qs(body, keep_blank_values=True)
                if any(form.get(k) != [v] for k, v in r["when_form"].items()):
                    continue
            route = r
            if "sequence" in r and r["sequence"]:
                with LOG_LOCK:
                    n = SEQUENCE_COUNTS.get(index, 0)
                    SEQUENCE_COUNTS[index] = n + 1
                route = dict(r)
                route.update(r["sequence"][min(n, len(r["sequence"]) - 1)])
            break

        values = {"scheme": self.scheme, "host": host, "port": self.server.server_address[1],
                  "http_port": PORTS["http"], "https_port": PORTS["https"], "path": path,
                  "query": query, "cookie": entry["cookie"], "body": body}
        if route is None:
            status, headers, text = 404, [], "not found"
        else:
            if route.get("close"):
                self.close_connection = True
                return
            if route.get("reset"):
                self.close_connection = True
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            status = int(route.get("status", 200))
            headers = [(k, fill(v, values)) for k, v in route.get("headers", [])]
            text = fill(route.get("body", ""), values)
            if route.get("endless"):
                return self.send_endless(status, headers, text, route)
            text += " " * (1024 * int(route.get("pad_kb", 0)))
        data = text.encode("utf-8")
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-type" for k, _ in headers):
            self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if route is not None and "cut" in route:
            self.close_connection = True
            try:
                self.wfile.write(data[:int(route["cut"])])
                self.wfile.flush()
            except OSError:
                pass
            return
        if self.command != "HEAD":
            try:
                self.wfile.write(data)
            except OSError:  # the client gave up (an answer past its bound)
                self.close_connection = True

    def send_endless(self, status, headers, text, route):
        """A chunked body that never ends, fast or dripped, until the client leaves."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = (text or "x").encode("utf-8")
        drip = route.get("endless") == "drip"
        if not drip:
            piece = piece * max(1, 65536 // len(piece))
        self.close_connection = True
        try:
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                if drip:
                    time.sleep(int(route.get("drip_ms", 200)) / 1000.0)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class TlsHandler(Handler):
    scheme = "https"


def main():
    global SCENARIO, LOG_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tls-dir")
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        SCENARIO = json.load(f)
    LOG_PATH = args.log
    open(LOG_PATH, "a").close()

    servers = []
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    PORTS["http"] = plain.server_address[1]
    servers.append(plain)
    if args.tls_dir:
        names = set(DEFAULT_TLS_NAMES)
        names.update(r["host"].lower() for r in SCENARIO.get("routes", []) if r.get("host"))
        cert, key = make_certificates(args.tls_dir, sorted(names))
        secure = ThreadingHTTPServer(("127.0.0.1", 0), TlsHandler)
        secure.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        PORTS["https"] = secure.server_address[1]
        servers.append(secure)

    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(PORTS, f)
    os.replace(tmp, args.port_file)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for s in servers:
        s.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
