/* SPDX-License-Identifier: MIT */
/*
 * quorix.h - the client library for the Quorix Manager.
 *
 * A program starts the library once with quorixStartup(), sends requests (XML documents of the
 * vorel dialect) with the request functions, reads the last reply or the last fault with
 * quorixWriteLastReply() / quorixWriteLastFault(), and stops it with quorixCleanup().
 *
 * Every function returns an int result code: 0 for success or one of the QUORIX... codes below.
 * String arguments are NUL-terminated ISO-8859-1 byte strings; the library only reads them.
 * Timeouts are whole seconds for the whole call; 0 or less means no limit.
 *
 * Threads: calls from several threads are served one at a time, but the last-reply and
 * last-fault slots are shared by the whole process. A thread that sends a request and hands the
 * reply to a file in a second call may get nothing, or another thread's reply, when a request of
 * another thread runs in between. Either use quorixFileRequestReply() or
 * quorixFileRequestReplyRaw(), which send and write the outcome in one step, or hold a lock of
 * your own around each request and its quorixWriteLastReply() / quorixWriteLastFault().
 *
 * Files: a file is written whole or the call fails with QUORIXEFAULT (a full disk, a full device,
 * a folder that is read-only or has gone, an error when the file is closed). A file that the
 * failed call created is removed again; an existing regular file it was to replace is left
 * empty; a device or a FIFO at the path is never emptied, and a symbolic link is never removed
 * (a regular file it leads to is treated as an existing file).
 */
#ifndef QUORIX_H
#define QUORIX_H

#if defined(QUORIX_BUILDING)
#define QUORIX_API __attribute__((visibility("default")))
#else
#define QUORIX_API
#endif

#include <stddef.h>

/* The version of this header; quorixResultText() and the rest came with 1.0.0. */
#define QUORIX_VERSION_MAJOR 1
#define QUORIX_VERSION_MINOR 0
#define QUORIX_VERSION_PATCH 0
#define QUORIX_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QUORIXEFAULT 10014         /* "Bad argument" */
#define QUORIXDOWN 10050           /* "Quorix subsystem is down" (returned by no function) */
#define QUORIXTIMEDOUT 10060       /* the answer did not come in time */
#define QUORIXCONNREFUSED 10061    /* "Quorix manager unavailable" */
#define QUORIXSYSNOTREADY 10091    /* "Quorix subsystem unavailable" */
#define QUORIXNOTINITIALISED 10093 /* "Successful Quorix startup not yet performed" */
#define QUORIXTRY_AGAIN 11002      /* "Server error" */
#define QUORIXINPROGRESS 10036     /* "Call in progress": started without waiting, not ended */

/* The text of a result code: "Success" for 0, "Request timed out" for QUORIXTIMEDOUT, the texts
 * quoted above for the others, and "Unknown result code" for any other number. A static string;
 * it needs no quorixStartup() and may be called from any thread. */
QUORIX_API const char *quorixResultText(int code);

/* Sending profiles: how requests are written and sent (see quorixSessionSetProfile()). */
#define QUORIX_PROFILE_CLASSIC 0  /* the form the Managers that exist expect: the default */
#define QUORIX_PROFILE_STANDARD 1 /* the form standard HTTP servers and SOAP toolkits expect */

/* "Initialise the Quorix request subsystem"
 * Once per process. A second call, or a call after quorixCleanup(), returns QUORIXEFAULT.
 * The environment variable QUORIX_PROFILE is read here, once: "standard" gives the functions
 * below and every new session the standard profile (any other value or none: the classic one). */
QUORIX_API int quorixStartup(void);

/* "Shut down the Quorix request subsystem and relase memory" */
QUORIX_API int quorixCleanup(void);

/* "Set the file dump path": the folder for request and reply dumps (null: QUORIXEFAULT). */
QUORIX_API int quorixSetRequestPath(const char *path);

/* "Set the file dump flag": non-zero dumps every request and reply to files. */
QUORIX_API int quorixSetFileDump(int dump);

/* "Set the log file" (null: QUORIXEFAULT). */
QUORIX_API int quorixSetLogFile(const char *path);

/* "Set the log level": 0 logs nothing; 1 errors, 2 warnings, 5 requests, 6 replies, 7 steps. */
QUORIX_API int quorixSetLogLevel(int level);

