# SPDX-License-Identifier: MIT
"""Python binding of libquorix, the client library for the Quorix Manager (ctypes, standard
library only).

    import quorix

    with quorix.Client() as client:              # quorixStartup ... quorixCleanup
        print(client.status("localhost:3380"))   # the reply document, as str
        page = client.request(document, raw=True)

A failed call raises QuorixError, which carries the result code, its name and text, and the
fault document that came back.

The library can be started only once per process: after a Client has been closed no other can
be started (QuorixError with code QUORIXEFAULT says so). Use one Client for the life of the
process, or a subprocess for each.

Threads: the library keeps one last reply and one last fault for the whole process, and a
request and the taking of its outcome are two calls of the library. Client holds a lock around
both, so its own calls from several threads each get their own reply. Code of the same process
that calls the library directly (another binding, ctypes of its own, a C extension) must not run
between them: give it the Client to call, or let it use quorixFileRequestReply, which sends a
request and writes its outcome to a file in one step.

Many calls at once: a Session makes each call in a session of the library of its own, with its
own last reply and fault and no lock shared with other calls, so threads that share a Session
really overlap (ctypes lets go of the interpreter lock for the length of each call). In asyncio
code, its ..._async methods are awaitables driven by the running loop itself: the call's socket
is watched with the loop's add_reader/add_writer and its limit with call_later, so a thousand
calls in flight take no thread at all.

    with quorix.Client(), quorix.Session(timeout=10) as session:
        replies = list(ThreadPoolExecutor(8).map(session.request, documents))
        replies = asyncio.run(asyncio.gather(*map(session.request_async, documents)))

The shared library is found, in this order: the path given to Client (or load_library); else
the QUORIX_LIBRARY environment variable, when set, and nothing else; else libquorix.so.1 as the
dynamic loader finds it (an install into a system library folder), then beside the package (the
lib folder of the prefix it was installed into) and last in the build folder of the source
checkout it sits in.
"""
from __future__ import annotations

import ctypes
import os
import re
import secrets
import shutil
import sysconfig
import tempfile
import threading
import weakref
from typing import Callable, Optional, Union

Text = Union[str, bytes]
PathArg = Union[str, bytes, "os.PathLike[str]"]

__all__ = ["Client", "Session", "QuorixError", "load_library", "result_name", "result_text",
           "QUORIXEFAULT", "QUORIXDOWN", "QUORIXTIMEDOUT", "QUORIXCONNREFUSED",
           "QUORIXSYSNOTREADY", "QUORIXNOTINITIALISED", "QUORIXTRY_AGAIN", "QUORIXINPROGRESS", "library_candidates",
           "__version__"]

QUORIXEFAULT = 10014
QUORIXDOWN = 10050
QUORIXTIMEDOUT = 10060
QUORIXCONNREFUSED = 10061
QUORIXSYSNOTREADY = 10091
QUORIXNOTINITIALISED = 10093
QUORIXTRY_AGAIN = 11002
QUORIXINPROGRESS = 10036
_WAIT_READ = 1  # what quorixSessionWaitFor says a call waits for
_WAIT_WRITE = 2

_CODES = {
    0: ("success", "Success"),
    QUORIXEFAULT: ("QUORIXEFAULT", "Bad argument"),
    QUORIXDOWN: ("QUORIXDOWN", "Quorix subsystem is down"),
    QUORIXTIMEDOUT: ("QUORIXTIMEDOUT", "Request timed out"),
    QUORIXCONNREFUSED: ("QUORIXCONNREFUSED", "Quorix manager unavailable"),
    QUORIXSYSNOTREADY: ("QUORIXSYSNOTREADY", "Quorix subsystem unavailable"),
    QUORIXNOTINITIALISED: ("QUORIXNOTINITIALISED", "Successful Quorix startup not yet performed"),
    QUORIXTRY_AGAIN: ("QUORIXTRY_AGAIN", "Server error"),
    QUORIXINPROGRESS: ("QUORIXINPROGRESS", "Call in progress"),
}

