#!/usr/bin/python3
"""A BI server that answers one kind of request with a crafted HTTP answer.

Usage: crafting_bi_server.py PORT_FILE MODE OPERATION

Answers every request as hostile_bi_server.py does in its "normal" mode,
except the requests whose SOAP action is OPERATION ("logon",
"getSubjectAreas", "executeSQLQuery", ...), which get the answer MODE names:

  chunk-negative  a chunked answer whose chunk size is -1
  chunk-huge      a chunked answer whose chunk size is FFFFFFFFFFFFFFFF
  drip            a Content-Length of 100,000, then a byte a second
  silence         a Content-Length of 5,000, a few bytes, then nothing
  hang            the request is read and never answered
  html            a whole 200 answer that is an HTML page (a sign-on page)
  gzip            a whole 200 answer whose body is gzip-compressed SOAP, which
                  the client did not ask for

Each request is logged to PORT_FILE + ".log" as "operation outputFormat".
A crafted answer holds its connection until the client closes it (at most a
minute), and logs "client-left" then.
"""

import gzip
import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_bi_server as hostile  # noqa: E402

HOLD_SECONDS = 60


class Crafting(hostile.Handler):
    operation = ""
    crafted = ""

    def client_gone(self, wait):
        """Whether the client closed its end, waiting up to `wait` seconds."""
        readable, _, _ = select.select([self.connection], [], [], wait)
        if not readable:
            return False
        try:
            return self.connection.recv(4096) == b""
        except OSError:
            return True

    def hold(self):
        end = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < end:
            if self.client_gone(0.2):
                self.client_left()
                return

    def send_raw(self, data):
        try:
            self.connection.sendall(data)
            return True
        except OSError:
            self.client_left()
            return False

    def do_POST(self):
        operation = self.headers.get("SOAPAction", "").lstrip("#")
        if operation != self.operation:
            return super().do_POST()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        with open(self.log_path, "a") as log:
            log.write("%s \n" % operation)
        self.close_connection = True
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
        mode = self.crafted
        if mode in ("chunk-negative", "chunk-huge"):
            size = b"-1" if mode == "chunk-negative" else b"FFFFFFFFFFFFFFFF"
            if self.send_raw(head + b"Transfer-Encoding: chunked\r\n\r\n" + size + b"\r\n<soap:Envelope>\r\n"):
                self.hold()
        elif mode == "drip":
            if not self.send_raw(head + b"Content-Length: 100000\r\n\r\n"):
                return
            for _ in range(HOLD_SECONDS):
                if not self.send_raw(b"<") or self.client_gone(1.0):
                    self.client_left()
                    return
        elif mode in ("html", "gzip"):
            if mode == "html":
                body = b"<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in</body></html>"
                head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            else:
                body = gzip.compress(b"<soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'/>")
                head += b"Content-Encoding: gzip\r\n"
            self.send_raw(head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        elif mode == "silence":
            if self.send_raw(head + b"Content-Length: 5000\r\n\r\n<soap:Envelope>"):
                self.hold()
        else:  # hang
            self.hold()


def main():
    port_file, mode, operation = sys.argv[1], sys.argv[2], sys.argv[3]
    Crafting.crafted = mode
    Crafting.operation = operation
    Crafting.log_path = port_file + ".log"
    server = hostile.Server(("127.0.0.1", 0), Crafting)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