/* "Generate a status request and send to the Manager"
 * host: null for the Manager of the settings, or "name" or "name:port" for this call only. */
QUORIX_API int quorixStatusRequest(const char *host, int timeout);

/* "Send the specified request to the Manager" */
QUORIX_API int quorixMemRequest(const char *req, int timeout);

/* "Send specified request and save unpacked replydata" */
QUORIX_API int quorixMemRequestRaw(const char *req, int timeout);

/* "Read the specified file and send request to the Manager" (null path: standard input) */
QUORIX_API int quorixFileRequest(const char *path, int timeout);

/* "Read the specified request file, send it to the Manager, and write reply"
 * The outcome (reply or fault) is written to reppath within the same call, so no other thread's
 * request can come in between. When it cannot be written whole the result is QUORIXEFAULT, and
 * the outcome stays in its slot for quorixWriteLastReply() or quorixWriteLastFault(). */
QUORIX_API int quorixFileRequestReply(const char *reqpath, const char *reppath, int timeout);

/* "Read file request and save unpacked replydata" */
QUORIX_API int quorixFileRequestRaw(const char *path, int timeout);

/* "Read the request file, send it to the Manager, and write replydata"
 * As quorixFileRequestReply(), with the unpacked reply data. */
QUORIX_API int quorixFileRequestReplyRaw(const char *reqpath, const char *reppath, int timeout);

/* "Write the vorel data from last request": QUORIXTRY_AGAIN when there is none.
 * The text is handed over once: a second call returns QUORIXTRY_AGAIN. When the file cannot be
 * written whole the result is QUORIXEFAULT and the slot keeps its text, to be written elsewhere.
 * The slot holds the reply to the last request of any thread (see Threads above). */
QUORIX_API int quorixWriteLastReply(const char *path);

/* "Write the vorel data from last fault": QUORIXTRY_AGAIN when there is none.
 * Handed over once, and kept when it cannot be written whole (QUORIXEFAULT), as above. */
QUORIX_API int quorixWriteLastFault(const char *path);

/*
 * Sessions: many calls at once.
 *
 * A session is one caller's own settings (log file and level, dump flag and folder, the default
 * Manager) and its own last reply and last fault, and makes every kind of call the functions
 * above make. One session is used by one thread at a time; calls of different sessions run in
 * parallel, and beside the functions above, which stay one call at a time. Sessions share the
 * request counter (request ids and dump file names stay unique in the process) and may share a
 * log file, whose lines stay whole.
 *
 * A session is made after quorixStartup() (before it: QUORIXNOTINITIALISED) and freed by its
 * caller. quorixCleanup() waits for the session calls in progress; afterwards every session
 * function but quorixSessionFree() returns QUORIXNOTINITIALISED. fork() waits for the session
 * calls in progress too, and in the child every session works as it did in the parent.
 * A NULL session is QUORIXEFAULT.
 */
/* One declaration a line, as the manual pages show them. */
/* clang-format off */
typedef struct QuorixSession QuorixSession; /* one caller's own settings and slots */

/* A new session in *session, with nothing logged or dumped and the Manager "localhost:3380".
 * QUORIXNOTINITIALISED before quorixStartup() or after quorixCleanup(); QUORIXSYSNOTREADY when
 * memory runs out (*session is then NULL). */
QUORIX_API int quorixSessionCreate(QuorixSession **session);

/* Frees the session and its slots (NULL ignored: 0); also after quorixCleanup(). */
QUORIX_API int quorixSessionFree(QuorixSession *session);

/* The session's log file (NULL: QUORIXEFAULT) and level, as quorixSetLogFile() and
 * quorixSetLogLevel() for the process. */
QUORIX_API int quorixSessionSetLogFile(QuorixSession *session, const char *path);
QUORIX_API int quorixSessionSetLogLevel(QuorixSession *session, int level);

/* The session's dump folder (NULL: QUORIXEFAULT) and dump flag, as quorixSetRequestPath() and
 * quorixSetFileDump(). */
QUORIX_API int quorixSessionSetRequestPath(QuorixSession *session, const char *dir);
QUORIX_API int quorixSessionSetFileDump(QuorixSession *session, int flag);

