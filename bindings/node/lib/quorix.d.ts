// SPDX-License-Identifier: MIT
// Types of the Node.js binding of libquorix (lib/quorix.js).

export declare const SONAME: 'libquorix.so.1';
export declare const QUORIXEFAULT: 10014;
export declare const QUORIXDOWN: 10050;
export declare const QUORIXTIMEDOUT: 10060;
export declare const QUORIXCONNREFUSED: 10061;
export declare const QUORIXSYSNOTREADY: 10091;
export declare const QUORIXNOTINITIALISED: 10093;
export declare const QUORIXTRY_AGAIN: 11002;
export declare const QUORIXINPROGRESS: 10036;

/** A request document or a path: a string (sent as ISO-8859-1) or the bytes themselves. */
export type Text = string | Buffer;

export declare function resultName(code: number): string;
export declare function resultText(code: number): string;
export declare function libraryCandidates(explicit?: string | null): string[];
export declare function loadLibrary(explicit?: string | null): { path: string };

export declare class QuorixError extends Error {
  constructor(code: number, fault?: string | null, message?: string | null);
  /** the result code (QUORIXCONNREFUSED, ...) */
  readonly code: number;
  /** its constant name ("QUORIXCONNREFUSED") */
  readonly name: string;
  /** its text ("Quorix manager unavailable") */
  readonly text: string;
  /** the fault document (or the error page in raw mode), or null */
  readonly fault: string | null;
  /** the text of the fault's faultstring element, or "" */
  readonly faultText: string;
}

export interface ClientOptions {
  library?: string | null;
  timeout?: number;
  logFile?: Text | null;
  logLevel?: number;
  dumpDir?: Text | null;
}

export interface CallOptions {
  timeout?: number;
}

export interface RequestOptions extends CallOptions {
  raw?: boolean;
}

/**
 * The library for this process. Each call sends its request and takes the outcome from the
 * library's one process-wide last-reply (or last-fault) slot in one synchronous step; code that
 * calls the library directly from another thread of the process could come in between.
 */
export declare class Client {
  constructor(options?: ClientOptions);
  timeout: number;
  start(): this;
  close(): void;
  setLogFile(file: Text, level?: number): void;
  setLogLevel(level: number): void;
  setDumpDir(folder: Text, dump?: boolean): void;
  status(host?: string | null, options?: CallOptions): string;
  request(document: Text, options?: RequestOptions): string;
  requestFile(file?: Text | null, options?: RequestOptions): string;
}

export interface SessionOptions extends ClientOptions {
  /** the Manager ("name" or "name:port") of calls that name none */
  manager?: string | null;
  /** the most calls in flight at once (default: the threads of libuv's pool); more wait */
  parallel?: number;
}

/**
 * Calls off the event loop, several in flight at once, each with its own reply: every call
 * runs in a session of the library that no other call is using, on a thread of libuv's pool.
 * Made after a Client has started the library.
 */
export declare class Session {
  constructor(options?: SessionOptions);
  timeout: number;
  parallel: number;
  close(): void;
  setLogFile(file: Text, level?: number): void;
  setLogLevel(level: number): void;
  setDumpDir(folder: Text, dump?: boolean): void;
  setManager(host: string): void;
  status(host?: string | null, options?: CallOptions): Promise<string>;
  request(document: Text, options?: RequestOptions): Promise<string>;
  requestFile(file?: Text | null, options?: RequestOptions): Promise<string>;
}
