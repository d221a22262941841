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

/* "Initialise the Quorix request subsystem"
 * Once per process. A second call, or a call after quorixCleanup(), returns QUORIXEFAULT. */
QUORIX_API int quorixStartup(void);

/* "Shut down the Quorix request subsystem and relase memory" */
QUORIX_API int quorixCleanup(void);

/* "Set the file dump path": the folder for request and reply dumps (null: QUORIXEFAULT). */
QUORIX_API int quorixSetRequestPath(const char *path);

/* "Set the file dump flag": non-zero dumps every request and reply to files. */
QUORIX_API int quorixSetFileDump(int dump);

/* "Set the log file" (null: QUORIXEFAULT). */
QUORIX_API int quorixSetLogFile(const char *path);

/* "Set the log level": 0 logs nothing; 1 errors, 2 warnings, 5 requests, 6 replies. */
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

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_H */