/* The Manager of the session's requests that name none, and of its status requests without a
 * host: "name" or "name:port" (default "localhost:3380"), or "https://name:port" for TLS; NULL or
 * a bad port: QUORIXEFAULT. */
QUORIX_API int quorixSessionSetManager(QuorixSession *session, const char *host);

/* The session's sending profile (a new session takes the one QUORIX_PROFILE gave at start-up):
 * QUORIX_PROFILE_CLASSIC writes every request as the functions above do by default: header lines
 * ended by a bare line feed, Host the Manager's address, the envelope's SOAP-ENV bound to the
 * encoding namespace, and the sending side shut once the request has gone out.
 * QUORIX_PROFILE_STANDARD ends header lines with CR LF, names the Manager as given, with its port,
 * in Host, binds SOAP-ENV to the SOAP 1.1 envelope namespace, sends Accept-Encoding: identity, and
 * keeps the sending side open (Content-Length and Connection: close say where the request ends).
 * Another value: QUORIXEFAULT. */
QUORIX_API int quorixSessionSetProfile(QuorixSession *session, int profile);

/* The forward proxy of the session's requests: "http://host:port" (port 80 without one), or NULL
 * or "" for none (the default); the Manager is named to it in the request line. A URL of another
 * scheme, with a user name, or with a bad port: QUORIXEFAULT, and the setting stays as it was
 * (also with QUORIXSYSNOTREADY when memory runs out).
 * It replaces what quorixSessionSetProxyFromEnvironment() took. */
QUORIX_API int quorixSessionSetProxy(QuorixSession *session, const char *url);
/* Takes the session's proxies from the environment, now: http_proxy (else HTTP_PROXY) for plain
 * Managers, https_proxy (else HTTPS_PROXY) for Managers over TLS, and no_proxy (else NO_PROXY),
 * a list of host names (a domain covers its hosts; "*" every host) reached directly. None set:
 * no proxy. A proxy there that cannot be read: QUORIXEFAULT, and the settings stay as they were.
 * A session never reads the environment's proxies unless this is called. */
QUORIX_API int quorixSessionSetProxyFromEnvironment(QuorixSession *session);
/* Non-zero: plain requests, too, go to the Manager through a tunnel that CONNECT opens at the
 * proxy (default 0). A proxy that refuses the tunnel fails the call with QUORIXCONNREFUSED. */
QUORIX_API int quorixSessionSetProxyTunnel(QuorixSession *session, int tunnel);

/* TLS. A Manager written "https://name:port" (in a request's server element, a status request's
 * host or quorixSessionSetManager()) is reached over TLS 1.2 or newer; with quorixSessionSetTls()
 * on, every call of the session is. The certificate is verified and must name the Manager as it
 * is written; a Manager that fails that is unavailable (QUORIXCONNREFUSED) and is sent nothing.
 * The certificates trusted are the system's, or those of the PEM file given to
 * quorixSessionSetCaFile() (NULL: the system's again). The fifteen functions, and new sessions,
 * take the file that the environment variable QUORIX_CA_FILE names at quorixStartup(). */
QUORIX_API int quorixSessionSetTls(QuorixSession *session, int on);
QUORIX_API int quorixSessionSetCaFile(QuorixSession *session, const char *path);

/* The request functions of the session, as quorixMemRequest() and the others above, with the
 * session's settings and slots. */
QUORIX_API int quorixSessionMemRequest(QuorixSession *session, const char *request, int timeout);
QUORIX_API int quorixSessionMemRequestRaw(QuorixSession *session, const char *request, int timeout);
QUORIX_API int quorixSessionFileRequest(QuorixSession *session, const char *path, int timeout);
QUORIX_API int quorixSessionFileRequestRaw(QuorixSession *session, const char *path, int timeout);
QUORIX_API int quorixSessionFileRequestReply(QuorixSession *session, const char *reqpath, const char *reppath, int timeout);
QUORIX_API int quorixSessionFileRequestReplyRaw(QuorixSession *session, const char *reqpath, const char *reppath, int timeout);
QUORIX_API int quorixSessionStatusRequest(QuorixSession *session, const char *host, int timeout);

/* The session's last reply / fault to a file, once, as quorixWriteLastReply() and
 * quorixWriteLastFault(). */
