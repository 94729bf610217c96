#!/usr/bin/python3
"""A BI server that answers badly on purpose, for the driver's tests.

Usage: hostile_bi_server.py PORT_FILE MODE [MEGABYTES]

Listens on 127.0.0.1 (a free port, written to PORT_FILE) and answers the
SOAP requests of a logon, a session environment and a query. The MODE says
which answer is hostile:

  deep-logon    the logon's answer nests 100,000 elements in the SOAP body
  deep-soap     the query's answers nest 100,000 elements in the SOAP body
  deep-rowset   the query's rowset text nests 100,000 elements
  deep-cell     a cell of the query's first row nests 100,000 elements
  endless-rows  the page of rows is sent in chunks and never ends
  endless-head  the answer is sent in chunks, never reaching a rowset
  large         the page of rows is MEGABYTES long (with a Content-Length)
  large-chunked the same, sent in chunks without a length
  large-whole   the same with a comment in the rowset: a shape read whole
  big-fault     the query is answered with a fault whose message is 1 MB
  wide-row      a row has a cell for a column the schema does not have
  logon-fault   the logon is answered with a fault of MEGABYTES that echoes
                the password it was sent, twice
  query-fault   the query is answered with a fault of MEGABYTES that echoes
                the session id it was sent, twice
  long-session  nothing hostile, but the session id is 150 characters long
  wide-schema   the query's schema has MEGABYTES columns (a count, not MB)
  cell-surrogate, cell-nul  a cell of the second row holds &#xD800; or &#0;
  cell-twice    the second row has two cells for one column
  date-year-0   a date column whose second row holds 0000-05-17
  rows-then-close  a page of one row with a 1 MB cell and 2,000 small rows,
                sent in 4 KB pieces with the whole page's Content-Length; the
                connection is closed right after the last row
  drip-then-close  12 rows sent a byte at a time, the connection closed
                right after the 12th
  row-then-pause   a page whose first row holds 12 KB, sent in 4 KB pieces;
                then a pause of MEGABYTES seconds before the rest
  normal        nothing hostile: two rows

Each request is logged to PORT_FILE + ".log" as "operation outputFormat", and
a line "client-left" when the client closed the connection during an answer.
"""

import http.server
import os
import re
import select
import socket
import socketserver
import sys
import time