ENCODING = "iso-8859-1"
SONAME = "libquorix.so.1"
_HERE = os.path.dirname(os.path.abspath(__file__))


def result_name(code: int) -> str:
    """The constant name of a result code ("QUORIXTRY_AGAIN"), or "unknown result code"."""
    return _CODES.get(code, ("unknown result code", ""))[0]


def result_text(code: int) -> str:
    """The text of a result code ("Server error"), or "": the library's own once it is loaded."""
    if code not in _CODES:
        return ""
    lib = _library
    if lib is not None and hasattr(lib, "quorixResultText"):
        return lib.quorixResultText(code).decode(ENCODING)
    return _CODES[code][1]


def _fault_text(fault: Optional[str]) -> str:
    """The text of a fault document's faultstring element, or ""."""
    if not fault:
        return ""
    start = fault.find("<faultstring>")
    end = fault.find("</faultstring>", start)
    if start < 0 or end < 0:
        return ""
    entities = {"lt": "<", "gt": ">", "quot": '"', "apos": "'", "amp": "&"}

    def resolve(match: "re.Match[str]") -> str:
        name = match.group(1)
        if name.startswith("#x"):
            return chr(int(name[2:], 16))
        if name.startswith("#"):
            return chr(int(name[1:]))
        return entities.get(name, match.group(0))

    return re.sub(r"&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-z]+);", resolve,
                  fault[start + len("<faultstring>"):end])


class QuorixError(Exception):
    """A call of the library that did not succeed.

    code   the result code (QUORIXCONNREFUSED, ...)
    name   its constant name ("QUORIXCONNREFUSED")
    text   its text ("Quorix manager unavailable")
    fault  the fault document (or error page in raw mode) as str, or None
    fault_text  the text of the fault's faultstring element, or ""
    """

    def __init__(self, code: int, fault: Optional[str] = None,
                 message: Optional[str] = None) -> None:
        self.code = code
        self.name = result_name(code)
        self.text = result_text(code)
        self.fault = fault
        self.fault_text = _fault_text(fault)
        summary = "%s (%d) %s" % (self.name, code, self.text)
        detail = message or self.fault_text
        super().__init__(summary + (": " + detail if detail else ""))


def _project_version() -> Optional[str]:
    """The version a build of the package wrote into it, else the project's version in the
    CMakeLists.txt of the source checkout the package sits in."""
    try:
        from ._version import version  # type: ignore[import]
        return str(version)
    except ImportError:
        pass
    try:
        with open(os.path.join(_HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"^project\(\s*quorix\s+VERSION\s+([0-9][0-9.]*)", f.read(), re.M)
        return found.group(1) if found else None
    except OSError:
        return None


__version__ = _project_version()

_library: Optional[ctypes.CDLL] = None
_library_lock = threading.Lock()
# The process-wide life of the library: "new", "started" or "stopped".
_life = "new"
_clients: "weakref.WeakSet[Client]" = weakref.WeakSet()
_sessions: "weakref.WeakSet[Session]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    """A child forked while another thread held one of the binding's locks would wait for it for
    ever: the child's locks are new (the library frees its own lock in the child itself)."""
    global _library_lock
    _library_lock = threading.Lock()
    for client in list(_clients):
        client._lock = threading.Lock()
    for session in list(_sessions):
        session._after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)

# The folder for the texts taken from the library, looked up once here: tempfile's own lookup
# and its names are made on first use under a lock of the module, which a child forked while
# another thread held it would wait for for ever.
_temp_root = tempfile.gettempdir()


def _private_folder() -> str:
    """A new folder that only this user can enter, made without tempfile's lock."""
    while True:
        folder = os.path.join(_temp_root, "quorix-" + secrets.token_hex(8))
        try:
            os.mkdir(folder, 0o700)
            return folder
        except FileExistsError:
            continue


