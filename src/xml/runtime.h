// SPDX-License-Identifier: MIT
// The XML runtime on Xerces-C: start and stop, the ISO-8859-1 transcoder, ids for in-memory
// input sources, and the one signal of running out of memory inside the XML side.
#pragma once
#include <memory>
#include <xercesc/util/XercesDefs.hpp>

// Thrown inside the XML side wherever the library's own allocation fails (a target that cannot
// grow, a copy or a name that cannot be made); never leaves it.
struct QrxOutOfMemory {};

// Starts Xerces-C and the transcoder: 0, or -1 with nothing held.
int qrx_xml_init();
// Releases the kept parsers of every set (xml/parser.h) and the transcoder and terminates
// Xerces-C.
void qrx_xml_terminate();
// Around fork(), called by the client's handlers while they hold the client lock: the lock of the
// sets of kept parsers is taken before, given back in the parent and made free in the child,
// whose ids then carry its own process id.
void qrx_xml_before_fork();
void qrx_xml_after_fork(bool child);
// A new id "pid_counter" from operator new[] (release with delete[]); null when memory runs out.
char *qrx_xml_buffer_id();
// The same id as XMLCh, as an input source takes it without a transcoder of the system's own
// (release with delete[]); null when memory runs out.
XMLCh *qrx_xml_wide_buffer_id();
// text as XMLCh, one character per byte, from operator new[] (release with delete[]); null for
// null or when memory runs out.
XMLCh *qrx_xml_transcode(const char *text);

// An owned XMLCh text or id from the functions above.
using XmlText = std::unique_ptr<XMLCh[]>;
// qrx_xml_transcode(text) owned; throws QrxOutOfMemory where that gives null (null text too).
XmlText qrx_xml_transcode_or_throw(const char *text);
