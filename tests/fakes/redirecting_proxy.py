#!/usr/bin/python3
"""A hostile front of the fake BI server: it passes every request on to the
real (fake) server, except those whose body holds a marker, which it answers
with a redirect to another host.

  redirecting_proxy.py --upstream PORT --port-file FILE --log FILE

Markers (anywhere in the request body, the SQL of a query for instance):
  REDIRECT_<status>        Location http://127.0.0.1:<other>/stolen?status=<status>
  REDIRECT_<status>_NAME   Location http://other.localhost:<other>/stolen?status=<status>

Two listeners on 127.0.0.1: the front (the driver's SERVER and PORT) and the
"other host", which answers 200 to anything and appends one JSON line per
request (method, target, host, headers, body) to --log: a driver that
followed a redirect shows up there. --port-file receives {"front": N,
"other": M} once both listen.
"""
import argparse
import http.client
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UPSTREAM = 0
OTHER_PORT = 0
LOG_PATH = None
LOG_LOCK = threading.Lock()
MARKER = re.compile(rb"REDIRECT_(3\d\d)(_NAME)?")
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection"}


class Front(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _handle(self):
        body = self._body()
        marker = MARKER.search(body)
        if marker:
            status = int(marker.group(1))
            host = "other.localhost" if marker.group(2) else "127.0.0.1"
            location = "http://%s:%d/stolen?status=%d" % (host, OTHER_PORT, status)
            page = b"<html><body>Moved</body></html>"
            self._answer(status, [("Location", location), ("Content-Type", "text/html")], page)
            return
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=120)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        upstream.request(self.command, self.path, body=body, headers=headers)
        reply = upstream.getresponse()
        data = reply.read()
        passed = [(k, v) for k, v in reply.getheaders() if k.lower() not in HOP_BY_HOP and k.lower() != "content-length"]
        upstream.close()
        self._answer(reply.status, passed, data)

    do_POST = _handle
    do_GET = _handle


class Other(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        line = {"method": self.command, "target": self.path, "host": self.headers.get("Host", ""),
                "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("utf-8", "replace")}
        with LOG_LOCK:
            with open(LOG_PATH, "a", encoding="utf-8") as log:
                log.write(json.dumps(line) + "\n")
        page = b"<soap:Envelope/>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_POST = _handle
    do_GET = _handle


def main():
    global UPSTREAM, OTHER_PORT, LOG_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    UPSTREAM = args.upstream
    LOG_PATH = args.log
    open(LOG_PATH, "a").close()
    other = ThreadingHTTPServer(("127.0.0.1", 0), Other)
    OTHER_PORT = other.server_address[1]
    front = ThreadingHTTPServer(("127.0.0.1", 0), Front)
    for server in (other, front):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.port_file + ".tmp", "w") as f:
        json.dump({"front": front.server_address[1], "other": OTHER_PORT}, f)
    os.replace(args.port_file + ".tmp", args.port_file)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
