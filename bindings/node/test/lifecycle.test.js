// SPDX-License-Identifier: MIT
'use strict';
// The life of the library in a process: each case runs in a child process of its own, because
// the library can be started only once per process.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const quorix = require('..');
const { startManager } = require('./support');

const PACKAGE = path.resolve(__dirname, '..');

function run(script, env = {}, ...args) {
  const r = spawnSync(process.execPath, ['-e', script, '--', ...args], {
    env: { ...process.env, ...env },
    cwd: path.resolve(PACKAGE, '..', '..'),
    encoding: 'latin1',
    timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

test('start, close, and no second start after the close', async () => {
  const manager = await startManager();
  let out;
  try {
    out = run(`
      const quorix = require(${JSON.stringify(PACKAGE)});
      const c = new quorix.Client().start();
      if (!c.status(process.argv[1]).includes('<quorixreply>')) process.exit(3);
      c.close();
      c.close();
      for (const call of [() => c.status(null), () => new quorix.Client().start()]) {
        try { call(); } catch (e) { console.log(e.name, e.code, /cleaned up/.test(e.message)); }
      }`, {}, manager.address);
  } finally {
    assert.equal(await manager.stop(), 0);
  }
  assert.equal(out, 'QUORIXNOTINITIALISED 10093 false\nQUORIXEFAULT 10014 true\n');
});

test('a Session needs the library started, and a kept one answers after the cleanup', () => {
  const out = run(`
    const quorix = require(${JSON.stringify(PACKAGE)});
    const tell = (step, call) => {
      try { call(); console.log(step, 'made'); } catch (e) { console.log(step, e.name); }
    };
    tell('before', () => new quorix.Session());
    const client = new quorix.Client().start();
    const kept = new quorix.Session();
    client.close();
    tell('after', () => new quorix.Session());
    kept.status(null).catch((e) => { console.log('kept', e.name); kept.close(); });`);
  assert.equal(out, 'before QUORIXNOTINITIALISED\nafter QUORIXNOTINITIALISED\n' +
    'kept QUORIXNOTINITIALISED\n');
});

test("the README's example of many calls at once", async () => {
  const readme = fs.readFileSync(path.resolve(PACKAGE, '..', '..', 'README.md'), 'utf8');
  const heading = '\n### Many calls at once from Node.js';
  const section = readme.slice(readme.indexOf(heading) + heading.length).split('\n##')[0];
  const examples = [...section.matchAll(/```js\n(.*?)```/gs)].map((m) => m[1]);
  assert.equal(examples.length, 1);
  const manager = await startManager();
  let out;
  try {
    out = run(examples[0].replaceAll('127.0.0.1:3380', manager.address));
  } finally {
    assert.equal(await manager.stop(), 0);
  }
  assert.deepEqual(out.match(/call \d/g), [0, 1, 2, 3, 4, 5, 6, 7].map((n) => `call ${n}`));
});

test('a library that cannot be found: once QUORIX_LIBRARY is set, nothing else is tried', () => {
  const out = run(`
    const quorix = require(${JSON.stringify(PACKAGE)});
    try { new quorix.Client(); } catch (e) { console.log(e.message); }`,
  { QUORIX_LIBRARY: '/nonexistent/libquorix.so.1' });
  assert.match(out,
    /^cannot load the quorix library \(\/nonexistent\/libquorix\.so\.1: [^;]*\)\n$/);
});

test('an explicit path wins over QUORIX_LIBRARY', () => {
  const library = process.env.QUORIX_LIBRARY ||
    quorix.libraryCandidates().find((c) => path.isAbsolute(c));
  const out = run(`
    const quorix = require(${JSON.stringify(PACKAGE)});
    console.log(quorix.loadLibrary(process.argv[1]).path);`,
  { QUORIX_LIBRARY: '/nonexistent/libquorix.so.1' }, library);
  assert.equal(out, `${library}\n`);
});
