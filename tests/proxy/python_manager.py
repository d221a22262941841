# SPDX-License-Identifier: MIT
"""A Manager written the way a user would write one with Python's http.server: the standard
library's HTTP framing (CR LF header lines, its own Server and Date headers), answering as
HTTP/1.0, or as HTTP/1.1 with Content-Length or with a chunked body. It echoes request data,
answers status requests and faults requests without request data, as the demo Manager does."""
import html
import http.server
import re
import threading

DECLARATION = '<?xml version="1.0" encoding="ISO-8859-1"?>'
ENVELOPE = ('<SOAP-ENV:Envelope SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"'
            ' xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/"'
            ' xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/encoding/"'
            ' xmlns:xsd="http://www.w3.org/1999/XMLSchema/"'
            ' xmlns:xsi="http://www.w3.org/1999/XMLSchema/instance/">')


def escape(text):
    return html.escape(text, quote=True).replace("&#x27;", "&apos;")


def names(kind, document, server):
    sid = re.search(r'<user sid="([^"]*)"', document)
    client = re.search(r'<client [^>]*host="([^"]*)"', document)
    service = re.search(r'<service name="([^"]*)"', document)
    return ('%s<vorel version="1.0"><%s><user sid="%s"/><client host="%s"/><server host="%s"/>'
            '<service name="%s"/>' % (DECLARATION, kind, sid.group(1) if sid else "",
                                      client.group(1) if client else "", server,
                                      service.group(1) if service else "quorix-manager"))


def answer(document, server):
    """The document answering a request document, for a Manager listening on server."""
    data = re.search(r'<requestdata format="([^"]*)">(.*)</requestdata>', document, re.S)
    if not data:
        return (names("quorixfault", document, server) + "<faultstring>Cannot read request: "
                "no requestdata element.</faultstring><faultcode>400</faultcode></quorixfault>"
                "</vorel>")
    fmt, content = data.group(1), data.group(2)
    if 'entrypoint="status"' in document:
        fmt, content = "xml", ("<status><manager name=\"python-http-server\"/><listen>%s"
                               "</listen><state>running</state></status>" % server)
    elif fmt != "xml":
        content = "<htmldata>%s</htmldata>" % escape(html.unescape(content))
    return (names("quorixreply", document, server) + '<replydata format="%s" origin="" '
            'entrypoint="" status="ok">%s</replydata></quorixreply></vorel>' % (fmt, content))


class Handler(http.server.BaseHTTPRequestHandler):
    mode = "1.1"  # "1.0", "1.1" (Content-Length) or "chunked"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode("latin-1")
        inside = re.search(r"<SOAP-ENV:Body>(.*)</SOAP-ENV:Body>", body, re.S)
        server = "%s:%d" % self.server.server_address[:2]
        document = answer(html.unescape(inside.group(1)) if inside else "", server)
        payload = (DECLARATION + ENVELOPE + "<SOAP-ENV:Body>" + escape(document) +
                   "</SOAP-ENV:Body></SOAP-ENV:Envelope>").encode("latin-1")
        self.send_response(200)
        self.send_header("Content-Type", 'text/xml; charset="iso-8859-1"')
        if self.mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(payload), 65536):
                piece = payload[at:at + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        self.server.requests += 1


class PythonManager:
    """A ThreadingHTTPServer on 127.0.0.1 with a free port, in a thread of the test process."""

    def __init__(self, mode):
        handler = type("Handler_" + mode.replace(".", "_"), (Handler,), {
            "mode": mode, "protocol_version": "HTTP/1.0" if mode == "1.0" else "HTTP/1.1"})
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.requests = 0
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