def _beside_package() -> list[str]:
    """The library in the lib folders of the prefixes above the package, nearest first: an
    install under one prefix puts the package a few folders below <prefix>/lib."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    libdirs = ["lib"] + (["lib/" + multiarch] if multiarch else []) + ["lib64"]
    found = []
    folder = _HERE
    # <prefix>/local/lib/python3.11/dist-packages/quorix is the deepest layout pip makes.
    for _ in range(5):
        folder = os.path.dirname(folder)
        found += [os.path.join(folder, d, SONAME) for d in libdirs
                  if os.path.isfile(os.path.join(folder, d, SONAME))]
    return found


def _in_build_tree() -> list[str]:
    """The library that scripts/test builds, when the package is the one in a source checkout."""
    path = os.path.join(_HERE, "..", "..", "build", SONAME)
    return [os.path.normpath(path)] if os.path.isfile(path) else []


def library_candidates(path: Optional[str] = None) -> list[str]:
    """The names load_library tries, in order (see the module's documentation)."""
    if path:
        return [path]
    if os.environ.get("QUORIX_LIBRARY"):
        return [os.environ["QUORIX_LIBRARY"]]
    return [SONAME] + _beside_package() + _in_build_tree()


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the shared library (see the module's documentation for where it is looked for)
    and returns the ctypes.CDLL; the first library loaded stays the one used."""
    global _library
    with _library_lock:
        if _library is not None:
            return _library
        errors = []
        for candidate in library_candidates(path):
            try:
                lib = ctypes.CDLL(candidate)
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            raise OSError("cannot load the quorix library (%s)" % "; ".join(errors))
        string_functions = ["quorixSetRequestPath", "quorixSetLogFile", "quorixStatusRequest",
                            "quorixMemRequest", "quorixMemRequestRaw", "quorixFileRequest",
                            "quorixFileRequestRaw", "quorixFileRequestReply",
                            "quorixFileRequestReplyRaw", "quorixWriteLastReply",
                            "quorixWriteLastFault"]
        for name in ["quorixStartup", "quorixCleanup", "quorixSetFileDump",
                     "quorixSetLogLevel"] + string_functions:
            getattr(lib, name).restype = ctypes.c_int
        lib.quorixStartup.argtypes = []
        lib.quorixCleanup.argtypes = []
        lib.quorixSetFileDump.argtypes = [ctypes.c_int]
        lib.quorixSetLogLevel.argtypes = [ctypes.c_int]
        for name in ["quorixSetRequestPath", "quorixSetLogFile", "quorixWriteLastReply",
                     "quorixWriteLastFault"]:
            getattr(lib, name).argtypes = [ctypes.c_char_p]
        for name in ["quorixStatusRequest", "quorixMemRequest", "quorixMemRequestRaw",
                     "quorixFileRequest", "quorixFileRequestRaw"]:
            getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_int]
        for name in ["quorixFileRequestReply", "quorixFileRequestReplyRaw"]:
            getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        if hasattr(lib, "quorixResultText"):
            lib.quorixResultText.restype = ctypes.c_char_p
            lib.quorixResultText.argtypes = [ctypes.c_int]
        _declare_sessions(lib)
        _library = lib
        return lib


def _declare_sessions(lib: ctypes.CDLL) -> None:
    """Declares the session functions, when the library has them (Session says when not)."""
    if not hasattr(lib, "quorixSessionCreate"):
        return
    handle, text = ctypes.c_void_p, ctypes.c_char_p
    declarations = {
        "quorixSessionCreate": [ctypes.POINTER(ctypes.c_void_p)],
        "quorixSessionFree": [handle],
        "quorixSessionSetLogFile": [handle, text],
        "quorixSessionSetLogLevel": [handle, ctypes.c_int],
        "quorixSessionSetRequestPath": [handle, text],
        "quorixSessionSetFileDump": [handle, ctypes.c_int],
        "quorixSessionSetManager": [handle, text],
        "quorixSessionStatusRequest": [handle, text, ctypes.c_int],
        "quorixSessionMemRequest": [handle, text, ctypes.c_int],
        "quorixSessionMemRequestRaw": [handle, text, ctypes.c_int],
        "quorixSessionFileRequest": [handle, text, ctypes.c_int],
        "quorixSessionFileRequestRaw": [handle, text, ctypes.c_int],
        "quorixSessionLastReply": [handle, ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(ctypes.c_size_t)],
        "quorixSessionLastFault": [handle, ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(ctypes.c_size_t)],
    }
    if hasattr(lib, "quorixSessionWaitFor"):
        number = ctypes.POINTER(ctypes.c_int)
        declarations.update({
            "quorixSessionStartStatusRequest": [handle, text, ctypes.c_int],
            "quorixSessionStartMemRequest": [handle, text, ctypes.c_int],
            "quorixSessionStartMemRequestRaw": [handle, text, ctypes.c_int],
            "quorixSessionStartFileRequest": [handle, text, ctypes.c_int],
            "quorixSessionStartFileRequestRaw": [handle, text, ctypes.c_int],
            "quorixSessionWaitFor": [handle, number, number, number],
            "quorixSessionReady": [handle, ctypes.c_int, ctypes.c_int],
        })
    for name, argtypes in declarations.items():
        fn = getattr(lib, name)
        fn.restype = ctypes.c_int
        fn.argtypes = argtypes


def _bytes(value: Optional[PathArg], what: str = "text") -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bytes):
        return value
    if isinstance(value, os.PathLike):
        return os.fsencode(value)
    try:
        return value.encode(ENCODING)
    except UnicodeEncodeError as e:
        raise QuorixError(QUORIXEFAULT, message="the %s holds %s, which ISO-8859-1 cannot carry"
                          % (what, _describe(value[e.start]))) from None


def _describe(char: str) -> str:
    code = ord(char)
    if 0xD800 <= code <= 0xDFFF:
        return "U+%04X (a lone surrogate)" % code
    return "U+%04X (%s)" % (code, char)


# Where a character beyond ISO-8859-1 may stand in a request document as a character reference:
# in character data and in attribute values. Comments, CDATA sections, processing instructions and
# declarations are passed over whole, and anything else inside a tag is a name.
_MARKUP = re.compile(r"<!--.*?-->|<!\[CDATA\[.*?\]\]>|<\?.*?\?>|<![^>]*>|<[^>]*>|[^<]+|<",
                     re.S)
_ATTRIBUTE_VALUE = re.compile(r"\"[^\"]*\"|'[^']*'")
_BEYOND = re.compile(r"[^\x00-\xff]")
_NOT_XML = re.compile(r"[\ud800-\udfff\ufffe\uffff]")


def _document_bytes(document: str) -> bytes:
    """A request document as ISO-8859-1, with the characters beyond it written as character
    references; QuorixError when one stands where a reference cannot (a name, a comment) or is no
    character of XML at all (a lone surrogate)."""
    try:
        return document.encode(ENCODING)
    except UnicodeEncodeError:
        pass

    def referenced(text: str, start: int) -> bytes:
        bad = _NOT_XML.search(text)
        if bad:
            raise _misplaced(document, start + bad.start(), "is no character of XML")
        return text.encode(ENCODING, "xmlcharrefreplace")

    pieces = []
    for match in _MARKUP.finditer(document):
        piece, start = match.group(0), match.start()
        if not piece.startswith("<"):
            pieces.append(referenced(piece, start))
            continue
        declaration = piece.startswith(("<!", "<?"))
        values = [] if declaration else list(_ATTRIBUTE_VALUE.finditer(piece))
        for beyond in _BEYOND.finditer(piece):
            i = beyond.start()
            if not any(v.start() < i < v.end() - 1 for v in values):
                raise _misplaced(document, start + i, "stands in %s, where no character "
                                 "reference can stand" % ("a comment, CDATA section, declaration "
                                                          "or processing instruction" if declaration
                                                          else "a tag name or attribute name"))
        last = 0
        for value in values:
            pieces.append(piece[last:value.start()].encode(ENCODING))
            pieces.append(referenced(value.group(0), start + value.start()))
            last = value.end()
        pieces.append(piece[last:].encode(ENCODING))
    return b"".join(pieces)


def _misplaced(document: str, offset: int, what: str) -> QuorixError:
    line = document.count("\n", 0, offset) + 1
    column = offset - (document.rfind("\n", 0, offset) + 1) + 1
    return QuorixError(QUORIXEFAULT, message="the request document cannot be sent: %s at line %d, "
                       "column %d %s" % (_describe(document[offset]), line, column, what))


class Client:
    """The library for this process: start() (or entering a with block) starts it, close()
    (or leaving the block) cleans it up, and neither can be done twice in one process.

    timeout    default seconds for each call (0: no limit)
    log_file, log_level, dump_dir    as quorixSetLogFile, quorixSetLogLevel (default 5 with a
                                     log file) and quorixSetRequestPath with dumping on
    """

    def __init__(self, library: Optional[str] = None, *, timeout: int = 30,
                 log_file: Optional[PathArg] = None, log_level: Optional[int] = None,
                 dump_dir: Optional[PathArg] = None) -> None:
        self._lib = load_library(library)
        self.timeout = timeout
        self._log_file = log_file
        self._log_level = log_level
        self._dump_dir = dump_dir
        self._lock = threading.Lock()
        self._started = False
        _clients.add(self)

    # Life.

    def start(self) -> "Client":
        global _life
        with _library_lock:
            if _life != "new":
                raise QuorixError(QUORIXEFAULT, message=(
                    "the quorix library can be started only once per process and it has "
                    "already been started%s; use one Client for the whole process, or a "
                    "subprocess" % (" and cleaned up" if _life == "stopped" else "")))
            code = self._lib.quorixStartup()
            if code != 0:
                raise QuorixError(code, message="quorixStartup failed")
            _life = "started"
        self._started = True
        if self._log_file is not None:
            self.set_log_file(self._log_file, self._log_level if self._log_level is not None
                              else 5)
        if self._dump_dir is not None:
            self.set_dump_dir(self._dump_dir)
        return self

    def close(self) -> None:
        """Cleans the library up (once; later calls do nothing)."""
        global _life
        if not self._started:
            return
        self._started = False
        with _library_lock:
            self._lib.quorixCleanup()
            _life = "stopped"

    def __enter__(self) -> "Client":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    # Settings.

    def set_log_file(self, path: PathArg, level: int = 5) -> None:
        self._check(self._lib.quorixSetLogFile(_bytes(os.fspath(path), "file name")))
        self._check(self._lib.quorixSetLogLevel(int(level)))

    def set_log_level(self, level: int) -> None:
        self._check(self._lib.quorixSetLogLevel(int(level)))

    def set_dump_dir(self, path: PathArg, dump: bool = True) -> None:
        """Dumps every request and reply into the folder path (or stops dumping)."""
        self._check(self._lib.quorixSetRequestPath(_bytes(os.fspath(path), "folder name")))
        self._check(self._lib.quorixSetFileDump(1 if dump else 0))

    # Requests: each returns the reply (the reply data in raw mode) as str.

    def status(self, host: Optional[str] = None, timeout: Optional[int] = None) -> str:
        """Sends a status request to host ("name" or "name:port"; None: localhost:3380). The
        library asks for the reply format of the last request that named one (XML before any
        request did)."""
        return self._call(self._lib.quorixStatusRequest, _bytes(host, "host name"), timeout)

    def request(self, document: Text, raw: bool = False,
                timeout: Optional[int] = None) -> str:
        """Sends a request document (str, encoded as ISO-8859-1 with the characters beyond it
        as character references, or bytes as they are). Safe from several threads: the request
        and the taking of its reply are made under one lock."""
        fn = self._lib.quorixMemRequestRaw if raw else self._lib.quorixMemRequest
        body = document if isinstance(document, bytes) else _document_bytes(document)
        return self._call(fn, body, timeout)

    def request_file(self, path: Optional[PathArg] = None, raw: bool = False,
                     timeout: Optional[int] = None) -> str:
        """Sends the request document in the file path (None: standard input)."""
        fn = self._lib.quorixFileRequestRaw if raw else self._lib.quorixFileRequest
        return self._call(fn, None if path is None else _bytes(os.fspath(path), "file name"),
                          timeout)

    # Inside.

    def _check(self, code: int) -> None:
        if code != 0:
            raise QuorixError(code)

    def _call(self, fn: Callable[[Optional[bytes], int], int], argument: Optional[bytes],
              timeout: Optional[int]) -> str:
        seconds = self.timeout if timeout is None else timeout
        with self._lock:  # the request and the taking of its outcome belong together
            code = fn(argument, int(seconds))
            if code == 0:
                reply = self._take(self._lib.quorixWriteLastReply)
                if reply is None:
                    raise QuorixError(QUORIXEFAULT, message="no reply could be taken")
                return reply
            raise QuorixError(code, self._take(self._lib.quorixWriteLastFault))

    @staticmethod
    def _take(write_last: Callable[[bytes], int]) -> Optional[str]:
        """The last reply or fault as str: the library hands it over only into a file, which
        lives in a private folder for the moment it takes to read it."""
        folder = _private_folder()
        try:
            path = os.path.join(folder, "text")
            if write_last(os.fsencode(path)) != 0:
                return None
            with open(path, "rb") as f:
                return f.read().decode(ENCODING)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class Session:
    """Calls from many threads at once, each with its own reply: every call takes a session of
    the library that no other call is using (a new one when all are busy), keeps it for the
    length of the call and its outcome, and leaves it for the next call. Different sessions
    share no lock across a call, so the calls of different threads overlap. The library must
    have been started (by a Client) first, else QuorixError with code QUORIXNOTINITIALISED.

    timeout    default seconds for each call (0: no limit)
    log_file, log_level, dump_dir    as for Client, for this Session's calls only
    manager    the Manager ("name" or "name:port") of status requests that name none, and of
               requests whose document names none
    async_threads    accepted for older code: the ..._async methods take no thread

    close() (or leaving the with block) frees the library's sessions; a call after it raises
    QuorixError with code QUORIXEFAULT.
    """

    def __init__(self, library: Optional[str] = None, *, timeout: int = 30,
                 log_file: Optional[PathArg] = None, log_level: Optional[int] = None,
                 dump_dir: Optional[PathArg] = None, manager: Optional[str] = None,
                 async_threads: int = 32) -> None:
        self._lib = load_library(library)
        if not hasattr(self._lib, "quorixSessionCreate"):
            raise OSError("the quorix library %s has no sessions" % self._lib._name)
        self.timeout = timeout
        self._lock = threading.Lock()
        # Sessions of the library that no call is using, each as [handle, settings version].
        self._idle: list[list[int]] = []
        self._settings: dict[str, tuple[str, object]] = {}
        self._version = 0
        self._closed = False
        if log_file is not None:
            self._set("log_file", "quorixSessionSetLogFile",
                      _bytes(os.fspath(log_file), "file name"))
            self._set("log_level", "quorixSessionSetLogLevel",
                      int(log_level if log_level is not None else 5))
        if dump_dir is not None:
            self._set("dump_dir", "quorixSessionSetRequestPath",
                      _bytes(os.fspath(dump_dir), "folder name"))
            self._set("dump", "quorixSessionSetFileDump", 1)
        if manager is not None:
            self._set("manager", "quorixSessionSetManager", _bytes(manager, "host name"))
        # The first session is made now, so that a library not started says so here.
        self._release(self._borrow())
        _sessions.add(self)

    def close(self) -> None:
        """Frees the library's sessions (those of calls in flight when their call ends)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            idle, self._idle = self._idle, []
        for handle, _ in idle:
            self._lib.quorixSessionFree(handle)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # Settings: they hold for the calls that start after them.

    def set_log_file(self, path: PathArg, level: int = 5) -> None:
        self._set("log_file", "quorixSessionSetLogFile", _bytes(os.fspath(path), "file name"))
        self._set("log_level", "quorixSessionSetLogLevel", int(level))
        self._release(self._borrow())

    def set_log_level(self, level: int) -> None:
        self._set("log_level", "quorixSessionSetLogLevel", int(level))
        self._release(self._borrow())

    def set_dump_dir(self, path: PathArg, dump: bool = True) -> None:
        """Dumps every request and reply of this Session into the folder path (or stops)."""
        self._set("dump_dir", "quorixSessionSetRequestPath",
                  _bytes(os.fspath(path), "folder name"))
        self._set("dump", "quorixSessionSetFileDump", 1 if dump else 0)
        self._release(self._borrow())

    def set_manager(self, host: str) -> None:
        self._set("manager", "quorixSessionSetManager", _bytes(host, "host name"))
        self._release(self._borrow())

    # Requests: as Client's, each returns the reply (the reply data in raw mode) as str.

    def status(self, host: Optional[str] = None, timeout: Optional[int] = None) -> str:
        """Sends a status request to host (None: the Session's manager, else localhost:3380)."""
        return self._call(self._lib.quorixSessionStatusRequest, _bytes(host, "host name"), timeout)

    def request(self, document: Text, raw: bool = False,
                timeout: Optional[int] = None) -> str:
        """Sends a request document, as Client.request does."""
        fn = self._lib.quorixSessionMemRequestRaw if raw else self._lib.quorixSessionMemRequest
        body = document if isinstance(document, bytes) else _document_bytes(document)
        return self._call(fn, body, timeout)

    def request_file(self, path: Optional[PathArg] = None, raw: bool = False,
                     timeout: Optional[int] = None) -> str:
        """Sends the request document in the file path (None: standard input)."""
        fn = self._lib.quorixSessionFileRequestRaw if raw else self._lib.quorixSessionFileRequest
        return self._call(fn, None if path is None else _bytes(os.fspath(path), "file name"),
                          timeout)

    # The same for asyncio: awaitables driven by the running loop, on its own thread. A task
    # cancelled while it awaits abandons its call (its connection is closed, nothing is kept).

    async def status_async(self, host: Optional[str] = None,
                           timeout: Optional[int] = None) -> str:
        return await self._drive("quorixSessionStartStatusRequest", _bytes(host, "host name"),
                                 timeout)

    async def request_async(self, document: Text, raw: bool = False,
                            timeout: Optional[int] = None) -> str:
        body = document if isinstance(document, bytes) else _document_bytes(document)
        return await self._drive("quorixSessionStartMemRequest" + ("Raw" if raw else ""), body,
                                 timeout)

    async def request_file_async(self, path: Optional[PathArg] = None, raw: bool = False,
                                 timeout: Optional[int] = None) -> str:
        return await self._drive("quorixSessionStartFileRequest" + ("Raw" if raw else ""),
                                 None if path is None else _bytes(os.fspath(path), "file name"),
                                 timeout)

    # Inside.

    def _set(self, key: str, function: str, value: object) -> None:
        with self._lock:
            self._settings[key] = (function, value)
            self._version += 1

    def _borrow(self) -> list[int]:
        """A session of the library for one call, with the Session's current settings."""
        with self._lock:
            if self._closed:
                raise QuorixError(QUORIXEFAULT, message="the session has been closed")
            slot = self._idle.pop() if self._idle else None
            version, settings = self._version, list(self._settings.values())
        if slot is None:
            handle = ctypes.c_void_p()
            code = self._lib.quorixSessionCreate(ctypes.byref(handle))
            if code != 0:
                raise QuorixError(code, message="quorixSessionCreate failed")
            slot = [handle.value, -1]
        if slot[1] != version:
            for function, value in settings:
                code = getattr(self._lib, function)(slot[0], value)
                if code != 0:
                    self._release(slot)
                    raise QuorixError(code, message="%s failed" % function)
            slot[1] = version
        return slot

    def _release(self, slot: list[int]) -> None:
        with self._lock:
            if not self._closed:
                self._idle.append(slot)
                return
        self._lib.quorixSessionFree(slot[0])

    def _call(self, fn: Callable[..., int], argument: Optional[bytes],
              timeout: Optional[int]) -> str:
        seconds = self.timeout if timeout is None else timeout
        slot = self._borrow()
        try:
            return self._outcome(slot[0], fn(slot[0], argument, int(seconds)))
        finally:
            self._release(slot)

    def _outcome(self, handle: int, code: int) -> str:
        """The reply of a call that ended with code, or its QuorixError."""
        if code == 0:
            reply = self._text(self._lib.quorixSessionLastReply, handle)
            if reply is None:
                raise QuorixError(QUORIXEFAULT, message="no reply could be taken")
            return reply
        raise QuorixError(code, self._text(self._lib.quorixSessionLastFault, handle))

    async def _drive(self, start: str, argument: Optional[bytes],
                     timeout: Optional[int]) -> str:
        """Starts the call without waiting and takes its turns on the running loop: the loop
        watches the descriptor the call waits for, or only its time left, and tells the library."""
        import asyncio
        loop = asyncio.get_running_loop()
        lib = self._lib
        if not hasattr(lib, "quorixSessionWaitFor"):
            raise OSError("the quorix library %s has no calls without waiting" % lib._name)
        seconds = self.timeout if timeout is None else timeout
        slot = self._borrow()
        handle = slot[0]
        fd, events, ms = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()

        def wait_for() -> int:
            return lib.quorixSessionWaitFor(handle, ctypes.byref(fd), ctypes.byref(events),
                                            ctypes.byref(ms))
        try:
            code = getattr(lib, start)(handle, argument, int(seconds))
            while code == 0 or code == QUORIXINPROGRESS:
                waits = wait_for()
                if waits == QUORIXTRY_AGAIN:  # it ended as it started
                    break
                if waits != 0:  # nothing to watch could be had: look again soon
                    fd.value, ms.value = -1, min(max(ms.value, 0), 10)
                ready = await _turn(loop, fd.value, events.value, ms.value)
                code = lib.quorixSessionReady(handle, fd.value, ready)
            reply = self._outcome(handle, code)
        except BaseException:
            # A call cut short (the task cancelled, the loop closing) is dropped with its
            # session of the library, so that no later call meets it half way.
            if wait_for() != QUORIXTRY_AGAIN:
                lib.quorixSessionFree(handle)
                raise
            self._release(slot)
            raise
        self._release(slot)
        return reply

    @staticmethod
    def _text(last: Callable[..., int], handle: int) -> Optional[str]:
        """The session's last reply or fault as str, copied straight from the library."""
        text, length = ctypes.c_void_p(), ctypes.c_size_t()
        if last(handle, ctypes.byref(text), ctypes.byref(length)) != 0:
            return None
        if not length.value:
            return ""
        return ctypes.string_at(text.value, length.value).decode(ENCODING)

    def _after_fork_in_child(self) -> None:
        """The child has none of the parent's threads: its locks are new, and the calls that were
        in flight keep their sessions."""
        self._lock = threading.Lock()


async def _turn(loop: "asyncio.AbstractEventLoop", fd: int, events: int, ms: int) -> int:
    """Waits on loop for fd to be ready for events (_WAIT_READ, _WAIT_WRITE) or for ms
    milliseconds to pass (-1: no limit): the events that came, 0 when the time passed. The
    descriptor is unwatched before the library goes on with it, since it may close it."""
    future = loop.create_future()

    def wake(ready: int) -> None:
        if not future.done():
            future.set_result(ready)

    reading = fd >= 0 and bool(events & _WAIT_READ)
    writing = fd >= 0 and bool(events & _WAIT_WRITE)
    if reading:
        loop.add_reader(fd, wake, _WAIT_READ)
    if writing:
        loop.add_writer(fd, wake, _WAIT_WRITE)
    timer = loop.call_later(ms / 1000.0, wake, 0) if ms >= 0 else None
    try:
        return await future
    finally:
        if reading:
            loop.remove_reader(fd)
        if writing:
            loop.remove_writer(fd)
        if timer is not None:
            timer.cancel()
