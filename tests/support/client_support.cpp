// SPDX-License-Identifier: MIT
#include "client_support.h"

#include <gtest/gtest.h>

#include "tempdir.h"

namespace {

std::string take(int (*write)(const char *)) {
  TempDir dir;
  std::string path = dir.file("slot.xml");
  int code = write(&path[0]);
  // Any other non-zero code fails the test, yet the file is still read.
  if (code == QUORIXTRY_AGAIN)
    return "<none>";
  EXPECT_EQ(code, 0);
  return read_file(path);
}

std::string look(QuorixSession *session, int (*slot)(QuorixSession *, const char **, size_t *)) {
  const char *text = nullptr;
  size_t length = 0;
  int code = slot(session, &text, &length);
  // An empty slot must also yield a null text and zero length; try-again with either one set falls
  // through and fails the check below.
  if (code == QUORIXTRY_AGAIN && !text && length == 0)
    return "<none>";
  EXPECT_EQ(code, 0);
  // Copying by length keeps zero bytes inside the text, and "<null>" tells success without a text
  // from an empty slot.
  return text ? std::string(text, length) : "<null>";
}

// Takes the first open and the first close after it; if either is missing the result is empty. For
// "<faultcode>7</faultcode>", a moves from 0 to 11, b is 12, and one character is returned.
std::string between(const std::string &text, const std::string &open, const std::string &close) {
  size_t a = text.find(open);
  if (a == std::string::npos)
    return "";
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

} // namespace

void start_library_once() {
  static bool started = false;
  if (!started) {
    // A failed assertion returns from here with started still false, so the next caller tries
    // again. The flag has no lock.
    ASSERT_EQ(quorixStartup(), 0);
    started = true;
  }
}

std::string take_last_reply() { return take(quorixWriteLastReply); }
std::string take_last_fault() { return take(quorixWriteLastFault); }
std::string session_reply(QuorixSession *session) { return look(session, quorixSessionLastReply); }
std::string session_fault(QuorixSession *session) { return look(session, quorixSessionLastFault); }

std::string request_doc(const std::string &server, const std::string &format,
                        const std::string &data) {
  // The arguments go in unescaped: data can therefore carry markup, but a quote or ampersand in
  // server or format would break the document.
  std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\">"
                    "<quorixrequest><user sid=\"s1\"/><client origin=\"test\" host=\"test\"/>";
  if (!server.empty())
    doc += "<server host=\"" + server + "\"/>";
  doc += "<service name=\"tests\" entrypoint=\"run\"/><requestdata";
  if (!format.empty())
    doc += " format=\"" + format + "\"";
  doc += ">" + data + "</requestdata></quorixrequest></vorel>";
  return doc;
}

std::string text_page(const std::string &message) {
  return "=== Vantorell Quorix ===\nError 1003\nQuorix Error\n" + message +
         "\n========================================\nPowered by Vantorell Quorix\n";
}

// Entities in the text come back as they stand in the document, not decoded.
std::string fault_text(const std::string &fault) {
  return between(fault, "<faultstring>", "</faultstring>");
}

std::string fault_code(const std::string &fault) {
  return between(fault, "<faultcode>", "</faultcode>");
}