NS = "urn://oracle.bi.webservices/v6"
HEAD = ('<?xml version="1.0" encoding="UTF-8" ?>\n'
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>')
TAIL = "</soap:Body></soap:Envelope>"
DEPTH = 100000

SCHEMA = ('<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:saw-sql="urn:saw-sql">'
          '<xsd:complexType name="Row"><xsd:sequence>'
          '<xsd:element name="Column0" type="xsd:int" minOccurs="0" maxOccurs="1" saw-sql:type="integer" '
          'saw-sql:displayFormula="&quot;T&quot;.&quot;Id&quot;" saw-sql:tableHeading="T"/>'
          '<xsd:element name="Column1" type="xsd:string" minOccurs="0" maxOccurs="1" saw-sql:type="varchar" '
          'saw-sql:displayFormula="&quot;T&quot;.&quot;Name&quot;" saw-sql:tableHeading="T"/>'
          '</xsd:sequence></xsd:complexType></xsd:schema>')
COLUMN = ("<sawsoap:columns><sawsoap:name>%s</sawsoap:name><sawsoap:nullable>true</sawsoap:nullable>"
          "<sawsoap:dataType>%s</sawsoap:dataType></sawsoap:columns>")
ROWSET_OPEN = '<rowset xmlns="urn:schemas-microsoft-com:xml-analysis:rowset">'


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def deep(depth, name="a"):
    return ("<%s>" % name) * depth + ("</%s>" % name) * depth


SCHEMA_COLUMNS = SCHEMA[SCHEMA.index("<xsd:element"):SCHEMA.index("</xsd:sequence>")]
LONG_SESSION = "L" + "0123456789abcdefghijklmnopqrstuvwxyz" * 4 + "end-of-id"  # 154 characters
BAD_SECOND_ROWS = {
    "cell-surrogate": "<Row><Column0>2</Column0><Column1>b&#xD800;c</Column1></Row>",
    "cell-nul": "<Row><Column0>2</Column0><Column1>b&#0;c</Column1></Row>",
    "cell-twice": "<Row><Column0>2</Column0><Column1>first</Column1><Column1>second</Column1></Row>",
    "date-year-0": "<Row><Column0>0000-05-17</Column0><Column1>b</Column1></Row>",
}


def big_fault(message, code, megabytes):
    # A fault whose texts echo what the request carried, and are padded to
    # the size asked for (the echo stands at the start and at the end).
    padding = "x" * max(0, megabytes * (1 << 20) // 3)
    text = message + " " + padding + " " + message
    return (HEAD + "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>" + text +
            "</faultstring><detail><sawsoape:Error xmlns:sawsoape=\"com.siebel.analytics.web/soap/error/v1\">"
            "<sawsoape:Code>" + code + "</sawsoape:Code><sawsoape:Message>" + text + "</sawsoape:Message>"
            "<sawsoape:Error><sawsoape:Code>X</sawsoape:Code><sawsoape:Message>" + text +
            "</sawsoape:Message></sawsoape:Error></sawsoape:Error></detail></soap:Fault>" + TAIL)


def row(i):
    return "<Row><Column0>%d</Column0><Column1>name %d padded to a longer text</Column1></Row>" % (i, i)


def result(name, inner):
    return HEAD + '<sawsoap:%s xmlns:sawsoap="%s">%s</sawsoap:%s>' % (name, NS, inner, name) + TAIL


def page(name, rowset_text, query_id=True):
    extra = "<sawsoap:queryID>q1</sawsoap:queryID>" if query_id else ""
    return result(name, "<sawsoap:return><sawsoap:rowset>%s</sawsoap:rowset>%s"
                  "<sawsoap:finished>true</sawsoap:finished></sawsoap:return>" % (escape(rowset_text), extra))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "normal"
    megabytes = 1
    log_path = None

    def log_message(self, *args):
        pass

    def send_whole(self, body, status=200):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.client_left()

    def send_chunks(self, pieces):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in pieces:
                data = piece.encode("utf-8")
                self.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.client_left()

    def send_cut(self, body, cut, piece, pause=0.0):
        # The answer's head with the whole body's length, then the body up to
        # `cut` in pieces of `piece` bytes; then, after `pause` seconds, the
        # rest (pause > 0), or the connection closed (pause 0).
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        try:
            for at in range(0, cut, piece):
                self.write(data[at:min(cut, at + piece)])
            if pause > 0:
                time.sleep(pause)
                self.write(data[cut:])
                return
        except (BrokenPipeError, ConnectionResetError):
            self.client_left()
            return
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def write(self, data):
        # A client that closed its end while its window was full is not always
        # answered with a reset: a write that cannot go on looks whether the
        # client's end is closed.
        sock = self.connection
        view = memoryview(data)
        while view:
            readable, writable, _ = select.select([sock], [sock], [], 0.1)
            if writable:
                view = view[sock.send(view):]
            elif readable and sock.recv(1, socket.MSG_PEEK) == b"":
                raise BrokenPipeError()

    def client_left(self):
        # The client closed the connection while the answer was being sent.
        self.close_connection = True
        with open(self.log_path, "a") as log:
            log.write("client-left\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        operation = self.headers.get("SOAPAction", "").lstrip("#")
        fmt = re.search(r"<v6:outputFormat>([^<]*)<", body)
        fmt = fmt.group(1) if fmt else ""
        with open(self.log_path, "a") as log:
            log.write("%s %s\n" % (operation, fmt))
        mode = self.mode
        if operation == "logon":
            if mode == "deep-logon":
                return self.send_whole(result("logonResult", deep(DEPTH)))
            if mode == "logon-fault":
                password = re.search(r"<v6:password>([^<]*)<", body).group(1)
                return self.send_whole(big_fault("Invalid password %s for user alice" % password,
                                                 "S3JT2YUU", self.megabytes), 500)
            return self.send_whole(result("logonResult", "<sawsoap:sessionID>%s</sawsoap:sessionID>" %
                                          (LONG_SESSION if mode == "long-session" else "s123456789")))
        if operation in ("logoff", "getSessionEnvironment"):
            return self.send_whole(result(operation + "Result", ""))
        if operation == "getSubjectAreas":
            return self.send_whole(result(operation + "Result", "<sawsoap:subjectArea><sawsoap:name>Sales"
                                          "</sawsoap:name><sawsoap:displayName>Sales</sawsoap:displayName>"
                                          "</sawsoap:subjectArea>"))
        if operation in ("describeSubjectArea", "describeTable"):
            table = ("<sawsoap:name>T</sawsoap:name><sawsoap:displayName>T</sawsoap:displayName>" +
                     COLUMN % ("Id", "integer") + COLUMN % ("Name", "varchar"))
            if operation == "describeTable":
                return self.send_whole(result(operation + "Result", "<sawsoap:table>%s</sawsoap:table>" % table))
            return self.send_whole(result(operation + "Result", "<sawsoap:subjectArea><sawsoap:name>Sales"
                                          "</sawsoap:name><sawsoap:tables>%s</sawsoap:tables>"
                                          "</sawsoap:subjectArea>" % table))
        if operation not in ("executeSQLQuery", "fetchNext"):
            return self.send_whole(result(operation + "Result", "<sawsoap:return></sawsoap:return>"))
        name = operation + "Result"
        schema_only = fmt == "SAWRowsetSchema"
        if mode == "deep-soap":
            return self.send_whole(result(name, deep(DEPTH)))
        if mode == "deep-rowset":
            return self.send_whole(page(name, ROWSET_OPEN + deep(DEPTH) + "</rowset>"))
        if mode == "big-fault":
            message = "Query failed: " + "x" * (1 << 20)
            return self.send_whole(HEAD + "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>" + message +
                                   "</faultstring><detail><sawsoape:Error xmlns:sawsoape=\"com.siebel.analytics."
                                   "web/soap/error/v1\"><sawsoape:Code>OY6IVZ6M</sawsoape:Code><sawsoape:Message>"
                                   + message + "</sawsoape:Message><sawsoape:Error><sawsoape:Code>X</sawsoape:Code>"
                                   "<sawsoape:Message>" + message + "</sawsoape:Message></sawsoape:Error>"
                                   "</sawsoape:Error></detail></soap:Fault>" + TAIL, 500)
        if mode == "query-fault":
            session = re.search(r"<v6:sessionID>([^<]*)<", body).group(1)
            return self.send_whole(big_fault("Query of session %s failed" % session, "OY6IVZ6M", self.megabytes), 500)
        if mode == "wide-schema":
            columns = self.megabytes
            schema = SCHEMA.replace(SCHEMA_COLUMNS, "".join(
                '<xsd:element name="Column%d" type="xsd:int" minOccurs="0" maxOccurs="1" saw-sql:type="integer" '
                'saw-sql:displayFormula="&quot;T&quot;.&quot;C%d&quot;" saw-sql:tableHeading="T"/>' % (i, i)
                for i in range(columns)))
            rows = "" if schema_only else "<Row><Column0>1</Column0></Row>"
            return self.send_whole(page(name, ROWSET_OPEN + schema + rows + "</rowset>"))
        if mode in BAD_SECOND_ROWS:
            schema = SCHEMA.replace('"xsd:int"', '"xsd:date"').replace('"integer"', '"date"') \
                if mode == "date-year-0" else SCHEMA
            first = ("<Row><Column0>2024-01-31</Column0><Column1>a</Column1></Row>" if mode == "date-year-0"
                     else row(1))
            rows = "" if schema_only else first + BAD_SECOND_ROWS[mode]
            return self.send_whole(page(name, ROWSET_OPEN + schema + rows + "</rowset>"))
        if schema_only:
            return self.send_whole(page(name, ROWSET_OPEN + SCHEMA + "</rowset>"))
        if mode in ("rows-then-close", "drip-then-close", "row-then-pause"):
            if mode == "rows-then-close":
                rows = [row(0).replace("name 0 padded to a longer text", "x" * (1 << 20))]
                rows += [row(i) for i in range(1, 2001)]
            elif mode == "drip-then-close":
                rows = [row(i) for i in range(12)]
            else:
                rows = [row(0).replace("name 0 padded to a longer text", "y" * 12288)]
                rows += [row(i) for i in range(1, 20)]
            body = page(name, ROWSET_OPEN + SCHEMA + "".join(rows) + "</rowset>")
            last = escape(rows[-1] if mode != "row-then-pause" else rows[0])
            cut = body.index(last) + len(last)
            if mode == "row-then-pause":
                return self.send_cut(body, cut, 4096, float(self.megabytes))
            return self.send_cut(body, cut, 4096 if mode == "rows-then-close" else 1)
        if mode == "deep-cell":
            rows = "<Row><Column0>1</Column0><Column1>" + deep(DEPTH) + "</Column1></Row>"
            return self.send_whole(page(name, ROWSET_OPEN + SCHEMA + rows + "</rowset>"))
        if mode == "wide-row":
            rows = row(1) + "<Row><Column0>2</Column0><Column1>b</Column1><Column2>lost</Column2></Row>"
            return self.send_whole(page(name, ROWSET_OPEN + SCHEMA + rows + "</rowset>"))
        if mode == "endless-rows":
            def endless():
                yield (HEAD + '<sawsoap:%s xmlns:sawsoap="%s"><sawsoap:return><sawsoap:rowset>' % (name, NS) +
                       escape(ROWSET_OPEN + SCHEMA))
                i = 0
                while True:
                    yield escape("".join(row(i + k) for k in range(500)))
                    i += 500
            return self.send_chunks(endless())
        if mode == "endless-head":
            def endless():
                yield HEAD + '<sawsoap:%s xmlns:sawsoap="%s"><sawsoap:return><sawsoap:note>' % (name, NS)
                while True:
                    yield "padding " * 8192
            return self.send_chunks(endless())
        if mode in ("large", "large-chunked", "large-whole"):
            count = self.megabytes * (1 << 20) // len(escape(row(0)))
            if mode == "large-chunked":
                def pieces():
                    yield (HEAD + '<sawsoap:%s xmlns:sawsoap="%s"><sawsoap:return><sawsoap:rowset>' % (name, NS) +
                           escape(ROWSET_OPEN + SCHEMA))
                    for start in range(0, count, 1000):
                        yield escape("".join(row(i) for i in range(start, min(count, start + 1000))))
                    yield (escape("</rowset>") + "</sawsoap:rowset><sawsoap:queryID>q1</sawsoap:queryID>"
                           "<sawsoap:finished>true</sawsoap:finished></sawsoap:return></sawsoap:%s>" % name + TAIL)
                return self.send_chunks(pieces())
            # A comment before the schema: a shape read whole, not as it arrives.
            note = "<!-- whole -->" if mode == "large-whole" else ""
            return self.send_whole(page(name, ROWSET_OPEN + note + SCHEMA + "".join(row(i) for i in range(count)) +
                                        "</rowset>"))
        return self.send_whole(page(name, ROWSET_OPEN + SCHEMA + row(1) + row(2) + "</rowset>"))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    port_file, mode = sys.argv[1], sys.argv[2]
    Handler.mode = mode
    Handler.megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    Handler.log_path = port_file + ".log"
    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
