// SPDX-License-Identifier: MIT
'use strict';
// Node.js binding of libquorix, the client library for the Quorix Manager (koffi, no other
// dependency).
//
//   const quorix = require('quorix');
//   const client = new quorix.Client({ timeout: 10 }).start();   // quorixStartup
//   console.log(client.status('localhost:3380'));                 // the reply document
//   const page = client.request(document, { raw: true });
//   client.close();                                               // quorixCleanup
//
// A failed call throws QuorixError, which carries the result code, its name and text, and the
// fault document that came back. Calls are synchronous, as the library's are. Texts cross the
// boundary as ISO-8859-1.
//
// The library can be started only once per process: after a Client has been closed no other
// can be started (QuorixError with code QUORIXEFAULT says so).
//
// The library keeps one last reply and one last fault for the whole process, and a request and
// the taking of its outcome are two calls of the library. A Client makes both in one synchronous
// step, so no other JavaScript runs between them; code of the same process that calls the
// library directly from another thread (a native addon) could, and must be kept from doing so
// while a Client is in use.
//
// The shared library is found, in this order: the path given to the Client (or loadLibrary);
// else the QUORIX_LIBRARY environment variable, when set, and nothing else; else libquorix.so.1
// as the dynamic loader finds it (an install into a system library folder), then in the lib
// folders of the prefixes above the package, and last in the build folder of the source
// checkout it sits in.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const koffi = require('koffi');

const QUORIXEFAULT = 10014;
const QUORIXDOWN = 10050;
const QUORIXTIMEDOUT = 10060;
const QUORIXCONNREFUSED = 10061;
const QUORIXSYSNOTREADY = 10091;
const QUORIXNOTINITIALISED = 10093;
const QUORIXTRY_AGAIN = 11002;

const CODES = new Map([
  [0, ['success', 'Success']],
  [QUORIXEFAULT, ['QUORIXEFAULT', 'Bad argument']],
  [QUORIXDOWN, ['QUORIXDOWN', 'Quorix subsystem is down']],
  [QUORIXTIMEDOUT, ['QUORIXTIMEDOUT', 'Request timed out']],
  [QUORIXCONNREFUSED, ['QUORIXCONNREFUSED', 'Quorix manager unavailable']],
  [QUORIXSYSNOTREADY, ['QUORIXSYSNOTREADY', 'Quorix subsystem unavailable']],
  [QUORIXNOTINITIALISED, ['QUORIXNOTINITIALISED', 'Successful Quorix startup not yet performed']],
  [QUORIXTRY_AGAIN, ['QUORIXTRY_AGAIN', 'Server error']],
]);

const ENCODING = 'latin1';
const SONAME = 'libquorix.so.1';

/** The constant name of a result code ("QUORIXTRY_AGAIN"), or "unknown result code". */
function resultName(code) {
  return (CODES.get(code) || ['unknown result code'])[0];
}

/** The text of a result code ("Server error"), or "". */
function resultText(code) {
  return (CODES.get(code) || ['', ''])[1];
}

const ENTITIES = { lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' };

/** The text of a fault document's faultstring element, or "". */
function faultText(fault) {
  if (!fault) return '';
  const start = fault.indexOf('<faultstring>');
  const end = fault.indexOf('</faultstring>', start);
  if (start < 0 || end < 0) return '';
  return fault
    .slice(start + '<faultstring>'.length, end)
    .replace(/&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-z]+);/g, (whole, name) => {
      if (name.startsWith('#x')) return String.fromCodePoint(parseInt(name.slice(2), 16));
      if (name.startsWith('#')) return String.fromCodePoint(parseInt(name.slice(1), 10));
      return ENTITIES[name] ?? whole;
    });
}

/** A call of the library that did not succeed. */
class QuorixError extends Error {
  constructor(code, fault = null, message = null) {
    const name = resultName(code);
    const text = resultText(code);
    const detail = message || faultText(fault);
    super(`${name} (${code}) ${text}` + (detail ? `: ${detail}` : ''));
    /** the result code (QUORIXCONNREFUSED, ...) */
    this.code = code;
    /** its constant name ("QUORIXCONNREFUSED") */
    this.name = name;
    /** its text ("Quorix manager unavailable") */
    this.text = text;
    /** the fault document (or the error page in raw mode), or null */
    this.fault = fault;
    /** the text of the fault's faultstring element, or "" */
    this.faultText = faultText(fault);
  }
}

