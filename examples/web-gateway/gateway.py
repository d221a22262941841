#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A web gateway to a Quorix Manager: a small WSGI application (standard library only) that
turns a browser's request into a Manager request in raw HTML mode, through the Python binding,
and serves the page that comes back. When the Manager fails (it is down, it does not answer in
time) the page is the library's error page, served with status 502 or 504.

    gateway.py [--listen HOST:PORT] [--manager HOST:PORT] [--timeout SECONDS]

    /                    a form that asks for a service, an entry point and a text
    /request?service=S&entrypoint=E&NAME=VALUE...
                         a request to entry point E of service S whose request data holds a
                         <param name="NAME">VALUE</param> for every other field
    /status              the Manager's status page

The first line of standard output is the port listened on (useful with port 0).
"""
import argparse
import signal
import sys
import urllib.parse
from wsgiref.simple_server import WSGIRequestHandler, make_server

import quorix

ENCODING = quorix.ENCODING
HTML = "text/html; charset=iso-8859-1"

FORM = """<!DOCTYPE html>
<html lang="en">
<head><meta charset="iso-8859-1"><title>Quorix web gateway</title></head>
<body>
<h1>Quorix web gateway</h1>
<p>Manager: %(manager)s. <a href="status">Its status</a>.</p>
<form action="request" method="get" accept-charset="ISO-8859-1">
<p><label>Service <input name="service" value="web"></label>
<label>Entry point <input name="entrypoint" value="echo"></label></p>
<p><label>Text <input name="q" size="40"></label> <button type="submit">Send</button></p>
</form>
</body>
</html>
"""


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def request_document(manager, service, entrypoint, params):
    """The request document for entry point entrypoint of service, asking for HTML."""
    data = "".join('<param name="%s">%s</param>' % (escape(name), escape(value))
                   for name, value in params)
    return ('<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixrequest>'
            '<user sid=""/><client origin="web-gateway" host=""/><server host="%s"/>'
            '<service name="%s" entrypoint="%s"/><requestdata format="html">%s</requestdata>'
            '</quorixrequest></vorel>'
            % (escape(manager), escape(service), escape(entrypoint), data))


def make_app(client, manager, timeout=None):
    """The WSGI application: client is a started quorix.Client, manager "host:port"."""

    def app(environ, start_response):
        path = environ.get("PATH_INFO", "/")
        # Pages are ISO-8859-1, so the browser sends its fields in that encoding too.
        fields = urllib.parse.parse_qsl(environ.get("QUERY_STRING", ""), encoding=ENCODING)
        if path == "/":
            return reply(start_response, "200 OK", FORM % {"manager": escape(manager)})
        if path == "/status":
            document = request_document(manager, "web", "status", [])
        elif path == "/request":
            named = dict(fields)
            params = [(k, v) for k, v in fields if k not in ("service", "entrypoint")]
            document = request_document(manager, named.get("service", "web"),
                                        named.get("entrypoint", "echo"), params)
        else:
            return reply(start_response, "404 Not Found", "no such page\n", "text/plain")
        try:
            page = client.request(document, raw=True, timeout=timeout)
            return reply(start_response, "200 OK", page)
        except quorix.QuorixError as e:
            status = "504 Gateway Timeout" if e.code == quorix.QUORIXTIMEDOUT else "502 Bad Gateway"
            if e.fault is None:
                return reply(start_response, status, str(e) + "\n", "text/plain")
            return reply(start_response, status, e.fault)

    return app


def reply(start_response, status, text, content_type=HTML):
    body = text.encode(ENCODING, "xmlcharrefreplace")
    start_response(status, [("Content-Type", content_type), ("Content-Length", str(len(body)))])
    return [body]


class QuietHandler(WSGIRequestHandler):
    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), format % args))


def main(argv=None):
    parser = argparse.ArgumentParser(description="A web gateway to a Quorix Manager.")
    parser.add_argument("--listen", default="127.0.0.1:8080", help="HOST:PORT to serve on")
    parser.add_argument("--manager", default="localhost:3380", help="the Manager's HOST:PORT")
    parser.add_argument("--timeout", type=int, default=10, help="seconds for each request")
    args = parser.parse_args(argv)
    host, _, port = args.listen.rpartition(":")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with quorix.Client(timeout=args.timeout) as client:
        server = make_server(host, int(port), make_app(client, args.manager),
                             handler_class=QuietHandler)
        print(server.server_port, flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()


if __name__ == "__main__":
    main()
