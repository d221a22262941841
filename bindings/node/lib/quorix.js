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
// Many calls at once: a Session sends each request in a session of the library of its own, on
// a worker thread of libuv's pool (koffi's asynchronous calls), and returns a Promise, so the
// event loop stays free and several calls are in flight at once:
//
//   const session = new quorix.Session({ timeout: 10 });        // after Client.start()
//   const replies = await Promise.all(documents.map((d) => session.request(d)));
//   session.close();
//
// libuv's pool has 4 threads unless UV_THREADPOOL_SIZE, set before the process starts, asks for
// more (up to 1024); each call in flight holds one, and Node's own file system and dns.lookup
// calls wait for the same threads.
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
const QUORIXINPROGRESS = 10036;

const CODES = new Map([
  [0, ['success', 'Success']],
  [QUORIXEFAULT, ['QUORIXEFAULT', 'Bad argument']],
  [QUORIXDOWN, ['QUORIXDOWN', 'Quorix subsystem is down']],
  [QUORIXTIMEDOUT, ['QUORIXTIMEDOUT', 'Request timed out']],
  [QUORIXCONNREFUSED, ['QUORIXCONNREFUSED', 'Quorix manager unavailable']],
  [QUORIXSYSNOTREADY, ['QUORIXSYSNOTREADY', 'Quorix subsystem unavailable']],
  [QUORIXNOTINITIALISED, ['QUORIXNOTINITIALISED', 'Successful Quorix startup not yet performed']],
  [QUORIXTRY_AGAIN, ['QUORIXTRY_AGAIN', 'Server error']],
  [QUORIXINPROGRESS, ['QUORIXINPROGRESS', 'Call in progress']],
]);

const ENCODING = 'latin1';
const SONAME = 'libquorix.so.1';

/** The constant name of a result code ("QUORIXTRY_AGAIN"), or "unknown result code". */
function resultName(code) {
  return (CODES.get(code) || ['unknown result code'])[0];
}

/** The text of a result code ("Server error"), or "": the library's own once it is loaded. */
function resultText(code) {
  if (!CODES.has(code)) return '';
  if (library && library.resultText) return library.resultText(code);
  return CODES.get(code)[1];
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
    resultText: declareResultText(lib),
    session: declareSessions(lib),
  };
  return library;
}

/** quorixResultText, or null when the library has none. */
function declareResultText(lib) {
  try {
    return lib.func('const char *quorixResultText(int code)');
  } catch (e) {
    return null;
  }
}

