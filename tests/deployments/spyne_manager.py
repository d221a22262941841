# SPDX-License-Identifier: MIT
"""A Manager written with spyne's SOAP 1.1 protocol, served by wsgiref or by Twisted:
  python3 spyne_manager.py wsgiref|twisted PORT
spyne reads the envelope; as the request's body holds the request document as text and not as an
element naming an operation, the protocol hands that text to the one operation, and writes the
reply document as the body's text. Faults are spyne's own SOAP Faults."""
import sys

from lxml import etree
from spyne import Application, Fault, ServiceBase, Unicode, rpc
from spyne.protocol.soap import Soap11
from spyne.protocol.soap.soap11 import _from_soap

from answers import respond

TNS = "urn:quorix-manager"
LIMIT = 64 * 1024 * 1024
server = None


class TextBody(Soap11):
    def create_in_document(self, ctx, charset=None):
        # spyne 2.14 compares the request's method with "POST", and Twisted gives it as bytes.
        request = getattr(ctx.transport, "req", None)
        if isinstance(getattr(request, "method", None), bytes):
            request.method = request.method.decode("ascii")
        # A large body that Twisted kept in a file comes as a memory map, which spyne cannot join.
        ctx.in_string = [piece if isinstance(piece, (bytes, str)) else piece[:]
                         for piece in ctx.in_string]
        super().create_in_document(ctx, charset)

    def decompose_incoming_envelope(self, ctx, message=None):
        envelope, xmlids = ctx.in_document
        # spyne's own check: an envelope in another namespace is its fault "No Envelope".
        ctx.in_header_doc, _ = _from_soap(envelope, xmlids, ns=self.ns_soap_env)
        ctx.in_document = envelope
        ctx.in_body_doc = None
        body = envelope.find("{%s}Body" % self.ns_soap_env)
        ctx.udc = "".join(body.itertext()) if body is not None else ""
        ctx.method_request_string = "{%s}request" % TNS

    def deserialize(self, ctx, message):
        self.event_manager.fire_event("before_deserialize", ctx)
        ctx.in_object = [ctx.udc]
        self.event_manager.fire_event("after_deserialize", ctx)

    def serialize(self, ctx, message):
        if ctx.out_error is not None:
            return super().serialize(ctx, message)
        self.event_manager.fire_event("before_serialize", ctx)
        ctx.out_document = etree.Element("{%s}Envelope" % self.ns_soap_env,
                                         nsmap={"soap11env": self.ns_soap_env})
        etree.SubElement(ctx.out_document, "{%s}Body" % self.ns_soap_env).text = \
            ctx.out_object[0]
        self.event_manager.fire_event("after_serialize", ctx)


class Manager(ServiceBase):
    @rpc(Unicode, _returns=Unicode)
    def request(ctx, document):
        reply, fault = respond(document or "", server)
        if fault:
            raise Fault("Client", fault)
        return reply


def main():
    global server
    kind, port = sys.argv[1], int(sys.argv[2])
    server = "127.0.0.1:%d" % port
    app = Application([Manager], TNS, in_protocol=TextBody(), out_protocol=TextBody())
    if kind == "wsgiref":
        from wsgiref.simple_server import WSGIRequestHandler, make_server
        from spyne.server.wsgi import WsgiApplication

        class Quiet(WSGIRequestHandler):
            def log_message(self, *args):
                pass
        make_server("127.0.0.1", port, WsgiApplication(app, max_content_length=LIMIT),
                    handler_class=Quiet).serve_forever()
    else:
        from twisted.internet import reactor
        from twisted.web.server import Site
        from spyne.server.twisted import TwistedWebResource
        from twisted.web.resource import Resource
        root = Resource()
        path = root
        for name in (b"quorix", b"manager"):
            child = Resource()
            path.putChild(name, child)
            path = child
        path.putChild(b"soap", TwistedWebResource(app, max_content_length=LIMIT))
        reactor.listenTCP(port, Site(root), interface="127.0.0.1")
        reactor.run()


if __name__ == "__main__":
    main()
