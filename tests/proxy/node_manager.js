// SPDX-License-Identifier: MIT
// A Manager written on Node's own http server, as a toolkit user writes one: it takes the
// envelope only when SOAP-ENV is bound to the SOAP 1.1 envelope namespace, and answers with a
// reply whose data names the Host and the request's length. Prints its port on the first line.
'use strict';
const http = require('http');

const ENVELOPE_NS = 'http://schemas.xmlsoap.org/soap/envelope/';
const escape = (text) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function envelope(body) {
  return `<?xml version="1.0" encoding="ISO-8859-1"?><soap:Envelope xmlns:soap="${ENVELOPE_NS}">` +
         `<soap:Body>${body}</soap:Body></soap:Envelope>`;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('latin1');
    res.setHeader('Content-Type', 'text/xml; charset=ISO-8859-1');
    if (!body.includes(`xmlns:SOAP-ENV="${ENVELOPE_NS}"`)) {
      res.statusCode = 500;
      res.end(envelope('<soap:Fault><faultcode>soap:Client</faultcode>' +
                       '<faultstring>No Envelope element was found</faultstring></soap:Fault>'));
      return;
    }
    const reply = '<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixreply>' +
                  '<user sid=""/><client host="tester"/><server host="node"/>' +
                  '<service name="tests"/><replydata format="xml" origin="" entrypoint="" ' +
                  `status="ok"><got host="${escape(req.headers.host || '')}" ` +
                  `encoding="${escape(req.headers['accept-encoding'] || '')}" ` +
                  `length="${body.length}"/></replydata></quorixreply></vorel>`;
    res.end(envelope(escape(reply)));
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.on('SIGTERM', () => process.exit(0));
