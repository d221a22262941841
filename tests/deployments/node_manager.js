// SPDX-License-Identifier: MIT
// A Manager written on Node's http module: node node_manager.js PORT [lenient] [halfopen]
// "lenient" starts the server with insecureHTTPParser, which takes request lines that end in a
// bare line feed; "halfopen" keeps a request whose client has half-closed, which Node otherwise
// aborts. It reads the body by local name and answers in a SOAP 1.1 envelope with prefix
// "soapenv", after a moment's work as a Manager has; a fault is a SOAP Fault with status 500.
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
const listen = `127.0.0.1:${port}`;
const SOAP = 'http://schemas.xmlsoap.org/soap/envelope/';
const DECLARATION = '<?xml version="1.0" encoding="ISO-8859-1"?>';

const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;').replace(/'/g, '&apos;');
const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&amp;/g, '&');
const attribute = (document, pattern) => (document.match(pattern) || [])[1];

function names(kind, document) {
  return `${DECLARATION}<vorel version="1.0"><${kind}>` +
    `<user sid="${attribute(document, /<user sid="([^"]*)"/) || ''}"/>` +
    `<client host="${attribute(document, /<client [^>]*host="([^"]*)"/) || ''}"/>` +
    `<server host="${listen}"/>` +
    `<service name="${attribute(document, /<service name="([^"]*)"/) || 'quorix-manager'}"/>`;
}

// The reply document to a request document, or null when it has no request data.
function reply(document) {
  const data = document.match(/<requestdata format="([^"]*)">([\s\S]*)<\/requestdata>/);
  if (!data) return null;
  let [, format, content] = data;
  if (document.includes('entrypoint="status"')) {
    format = 'xml';
    content = `<status><manager name="node-http"/><listen>${listen}</listen>` +
      '<state>running</state></status>';
  } else if (format !== 'xml') {
    content = `<htmldata>${escape(unescape(content))}</htmldata>`;
  }
  return names('quorixreply', document) +
    `<replydata format="${format}" origin="" entrypoint="" status="ok">${content}</replydata>` +
    '</quorixreply></vorel>';
}

const envelope = (body) => '<?xml version="1.0" encoding="UTF-8"?>' +
  `<soapenv:Envelope xmlns:soapenv="${SOAP}"><soapenv:Body>${body}</soapenv:Body>` +
  '</soapenv:Envelope>';

const flags = process.argv.slice(3);
const server = http.createServer({ insecureHTTPParser: flags.includes('lenient') }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => setTimeout(() => {
    const text = Buffer.concat(chunks).toString('latin1');
    const body = text.match(/<(?:[\w.-]+:)?Body>([\s\S]*)<\/(?:[\w.-]+:)?Body>/);
    const document = reply(body ? unescape(body[1]) : '');
    const answer = document === null
      ? envelope('<soapenv:Fault><faultcode>soapenv:Client</faultcode><faultstring>' +
        'Cannot read request: no requestdata element.</faultstring></soapenv:Fault>')
      : envelope(escape(document));
    res.writeHead(document === null ? 500 : 200, { 'Content-Type': 'text/xml; charset=utf-8' });
    res.end(answer, 'utf8');
  }, 50));
});
// Not in the http module's options: the property that its end-of-input handler reads.
server.httpAllowHalfOpen = flags.includes('halfopen');
server.listen(port, '127.0.0.1');