/** The library in the lib folders of the prefixes above the package, nearest first. */
function besidePackage() {
  const multiarch = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu' }[process.arch];
  const libdirs = ['lib', ...(multiarch ? [`lib/${multiarch}`] : []), 'lib64'];
  const found = [];
  let folder = path.resolve(__dirname, '..');
  // <prefix>/lib/node_modules/quorix is how npm installs a package globally.
  for (let i = 0; i < 4; i++) {
    folder = path.dirname(folder);
    for (const d of libdirs) {
      const candidate = path.join(folder, d, SONAME);
      if (fs.existsSync(candidate)) found.push(candidate);
    }
  }
  return found;
}

/** The library that scripts/test builds, when the package is the one in a source checkout. */
function inBuildTree() {
  const candidate = path.resolve(__dirname, '..', '..', '..', 'build', SONAME);
  return fs.existsSync(candidate) ? [candidate] : [];
}

/** The names loadLibrary tries, in order (see the head of this file). */
function libraryCandidates(explicit = null) {
  if (explicit) return [explicit];
  if (process.env.QUORIX_LIBRARY) return [process.env.QUORIX_LIBRARY];
  return [SONAME, ...besidePackage(), ...inBuildTree()];
}

let library = null;
// The process-wide life of the library: "new", "started" or "stopped".
let life = 'new';

/** Loads the shared library and declares its functions; the first one loaded stays in use. */
function loadLibrary(explicit = null) {
  if (library) return library;
  const errors = [];
  let lib = null;
  let loaded = null;
  for (const candidate of libraryCandidates(explicit)) {
    try {
      lib = koffi.load(candidate);
      loaded = candidate;
      break;
    } catch (e) {
      errors.push(`${candidate}: ${e.message}`);
    }
  }
  if (!lib) throw new Error(`cannot load the quorix library (${errors.join('; ')})`);
  // Strings go in as NUL-terminated ISO-8859-1 buffers, never as JS strings (koffi would
  // encode those as UTF-8).
  const fn = (decl) => lib.func(decl);
  library = {
    /** the name it was loaded by */
    path: loaded,
    startup: fn('int quorixStartup(void)'),
    cleanup: fn('int quorixCleanup(void)'),
    setRequestPath: fn('int quorixSetRequestPath(const char *path)'),
    setFileDump: fn('int quorixSetFileDump(int dump)'),
    setLogFile: fn('int quorixSetLogFile(const char *path)'),
    setLogLevel: fn('int quorixSetLogLevel(int level)'),
    statusRequest: fn('int quorixStatusRequest(const char *host, int timeout)'),
    memRequest: fn('int quorixMemRequest(const char *req, int timeout)'),
    memRequestRaw: fn('int quorixMemRequestRaw(const char *req, int timeout)'),
    fileRequest: fn('int quorixFileRequest(const char *path, int timeout)'),
    fileRequestRaw: fn('int quorixFileRequestRaw(const char *path, int timeout)'),
    writeLastReply: fn('int quorixWriteLastReply(const char *path)'),
    writeLastFault: fn('int quorixWriteLastFault(const char *path)'),
  };
  return library;
}

/** A NUL-terminated ISO-8859-1 copy of a string or Buffer (null stays null). */
function cString(value) {
  if (value === null || value === undefined) return null;
  if (Buffer.isBuffer(value)) return Buffer.concat([value, Buffer.alloc(1)]);
  const text = String(value);
  const outside = text.search(/[^\u0000-\u00ff]/);
  if (outside >= 0) {
    throw new RangeError(`character U+${text.codePointAt(outside).toString(16).toUpperCase()
      .padStart(4, '0')} at ${outside} cannot be sent: texts are ISO-8859-1`);
  }
  return Buffer.from(text + '\0', ENCODING);
}