/** The session functions, or null when the library has none (Session says so). */
function declareSessions(lib) {
  let create;
  try {
    create = lib.func('int quorixSessionCreate(_Out_ void **session)');
  } catch (e) {
    return null;
  }
  const fn = (decl) => lib.func(decl);
  return {
    create,
    free: fn('int quorixSessionFree(void *session)'),
    setLogFile: fn('int quorixSessionSetLogFile(void *session, const char *path)'),
    setLogLevel: fn('int quorixSessionSetLogLevel(void *session, int level)'),
    setRequestPath: fn('int quorixSessionSetRequestPath(void *session, const char *dir)'),
    setFileDump: fn('int quorixSessionSetFileDump(void *session, int flag)'),
    setManager: fn('int quorixSessionSetManager(void *session, const char *host)'),
    statusRequest: fn('int quorixSessionStatusRequest(void *session, const char *host, int t)'),
    memRequest: fn('int quorixSessionMemRequest(void *session, const char *req, int t)'),
    memRequestRaw: fn('int quorixSessionMemRequestRaw(void *session, const char *req, int t)'),
    fileRequest: fn('int quorixSessionFileRequest(void *session, const char *path, int t)'),
    fileRequestRaw: fn('int quorixSessionFileRequestRaw(void *session, const char *path, int t)'),
    lastReply: fn('int quorixSessionLastReply(void *session, _Out_ void **text, _Out_ size_t *n)'),
    lastFault: fn('int quorixSessionLastFault(void *session, _Out_ void **text, _Out_ size_t *n)'),
  };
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

/** As many calls in flight as libuv's pool has threads, and no more than koffi queues. */
function defaultParallel() {
  const threads = parseInt(process.env.UV_THREADPOOL_SIZE, 10);
  return Math.min(Math.max(threads > 0 ? threads : 4, 1), 256);
}

/**
 * Calls that run off the event loop, each with its own reply: every call takes a session of
 * the library that no other call is using (a new one when all are busy) and leaves it for the
 * next call. The library must have been started by a Client first, else QuorixError with code
 * QUORIXNOTINITIALISED.
 *
 * options.library, options.timeout, options.logFile, options.logLevel, options.dumpDir
 *                    as for Client, for this Session's calls only
 * options.manager    the Manager ("name" or "name:port") of calls that name none
 * options.parallel   the most calls in flight at once (default: the threads of libuv's pool);
 *                    calls beyond it wait in turn
 *
 * close() frees the library's sessions; a call after it is rejected with QUORIXEFAULT.
 */
class Session {
  constructor(options = {}) {
    this._lib = loadLibrary(options.library || null);
    if (!this._lib.session) throw new Error(`the quorix library ${this._lib.path} has no sessions`);
    this._s = this._lib.session;
    this.timeout = options.timeout ?? 30;
    this.parallel = options.parallel ?? defaultParallel();
    this._idle = []; // sessions of the library that no call is using: { handle, version }
    this._settings = new Map();
    this._version = 0;
    this._running = 0;
    this._waiting = []; // calls beyond this.parallel, in their order
    this._closed = false;
    const { logFile, logLevel, dumpDir, manager } = options;
    if (logFile !== undefined && logFile !== null) {
      this._set('logFile', this._s.setLogFile, cString(logFile));
      this._set('logLevel', this._s.setLogLevel, (logLevel ?? 5) | 0);
    }
    if (dumpDir !== undefined && dumpDir !== null) {
      this._set('dumpDir', this._s.setRequestPath, cString(dumpDir));
      this._set('dump', this._s.setFileDump, 1);
    }
    if (manager !== undefined && manager !== null) {
      this._set('manager', this._s.setManager, cString(manager));
    }
    // The first session is made now, so that a library not started says so here.
    this._release(this._borrow());
  }

  /** Frees the library's sessions (those of calls in flight when their call ends). */
  close() {
    if (this._closed) return;
    this._closed = true;
    for (const slot of this._idle.splice(0)) this._s.free(slot.handle);
    for (const run of this._waiting.splice(0)) run();
  }

  // Settings hold for the calls that start after them.

  setLogFile(file, level = 5) {
    this._set('logFile', this._s.setLogFile, cString(file));
    this._set('logLevel', this._s.setLogLevel, level | 0);
    this._release(this._borrow());
  }

  setLogLevel(level) {
    this._set('logLevel', this._s.setLogLevel, level | 0);
    this._release(this._borrow());
  }

  /** Dumps every request and reply of this Session into the folder (or stops dumping). */
  setDumpDir(folder, dump = true) {
    this._set('dumpDir', this._s.setRequestPath, cString(folder));
    this._set('dump', this._s.setFileDump, dump ? 1 : 0);
    this._release(this._borrow());
  }

  setManager(host) {
    this._set('manager', this._s.setManager, cString(host));
    this._release(this._borrow());
  }

  // Requests: as Client's, each resolves to the reply (in raw mode its reply data) or rejects
  // with a QuorixError.

  /** A status request to host (null: the Session's manager, else localhost:3380). */
  async status(host = null, { timeout } = {}) {
    return this._call(this._s.statusRequest, cString(host), timeout);
  }

  async request(document, { raw = false, timeout } = {}) {
    return this._call(raw ? this._s.memRequestRaw : this._s.memRequest, cString(document), timeout);
  }

  async requestFile(file = null, { raw = false, timeout } = {}) {
    return this._call(raw ? this._s.fileRequestRaw : this._s.fileRequest, cString(file), timeout);
  }

  _set(key, setter, value) {
    this._settings.set(key, [setter, value]);
    this._version++;
  }

  /** A session of the library for one call, with the Session's current settings. */
  _borrow() {
    if (this._closed) throw new QuorixError(QUORIXEFAULT, null, 'the session has been closed');
    let slot = this._idle.pop();
    if (!slot) {
      const out = [null];
      const code = this._s.create(out);
      if (code !== 0) throw new QuorixError(code, null, 'quorixSessionCreate failed');
      slot = { handle: out[0], version: -1 };
    }
    if (slot.version !== this._version) {
      for (const [setter, value] of this._settings.values()) {
        const code = setter(slot.handle, value);
        if (code !== 0) {
          this._release(slot);
          throw new QuorixError(code);
        }
      }
      slot.version = this._version;
    }
    return slot;
  }

  _release(slot) {
    if (this._closed) this._s.free(slot.handle);
    else this._idle.push(slot);
  }

  _call(fn, argument, timeout) {
    const seconds = (timeout ?? this.timeout) | 0;
    return new Promise((resolve, reject) => {
      const run = () => {
        let slot;
        try {
          slot = this._borrow();
        } catch (e) {
          reject(e);
          return;
        }
        const done = (error, code) => {
          this._running--;
          try {
            if (error) {
              reject(error);
            } else if (code === 0) {
              const reply = this._text(this._s.lastReply, slot.handle);
              if (reply !== null) resolve(reply);
              else reject(new QuorixError(QUORIXEFAULT, null, 'no reply could be taken'));
            } else {
              reject(new QuorixError(code, this._text(this._s.lastFault, slot.handle)));
            }
          } finally {
            this._release(slot);
            while (this._running < this.parallel && this._waiting.length) this._waiting.shift()();
          }
        };
        this._running++;
        try {
          // The argument stays referenced by this closure until the call has ended.
          fn.async(slot.handle, argument, seconds, done);
        } catch (e) {
          done(e);
        }
      };
      if (this._running < this.parallel) run();
      else this._waiting.push(run);
    });
  }

  /** The session's last reply or fault, copied straight from the library, or null. */
  _text(last, handle) {
    const text = [null];
    const length = [0];
    if (last(handle, text, length) !== 0) return null;
    const n = Number(length[0]);
    return n ? Buffer.from(koffi.view(text[0], n)).toString(ENCODING) : '';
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
  Session,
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
  QUORIXINPROGRESS,
};
