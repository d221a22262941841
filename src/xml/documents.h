// SPDX-License-Identifier: MIT
// The message dialect as the library writes it: fault and status request documents, the names
// that fill their client and server elements, and the reply format codes.
#pragma once
#include <cstdint>

#include "util/memory.h"

// The XML declaration that opens every document of the dialect.
const char QRX_XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Origin, client host and Manager host, borrowed from whoever owns them; each may be null
// (written as "").
struct EndpointNames {
  const char *origin;
  const char *clientHost;
  const char *managerHost;
};

// The form of reply data in raw mode.
enum ReplyFormat : int {
  QRX_FORMAT_XML = 0,
  QRX_FORMAT_HTML = 1,
  QRX_FORMAT_WML = 2,
  QRX_FORMAT_TEXT = 3,
};

// The fault document for text and code, as a heap string; null when memory runs out.
QrxText qrx_xml_fault_doc(const EndpointNames *names, const char *text, int code);
// The fault document of a fault that the Manager sent in its own words: text and code are XML
// text, written as they are; otherwise as qrx_xml_fault_doc. Null when memory runs out.
QrxText qrx_xml_manager_fault_doc(const EndpointNames *names, const char *text, const char *code);
// The status request document asking for format, naming the Manager host and port (written as
// the unsigned number it is), as a heap string; null when memory runs out.
QrxText qrx_xml_status_doc(int format, const EndpointNames *names, uint16_t port);
// The ReplyFormat code of a format name (case-insensitive, exact), or fallback.
int qrx_xml_format_code(const char *name, int fallback);
