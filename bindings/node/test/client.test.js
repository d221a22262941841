// SPDX-License-Identifier: MIT
'use strict';
// The binding against the demo Manager. The library starts once per process, so this file
// shares one Client across its tests; what concerns the life of the library runs in child
// processes (lifecycle.test.js).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const quorix = require('..');
const { startManager, unreachable, request } = require('./support');

let manager;
let client;

before(async () => {
  manager = await startManager();
  client = new quorix.Client({ timeout: 10 }).start();
});

after(async () => {
  client.close();
  assert.equal(await manager.stop(), 0);
});

function scratch(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-node-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

test('status', () => {
  const reply = client.status(manager.address);
  assert.equal(typeof reply, 'string');
  assert.match(reply, /<quorixreply>/);
});

const data = '<p>Caf\u00e9 cr\u00e8me</p>';
for (const [format, raw, expected] of [
  ['xml', false, `<replydata format="xml" origin="" entrypoint="" status="ok">${data}`],
  ['xml', true, `<?xml version="1.0" encoding="ISO-8859-1"?>${data}`],
  ['html', true, data],
  ['plain', false, '<htmldata>&lt;p&gt;Caf\u00e9 cr\u00e8me&lt;/p&gt;</htmldata>'],
]) {
  test(`a request from memory in ${format}, raw ${raw}: the text and the Buffer`, () => {
    const doc = request(manager.address, data, format);
    assert.ok(client.request(doc, { raw }).includes(expected));
    assert.ok(client.request(Buffer.from(doc, 'latin1'), { raw }).includes(expected));
  });
}

test('a text that ISO-8859-1 cannot hold is refused before it is sent', () => {
  assert.throws(() => client.request(request(manager.address, 'snow \u2603')), {
    name: 'RangeError',
    message: /U\+2603 at \d+ cannot be sent: texts are ISO-8859-1/,
  });
});

test('requests from a file', (t) => {
  const file = path.join(scratch(t), 'req.xml');
  fs.writeFileSync(file, Buffer.from(request(manager.address, '<n>\u00e9</n>', 'plain'), 'latin1'));
  assert.equal(client.requestFile(file, { raw: true }), '<n>\u00e9</n>');
  assert.match(client.requestFile(file), /<replydata format="plain"/);
});

test('failures throw with code, name, text and fault', async () => {
  const refused = await unreachable();
  const cases = [
    [() => client.status(refused), quorix.QUORIXCONNREFUSED, 'QUORIXCONNREFUSED',
      'Quorix manager unavailable', 'Manager unavailable.'],
    [() => client.request(request(manager.address, '<a><b></a>')), quorix.QUORIXTRY_AGAIN,
      'QUORIXTRY_AGAIN', 'Server error', 'Cannot read request: the document is not well-formed.'],
    [() => client.requestFile('/nonexistent/req.xml'), quorix.QUORIXTRY_AGAIN, 'QUORIXTRY_AGAIN',
      'Server error', 'Cannot open request file.'],
  ];
  for (const [call, code, name, text, faultText] of cases) {
    assert.throws(call, (e) => {
      assert.ok(e instanceof quorix.QuorixError);
      assert.deepEqual([e.code, e.name, e.text, e.faultText], [code, name, text, faultText]);
      assert.match(e.fault, /<quorixfault>/);
      assert.equal(e.message, `${name} (${code}) ${text}: ${faultText}`);
      return true;
    });
  }
});

test('result texts come from the library', (t) => {
  const lib = quorix.loadLibrary();
  if (!lib.resultText) {
    t.skip(`the library loaded (${lib.path}) is older than quorixResultText`);
    return;
  }
  for (const code of [0, quorix.QUORIXEFAULT, quorix.QUORIXTIMEDOUT, quorix.QUORIXTRY_AGAIN]) {
    assert.equal(quorix.resultText(code), lib.resultText(code));
  }
  assert.equal(quorix.resultText(quorix.QUORIXCONNREFUSED), 'Quorix manager unavailable');
  assert.equal(quorix.resultText(12345), '');
});

test('in raw mode a fault is the error page: the reply, or the fault of the error', async () => {
  const page = client.request(request(manager.address, '<a><b></a>', 'html'), { raw: true });
  assert.match(page, /^<!DOCTYPE HTML PUBLIC .*<TITLE>Vantorell Quorix<\/TITLE>/s);
  assert.match(page, /<P>Cannot read request: the document is not well-formed\.<\/P>/);

  const down = request(await unreachable(), '<p>x</p>', 'html');
  assert.throws(() => client.request(down, { raw: true }), (e) => {
    assert.equal(e.code, quorix.QUORIXCONNREFUSED);
    assert.match(e.fault,
      /<H1>Error 1003<\/H1>\n<H2>Quorix Error<\/H2>\n<P>Manager unavailable\.<\/P>/);
    return true;
  });
});

test('timeout', async () => {
  const silent = net.createServer({ pauseOnConnect: true });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  try {
    const host = `127.0.0.1:${silent.address().port}`;
    assert.throws(() => client.status(host, { timeout: 1 }),
      { code: quorix.QUORIXTIMEDOUT, text: 'Request timed out' });
  } finally {
    silent.close();
  }
});

test('a second start is refused clearly, and the first Client still works', () => {
  assert.throws(() => new quorix.Client().start(),
    { code: quorix.QUORIXEFAULT, message: /only once per process/ });
  assert.match(client.status(manager.address), /<quorixreply>/);
});

test('log and dump', (t) => {
  const folder = scratch(t);
  const log = path.join(folder, 'q.log');
  client.setLogFile(log, 6);
  client.setDumpDir(folder);
  try {
    client.status(manager.address);
  } finally {
    client.setDumpDir(folder, false);
    client.setLogLevel(0);
  }
  const names = fs.readdirSync(folder);
  assert.ok(names.some((n) => n.startsWith('req_client_')), names.join(' '));
  assert.ok(names.some((n) => n.startsWith('rep_client_')), names.join(' '));
  assert.ok(fs.statSync(log).size > 0);
});

test("the package's version is the project's", () => {
  const cmake = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'CMakeLists.txt'), 'utf8');
  const project = /^project\(\s*quorix\s+VERSION\s+([0-9.]+)/m.exec(cmake)[1];
  assert.equal(require('../package.json').version, project);
});