/**
 * The library for this process: start() starts it, close() cleans it up, and neither can be
 * done twice in one process.
 *
 * options.library   the path of the shared library (see the head of this file)
 * options.timeout   default seconds for each call (0: no limit; default 30)
 * options.logFile, options.logLevel, options.dumpDir   as setLogFile and setDumpDir
 */
class Client {
  constructor(options = {}) {
    this._lib = loadLibrary(options.library || null);
    this.timeout = options.timeout ?? 30;
    this._options = options;
    this._started = false;
  }

  start() {
    if (life !== 'new') {
      throw new QuorixError(QUORIXEFAULT, null,
        'the quorix library can be started only once per process and it has already been ' +
        `started${life === 'stopped' ? ' and cleaned up' : ''}; use one Client for the ` +
        'whole process, or a child process');
    }
    const code = this._lib.startup();
    if (code !== 0) throw new QuorixError(code, null, 'quorixStartup failed');
    life = 'started';
    this._started = true;
    const { logFile, logLevel, dumpDir } = this._options;
    if (logFile !== undefined && logFile !== null) this.setLogFile(logFile, logLevel ?? 5);
    if (dumpDir !== undefined && dumpDir !== null) this.setDumpDir(dumpDir);
    return this;
  }

  /** Cleans the library up (once; later calls do nothing). */
  close() {
    if (!this._started) return;
    this._started = false;
    this._lib.cleanup();
    life = 'stopped';
  }

  setLogFile(file, level = 5) {
    check(this._lib.setLogFile(cString(file)));
    check(this._lib.setLogLevel(level | 0));
  }

  setLogLevel(level) {
    check(this._lib.setLogLevel(level | 0));
  }

  /** Dumps every request and reply into the folder (or stops dumping). */
  setDumpDir(folder, dump = true) {
    check(this._lib.setRequestPath(cString(folder)));
    check(this._lib.setFileDump(dump ? 1 : 0));
  }

  /**
   * Sends a status request to host ("name" or "name:port"; null: localhost:3380) and returns
   * the reply. The library asks for the reply format of the last request that named one.
   */
  status(host = null, { timeout } = {}) {
    return this._call(this._lib.statusRequest, cString(host), timeout);
  }

  /** Sends a request document (a string, sent as ISO-8859-1, or a Buffer) and returns the
   * reply, or in raw mode its reply data (an error page for a fault). */
  request(document, { raw = false, timeout } = {}) {
    const fn = raw ? this._lib.memRequestRaw : this._lib.memRequest;
    return this._call(fn, cString(document), timeout);
  }

  /** Sends the request document in a file (null: standard input), as request(). */
  requestFile(file = null, { raw = false, timeout } = {}) {
    const fn = raw ? this._lib.fileRequestRaw : this._lib.fileRequest;
    return this._call(fn, cString(file), timeout);
  }

  _call(fn, argument, timeout) {
    const seconds = timeout ?? this.timeout;
    const code = fn(argument, seconds | 0);
    if (code === 0) {
      const reply = take(this._lib.writeLastReply);
      if (reply === null) throw new QuorixError(QUORIXEFAULT, null, 'no reply could be taken');
      return reply;
    }
    throw new QuorixError(code, take(this._lib.writeLastFault));
  }
}

function check(code) {
  if (code !== 0) throw new QuorixError(code);
}

/** The last reply or fault as a string: the library hands it over only into a file, which
 * lives in a private folder for the moment it takes to read it. */
function take(writeLast) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-'));
  try {
    const file = path.join(folder, 'text');
    if (writeLast(cString(file)) !== 0) return null;
    return fs.readFileSync(file).toString(ENCODING);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

module.exports = {
  Client,
  QuorixError,
  loadLibrary,
  libraryCandidates,
  resultName,
  resultText,
  SONAME,
  QUORIXEFAULT,
  QUORIXDOWN,
  QUORIXTIMEDOUT,
  QUORIXCONNREFUSED,
  QUORIXSYSNOTREADY,
  QUORIXNOTINITIALISED,
  QUORIXTRY_AGAIN,
};
