// SPDX-License-Identifier: MIT
'use strict';
// The demo Manager for the binding's tests, on 127.0.0.1 with a port the system picks, and the
// request documents they send.
const { spawn } = require('node:child_process');
const net = require('node:net');

const DEMO_MANAGER = process.env.QUORIX_DEMO_MANAGER || 'quorix-demo-manager';

/** Starts a demo Manager (with more arguments of its own, such as --delay MS); resolves to
 * { address, stop() } once it has said its port. */
function startManager(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn(DEMO_MANAGER, ['--listen', '127.0.0.1:0', ...args], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    child.on('error', reject);
    child.stdout.on('data', (chunk) => {
      out += chunk.toString('latin1');
      const line = out.split('\n');
      if (line.length < 2) return;
      if (!/^\d+$/.test(line[0].trim())) {
        child.kill('SIGKILL');
        reject(new Error(`the demo Manager printed no port: ${JSON.stringify(line[0])}`));
        return;
      }
      resolve({
        address: `127.0.0.1:${line[0].trim()}`,
        stop: () => new Promise((done) => {
          child.on('exit', (code, signal) => done(code ?? signal));
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

/** A port that nothing listens on. */
function unreachable() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(`127.0.0.1:${port}`));
    });
  });
}

function request(server, data, format = 'xml') {
  return '<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixrequest>' +
    '<user sid=""/><client origin="" host="node"/>' + `<server host="${server}"/>` +
    '<service name="node" entrypoint="echo"/>' +
    `<requestdata format="${format}">${data}</requestdata></quorixrequest></vorel>`;
}

module.exports = { startManager, unreachable, request };
