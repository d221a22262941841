# SPDX-License-Identifier: MIT
"""A Manager written on aiohttp's web server: python3 aiohttp_manager.py PORT
It reads the envelope with ElementTree by local name, whatever its namespace, and answers after
a moment's work in a SOAP 1.1 envelope with prefix "soap"; a fault is a SOAP Fault with status
500."""
import asyncio
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from aiohttp import web

from answers import respond

SOAP = "http://schemas.xmlsoap.org/soap/envelope/"


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><soap:Envelope xmlns:soap="%s">'
            "<soap:Body>%s</soap:Body></soap:Envelope>" % (SOAP, body)).encode("utf-8")


async def manager(request):
    body = ""
    for element in ET.fromstring(await request.read()):
        if element.tag.rsplit("}", 1)[-1] == "Body":
            body = "".join(element.itertext())
    # A moment's work, as a Manager has.
    await asyncio.sleep(0.05)
    reply, fault = respond(body, request.app["server"])
    if fault:
        return web.Response(status=500, content_type="text/xml", charset="utf-8", body=envelope(
            "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>%s</faultstring>"
            "</soap:Fault>" % escape(fault)))
    return web.Response(content_type="text/xml", charset="utf-8", body=envelope(escape(reply)))


def main():
    port = int(sys.argv[1])
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app["server"] = "127.0.0.1:%d" % port
    app.router.add_post("/quorix/manager/soap/", manager)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None)


if __name__ == "__main__":
    main()
