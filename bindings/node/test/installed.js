// SPDX-License-Identifier: MIT
'use strict';
// The binding as a user installs it: the library with cmake --install and the package, packed
// with npm pack, with npm install -g, both under one scratch prefix; then the installed copy
// finds the library without QUORIX_LIBRARY or LD_LIBRARY_PATH and talks to the demo Manager.
// Its dependency comes from npm's cache where npm ci has put it.
//   QUORIX_CMAKE=cmake QUORIX_BUILD_DIR=build node --test test/installed.js
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { startManager } = require('./support');

const PACKAGE = path.resolve(__dirname, '..');

test('installed under a prefix, the package finds the library of that prefix', async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-node-install-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const prefix = path.join(scratch, 'prefix');
  const npm = process.env.QUORIX_NPM || 'npm';
  const quiet = { stdio: ['ignore', 'pipe', 'inherit'] };

  execFileSync(process.env.QUORIX_CMAKE || 'cmake',
    ['--install', process.env.QUORIX_BUILD_DIR, '--prefix', prefix], quiet);
  const tarball = execFileSync(npm, ['pack', '--pack-destination', scratch, PACKAGE],
    { ...quiet, cwd: scratch, encoding: 'utf8' }).trim().split('\n').pop();
  execFileSync(npm, ['install', '--global', '--prefix', prefix, '--prefer-offline',
    '--no-audit', '--no-fund', path.join(scratch, tarball)], { ...quiet, cwd: scratch });

  const installed = path.join(prefix, 'lib', 'node_modules', 'quorix');
  assert.deepEqual(fs.readdirSync(path.join(installed, 'lib')).sort(),
    ['quorix.d.ts', 'quorix.js']);
  const library = execFileSync('find', [prefix, '-name', 'libquorix.so.1'],
    { encoding: 'utf8' }).trim();

  const manager = await startManager();
  let r;
  try {
    const env = { ...process.env };
    delete env.QUORIX_LIBRARY;
    delete env.LD_LIBRARY_PATH;
    delete env.NODE_PATH;
    // The dynamic loader comes first: only where it has no libquorix.so.1 of its own does the
    // package take the one of its prefix.
    r = spawnSync(process.execPath, ['-e', `
      const [dir, library, address] = process.argv.slice(1);
      const quorix = require(dir);
      let expected = library;
      try { require(require.resolve('koffi', { paths: [dir] })).load(quorix.SONAME);
        expected = quorix.SONAME; } catch (e) {}
      const client = new quorix.Client({ timeout: 10 }).start();
      console.log(quorix.loadLibrary().path === expected, require.resolve(dir));
      console.log(client.status(address).includes('<quorixreply>'));
      client.close();`, '--', installed, library, manager.address],
    { env, cwd: scratch, encoding: 'utf8', timeout: 60000 });
  } finally {
    assert.equal(await manager.stop(), 0);
  }
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, `true ${path.join(installed, 'lib', 'quorix.js')}\ntrue\n`);
});

test('packed, the package installs into a new project and the README example runs', async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-node-project-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const npm = process.env.QUORIX_NPM || 'npm';
  const quiet = { stdio: ['ignore', 'pipe', 'inherit'] };
  const prefix = path.join(scratch, 'prefix');
  execFileSync(process.env.QUORIX_CMAKE || 'cmake',
    ['--install', process.env.QUORIX_BUILD_DIR, '--prefix', prefix], quiet);
  const library = execFileSync('find', [prefix, '-name', 'libquorix.so.1'],
    { encoding: 'utf8' }).trim();

  const tarball = execFileSync(npm, ['pack', '--pack-destination', scratch, PACKAGE],
    { ...quiet, cwd: scratch, encoding: 'utf8' }).trim().split('\n').pop();
  execFileSync('tar', ['-xzf', path.join(scratch, tarball), '-C', scratch]);
  const manifest = JSON.parse(fs.readFileSync(path.join(scratch, 'package', 'package.json')));
  assert.equal(manifest.private, undefined);
  assert.equal(manifest.license, 'MIT');
  assert.ok(fs.existsSync(path.join(scratch, 'package', 'LICENSE')));

  const project = path.join(scratch, 'app');
  fs.mkdirSync(project);
  execFileSync(npm, ['init', '-y'], { ...quiet, cwd: project });
  execFileSync(npm, ['install', '--prefer-offline', '--no-audit', '--no-fund',
    path.join(scratch, tarball)], { ...quiet, cwd: project });
  assert.ok(fs.existsSync(path.join(project, 'node_modules', 'koffi')));

  // The README's example, with the demo Manager's address, a document and a refused call.
  const manager = await startManager();
  let r;
  try {
    const example = `
      const quorix = require('quorix');
      const document = fs.readFileSync(${JSON.stringify(path.resolve(PACKAGE, '../../examples/request.xml'))}, 'latin1')
        .replace(/<server host="[^"]*"\\/>/, '<server host="${manager.address}"/>');
      const client = new quorix.Client({ timeout: 10 }).start();
      console.log(client.status('${manager.address}').includes('<quorixreply>'));
      const page = client.request(document, { raw: true });
      console.log(page.includes('Hello'));
      try {
        client.status('127.0.0.1:1');
      } catch (e) {
        console.log(e.code, e.name);
      }
      client.close();`;
    fs.writeFileSync(path.join(project, 'example.js'), `const fs = require('fs');\n${example}\n`);
    const env = { ...process.env, LD_LIBRARY_PATH: path.dirname(library) };
    delete env.QUORIX_LIBRARY;
    delete env.NODE_PATH;
    r = spawnSync(process.execPath, ['example.js'],
      { env, cwd: project, encoding: 'utf8', timeout: 60000 });
  } finally {
    assert.equal(await manager.stop(), 0);
  }
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'true\ntrue\n10061 QUORIXCONNREFUSED\n');
});
