// SPDX-License-Identifier: MIT
'use strict';
// Sessions: calls off the event loop, several in flight at once, against the demo Manager and
// one that answers after a delay. The library starts once in this file's process.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const quorix = require('..');
const { startManager, unreachable, request } = require('./support');

const DELAY = 200; // ms the slow Manager waits before each answer

let manager;
let slow;
let client;

before(async () => {
  [manager, slow] = await Promise.all([startManager(), startManager('--delay', String(DELAY))]);
  client = new quorix.Client({ timeout: 10 }).start();
});

after(async () => {
  client.close();
  assert.deepEqual(await Promise.all([manager.stop(), slow.stop()]), [0, 0]);
});

// n requests to the slow Manager, each with its own number, and their replies in raw mode.
const numbered = (n) =>
  Array.from({ length: n }, (_, i) => request(slow.address, `<n>${i}</n>`, 'plain'));
const replies = (n) => Array.from({ length: n }, (_, i) => `<n>${i}</n>`);

test('eight calls through Promise.all overlap, and a timer keeps firing meanwhile', async () => {
  const session = new quorix.Session({ timeout: 10 });
  try {
    assert.ok(session.parallel >= 8, 'libuv needs UV_THREADPOOL_SIZE=8 or more for this test');
    let ticks = 0;
    const timer = setInterval(() => ticks++, 10);
    const start = performance.now();
    const got = await Promise.all(numbered(8).map((d) => session.request(d, { raw: true })));
    const elapsed = performance.now() - start;
    clearInterval(timer);
    assert.deepEqual(got, replies(8));
    assert.ok(elapsed >= DELAY && elapsed < 2 * DELAY, `${elapsed} ms`);
    assert.ok(ticks >= 10, `${ticks} ticks in ${elapsed} ms`);
  } finally {
    session.close();
  }
});

test('calls beyond parallel wait their turn', async () => {
  const session = new quorix.Session({ timeout: 10, parallel: 2 });
  try {
    const start = performance.now();
    const got = await Promise.all(numbered(4).map((d) => session.request(d, { raw: true })));
    const elapsed = performance.now() - start;
    assert.deepEqual(got, replies(4));
    assert.ok(elapsed >= 2 * DELAY && elapsed < 3 * DELAY, `${elapsed} ms`);
  } finally {
    session.close();
  }
});

test('requests, status and failures', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-node-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const file = path.join(folder, 'req.xml');
  fs.writeFileSync(file, Buffer.from(request(manager.address, '<n>\u00e9</n>', 'plain'), 'latin1'));
  const doc = request(manager.address, '<p>Caf\u00e9</p>');
  const session = new quorix.Session({ timeout: 10, manager: manager.address });
  try {
    for (const [call, expected] of [
      [() => session.status(), manager.address], // the Session's Manager
      [() => session.request(doc), '<replydata format="xml"'],
      [() => session.request(Buffer.from(doc, 'latin1'), { raw: true }),
        '<?xml version="1.0" encoding="ISO-8859-1"?><p>Caf\u00e9</p>'],
      [() => session.requestFile(file, { raw: true }), '<n>\u00e9</n>'],
      [() => session.requestFile(file), '<htmldata>'],
      // A request that names no Manager goes to the Session's.
      [() => session.request(request('', '<m/>')), '<m/>'],
    ]) {
      assert.ok((await call()).includes(expected), expected);
    }

    const refused = await unreachable();
    for (const [call, code, faultText] of [
      [() => session.status(refused), quorix.QUORIXCONNREFUSED, 'Manager unavailable.'],
      [() => session.request(request(manager.address, '<a><b></a>')), quorix.QUORIXTRY_AGAIN,
        'Cannot read request: the document is not well-formed.'],
      [() => session.requestFile('/nonexistent/req.xml'), quorix.QUORIXTRY_AGAIN,
        'Cannot open request file.'],
    ]) {
      await assert.rejects(call(), (e) => {
        assert.ok(e instanceof quorix.QuorixError);
        assert.deepEqual([e.code, e.faultText], [code, faultText]);
        assert.match(e.fault, /<quorixfault>/);
        return true;
      });
    }
    // A text that ISO-8859-1 cannot hold is a rejection too, not a throw.
    const promise = session.request(request(manager.address, 'snow \u2603'));
    await assert.rejects(promise, { name: 'RangeError' });
  } finally {
    session.close();
  }
});

test('settings belong to the Session and reach every session of it', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-node-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const log = path.join(folder, 'q.log');
  const dumps = path.join(folder, 'dumps');
  fs.mkdirSync(dumps);
  const logged = new quorix.Session({ timeout: 10, logFile: log, logLevel: 6, dumpDir: dumps });
  const quiet = new quorix.Session({ timeout: 10 });
  try {
    await quiet.request(request(manager.address, '<quiet/>'));
    const docs = Array(4).fill(request(slow.address, '<logged/>'));
    await Promise.all(docs.map((d) => logged.request(d))); // four sessions of the library
    logged.setDumpDir(dumps, false);
    logged.setLogLevel(0);
    await Promise.all(docs.map((d) => logged.request(d))); // the same four, set anew
  } finally {
    logged.close();
    quiet.close();
  }
  const kinds = fs.readdirSync(dumps).map((n) => n.split('_')[0]).sort();
  assert.deepEqual(kinds, [...Array(4).fill('rep'), ...Array(4).fill('req')]);
  // The logged Session's first four calls alone; the quiet one logs nothing.
  const text = fs.readFileSync(log, 'latin1');
  assert.equal(text.split('Reading request from memory').length - 1, 4, text);
});

test('close: the call in flight ends, the waiting one and later ones are rejected', async () => {
  const session = new quorix.Session({ timeout: 10, parallel: 1 });
  const [first, second] = numbered(2).map((d) => session.request(d, { raw: true }));
  session.close();
  session.close();
  const closed = { code: quorix.QUORIXEFAULT, message: /the session has been closed/ };
  await assert.rejects(second, closed);
  await assert.rejects(session.status(manager.address), closed);
  assert.equal(await first, '<n>0</n>');
});