QUORIX_API int quorixSessionWriteLastReply(QuorixSession *session, const char *path);
QUORIX_API int quorixSessionWriteLastFault(QuorixSession *session, const char *path);

/* The last reply / fault itself: *text and *length stay valid until the session's next call or
 * its free; QUORIXTRY_AGAIN (text NULL, length 0) when the slot is empty. Does not empty it.
 * NULL text or length: QUORIXEFAULT. */
QUORIX_API int quorixSessionLastReply(QuorixSession *session, const char **text, size_t *length);
QUORIX_API int quorixSessionLastFault(QuorixSession *session, const char **text, size_t *length);

/*
 * Calls without waiting: many calls in flight on one thread.
 *
 * A session can start a call and return at once; the caller's own loop (poll, epoll, or any
 * other) then waits for what the call waits for and tells the session when that is ready, until
 * the call has ended. The bytes on the wire, the result code, the slots, the dumps and the log
 * lines are those of the blocking call of the same name. At most one call is in flight per
 * session; while it is, the session's setters and its blocking calls return QUORIXEFAULT, and its
 * free drops the call. The work on the answer (reading, judging, rendering) runs inside
 * quorixSessionReady(), on the caller's thread; names are looked up without blocking too, and
 * their time counts against the call's limit. A file request reads its file when it starts.
 */
enum {
  QUORIXWAITREAD = 1, /* wait until the descriptor is readable */
  QUORIXWAITWRITE = 2 /* wait until the descriptor is writable */
};

/* Start the call of the session's function of the same name without Start, and return at once:
 * 0 when it is in flight, or the call's result code when it ended at once (its outcome is then in
 * the slots, as the blocking call leaves it). QUORIXEFAULT while another call is in flight. */
QUORIX_API int quorixSessionStartMemRequest(QuorixSession *session, const char *request, int timeout);
QUORIX_API int quorixSessionStartMemRequestRaw(QuorixSession *session, const char *request, int timeout);
QUORIX_API int quorixSessionStartFileRequest(QuorixSession *session, const char *path, int timeout);
QUORIX_API int quorixSessionStartFileRequestRaw(QuorixSession *session, const char *path, int timeout);
QUORIX_API int quorixSessionStartStatusRequest(QuorixSession *session, const char *host, int timeout);

/* What the call in flight waits for: *fd (-1: only time) becoming ready for *events
 * (QUORIXWAITREAD, QUORIXWAITWRITE), within *timeoutMs milliseconds (-1: no limit). Ask again
 * after each quorixSessionReady(): the descriptor may change. QUORIXTRY_AGAIN without a call in
 * flight; NULL fd, events or timeoutMs: QUORIXEFAULT. */
QUORIX_API int quorixSessionWaitFor(QuorixSession *session, int *fd, int *events, int *timeoutMs);

/* Go on with the call in flight, without blocking: fd is ready for events, or (events 0) the time
 * has passed. QUORIXINPROGRESS while the call goes on; once it has ended, its result code, with
 * its slots filled. QUORIXTRY_AGAIN without a call in flight. */
QUORIX_API int quorixSessionReady(QuorixSession *session, int fd, int events);

/* A set of calls in flight waited for with poll(), for a caller without a loop of its own. */
typedef struct QuorixMulti QuorixMulti;

/* A new empty set in *multi (NULL: QUORIXEFAULT; QUORIXSYSNOTREADY when memory runs out). */
QUORIX_API int quorixMultiCreate(QuorixMulti **multi);
/* Frees the set (NULL ignored: 0); its sessions stay, with their calls in flight. */
QUORIX_API int quorixMultiFree(QuorixMulti *multi);
/* Adds a session whose call is in flight, once (none in flight: QUORIXTRY_AGAIN). */
QUORIX_API int quorixMultiAdd(QuorixMulti *multi, QuorixSession *session);
/* Waits at most timeoutMs milliseconds (-1: until a call needs to go on) and lets every call
 * whose wait has ended go on; the calls still in flight into *running (when not NULL). */
QUORIX_API int quorixMultiWait(QuorixMulti *multi, int timeoutMs, int *running);
/* A session whose call has ended, taken out of the set, with its result code: 0, or
 * QUORIXTRY_AGAIN when none has ended since. */
QUORIX_API int quorixMultiNext(QuorixMulti *multi, QuorixSession **session, int *result);
/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_H */
