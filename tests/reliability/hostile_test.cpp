// SPDX-License-Identifier: MIT
// A hostile Manager: end-to-end calls through the public functions against answers built to hurt
// the client (entities that reach outside, expansion bombs, answers that never end, come one byte
// at a time, break off, or carry bytes no text should hold). Every call must end within its time
// limit, in a stated result code and fault, without touching anything outside the answer and
// with its memory bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "answered_call.h"
#include "client/state.h"
#include "client_support.h"
#include "tempdir.h"
#include "test_manager.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string kNoAnswer = "Request timeout or incomplete replydata.";
const std::string kNoBody = "No HTTP body sent from server.";
const std::string kBadData = "Parse error reading reply data.";
const std::string kMarker = "MARKER-7f3a9c-the-file-was-read";

// Resident and peak resident memory of this process in KiB, from /proc/self/status.
long status_kb(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::stol(line.substr(prefix.size()));
  return -1;
}

// Measures how far the peak resident memory rises above where it stood when made.
class PeakMemory {
public:
  PeakMemory() {
    // Writing 5 to clear_refs resets the peak to the current size; where that is not allowed,
    // only a new peak counts.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    base_ = reset ? status_kb("VmRSS") : status_kb("VmHWM");
  }
  long growth_mb() const { return (status_kb("VmHWM") - base_) / 1024; }

private:
  long base_;
};

// A long text cut for a failure message.
std::string shown(const std::string &text) {
  if (text.size() <= 300)
    return text;
  return text.substr(0, 300) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A listener on loopback that nobody serves: a connection made to it stays in its queue, so
// whether the client ever connected can be seen afterwards.
class Listener {
public:
  Listener() : listener_(16) {
    if (!listener_.ok())
      ADD_FAILURE() << "listener: errno " << listener_.error();
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  bool connected() const {
    pollfd entry{listener_.fd(), POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }
  // Connects to the listener as a client would; true when the connection was made.
  bool connect_once() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener_.port());
    bool made = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
      close(fd);
    return made;
  }

private:
  wire::Listener listener_;
};

// Watches a file for being opened or read.
class OpenWatch {
public:
  explicit OpenWatch(const std::string &path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) < 0)
      ADD_FAILURE() << "inotify: errno " << errno;
  }
  ~OpenWatch() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool touched() const {
    char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

private:
  int fd_ = -1;
};

class Hostile : public AnsweredCall {
protected:
  TempDir dir_;
};

// A plain-format reply whose htmldata holds text as written (markup and references included).
std::string plain_reply(const std::string &text) {
  return wire::reply_document("plain", "<htmldata>" + text + "</htmldata>");
}

// The document with a document type declaration inserted after its XML declaration.
std::string with_doctype(const std::string &document, const std::string &doctype) {
  return kDecl + doctype + document.substr(kDecl.size());
}

// ---------------------------------------------------------------------------------------------
// External entities and DTDs: the client reads only the answer. Each case names a local file
// (watched for being opened) or a loopback URL (a listener that records connections).

enum class Level { Envelope, Document };
enum class Reach { GeneralEntity, ParameterEntity, ExternalDtd };

struct ExternalCase {
  const char *name;
  Level level;
  Reach reach;
  bool url; // a loopback URL, else a local file
  bool raw;
  int code;
  std::string reply; // "<doc>": the reply document verbatim; "<none>": empty slot
  std::string faultText;
};
void PrintTo(const ExternalCase &c, std::ostream *os) { *os << c.name; }

std::string doctype_for(const std::string &root, Reach reach, const std::string &source) {
  switch (reach) {
  case Reach::GeneralEntity:
    return "<!DOCTYPE " + root + " [<!ENTITY x SYSTEM \"" + source + "\">]>";
  case Reach::ParameterEntity:
    return "<!DOCTYPE " + root + " [<!ENTITY % x SYSTEM \"" + source + "\"> %x;]>";
  case Reach::ExternalDtd:
    return "<!DOCTYPE " + root + " SYSTEM \"" + source + "\">";
  }
  return "";
}

class External : public Hostile, public ::testing::WithParamInterface<ExternalCase> {};

TEST_P(External, NothingOutsideTheAnswerIsRead) {
  const ExternalCase &ec = GetParam();
  std::string marker = dir_.file("marker.txt");
  ASSERT_TRUE(write_file(marker, kMarker));
  Listener listener;
  OpenWatch watch(marker);
  const std::string source = ec.url ? listener.url("/marker.txt") : "file://" + marker;
  const std::string reference = ec.reach == Reach::GeneralEntity ? "&x;" : "";

  std::string document, answer;
  if (ec.level == Level::Document) {
    document = with_doctype(plain_reply("before" + reference + "after"),
                            doctype_for("vorel", ec.reach, source));
    answer = wire::soap_answer(document);
  } else {
    document = plain_reply("inside");
    std::string envelope = wire::envelope(document);
    envelope = with_doctype(envelope, doctype_for("SOAP-ENV:Envelope", ec.reach, source));
    const std::string close = "</SOAP-ENV:Body>";
    envelope.insert(envelope.find(close), reference);
    answer = http_200(envelope);
  }
  manager_.push(Script::raw(answer));

  EXPECT_EQ(call("plain", ec.raw, 5), ec.code);
  EXPECT_LT(elapsed_, 5.0);
  EXPECT_EQ(reply_, ec.reply == "<doc>" ? document : ec.reply);
  EXPECT_EQ(fault_text(fault_), ec.faultText) << fault_;
  EXPECT_EQ(reply_.find(kMarker), std::string::npos);
  EXPECT_EQ(fault_.find(kMarker), std::string::npos);
  EXPECT_FALSE(watch.touched()) << "the marker file was opened";
  EXPECT_FALSE(listener.connected()) << "the client connected to the URL";

  // Both watches do see what they watch for.
  EXPECT_EQ(read_file(marker), kMarker);
  EXPECT_TRUE(watch.touched());
  EXPECT_TRUE(listener.connect_once());
  EXPECT_TRUE(listener.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Table, External,
    ::testing::Values(
        // In the document nothing is fetched: the reply is handed over verbatim, and in raw mode
        // an entity that is not there ends the scan for the texts, so the page is empty.
        ExternalCase{"document_entity_file", Level::Document, Reach::GeneralEntity, false, false, 0,
                     "<doc>", ""},
        ExternalCase{"document_entity_url", Level::Document, Reach::GeneralEntity, true, false, 0,
                     "<doc>", ""},
        ExternalCase{"document_entity_file_raw", Level::Document, Reach::GeneralEntity, false, true,
                     0, "", ""},
        ExternalCase{"document_entity_url_raw", Level::Document, Reach::GeneralEntity, true, true,
                     0, "", ""},
        ExternalCase{"document_parameter_file_raw", Level::Document, Reach::ParameterEntity, false,
                     true, 0, "", ""},
        ExternalCase{"document_parameter_url_raw", Level::Document, Reach::ParameterEntity, true,
                     true, 0, "", ""},
        // An external DTD subset is simply not read.
        ExternalCase{"document_dtd_file_raw", Level::Document, Reach::ExternalDtd, false, true, 0,
                     "beforeafter", ""},
        ExternalCase{"document_dtd_url_raw", Level::Document, Reach::ExternalDtd, true, true, 0,
                     "beforeafter", ""},
        // In the envelope an external entity is refused: the answer cannot be unwrapped, and it
        // is the fault of reply data that cannot be read.
        ExternalCase{"envelope_entity_file", Level::Envelope, Reach::GeneralEntity, false, false,
                     QUORIXTRY_AGAIN, "<none>", kBadData},
        ExternalCase{"envelope_entity_url", Level::Envelope, Reach::GeneralEntity, true, false,
                     QUORIXTRY_AGAIN, "<none>", kBadData},
        ExternalCase{"envelope_parameter_file", Level::Envelope, Reach::ParameterEntity, false,
                     false, QUORIXTRY_AGAIN, "<none>", kBadData},
        ExternalCase{"envelope_parameter_url", Level::Envelope, Reach::ParameterEntity, true, false,
                     QUORIXTRY_AGAIN, "<none>", kBadData},
        ExternalCase{"envelope_dtd_file", Level::Envelope, Reach::ExternalDtd, false, false, 0,
                     "<doc>", ""},
        ExternalCase{"envelope_dtd_url", Level::Envelope, Reach::ExternalDtd, true, false, 0,
                     "<doc>", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Entity expansion: a bomb fails within the time limit, and memory stays far below what the
// expansion would take.

enum class Blowup { Laughs, Wide, Defaults };

// The document type declaration of a blowup and what the content refers to it with.
//   Laughs: ten levels of ten references each, 10^9 copies of "lol" if nothing stopped it.
//   Wide: one entity of 100 KB referenced 9000 times, few expansions but 900 MB of text.
//   Defaults: an attribute default of 1000 bytes that 9000 empty elements would carry.
std::string blowup_doctype(const std::string &root, Blowup kind) {
  std::string doctype = "<!DOCTYPE " + root + " [";
  switch (kind) {
  case Blowup::Laughs:
    doctype += "<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 9; ++level) {
      doctype += "<!ENTITY l" + std::to_string(level) + " \"";
      for (int i = 0; i < 10; ++i)
        doctype += "&l" + std::to_string(level - 1) + ";";
      doctype += "\">";
    }
    break;
  case Blowup::Wide:
    doctype += "<!ENTITY w \"" + std::string(100 * 1024, 'w') + "\">";
    break;
  case Blowup::Defaults:
    doctype += "<!ATTLIST e a CDATA \"" + std::string(1000, 'd') + "\">";
    break;
  }
  return doctype + "]>";
}

std::string blowup_content(Blowup kind) {
  std::string content;
  switch (kind) {
  case Blowup::Laughs:
    return "&l9;";
  case Blowup::Wide:
    for (int i = 0; i < 9000; ++i)
      content += "&w;";
    return content;
  case Blowup::Defaults:
    for (int i = 0; i < 9000; ++i)
      content += "<e/>";
    return content;
  }
  return content;
}

struct BombCase {
  const char *name;
  Level level;
  Blowup kind;
  std::string format; // of the request and of the reply's replydata
  bool raw;
  int code;
  std::string reply; // "<doc>": the reply document verbatim
  std::string faultText;
};
void PrintTo(const BombCase &c, std::ostream *os) { *os << c.name; }

class Bomb : public Hostile, public ::testing::WithParamInterface<BombCase> {};

TEST_P(Bomb, FailsInTimeWithMemoryBounded) {
  const BombCase &bc = GetParam();
  std::string document, answer;
  if (bc.level == Level::Document) {
    document = with_doctype(
        wire::reply_document(bc.format, "<htmldata>" + blowup_content(bc.kind) + "</htmldata>"),
        blowup_doctype("vorel", bc.kind));
    answer = wire::soap_answer(document);
  } else {
    document = wire::reply_document(bc.format, "<htmldata>inside</htmldata>");
    std::string envelope =
        with_doctype(wire::envelope(document), blowup_doctype("SOAP-ENV:Envelope", bc.kind));
    const std::string close = "</SOAP-ENV:Body>";
    envelope.insert(envelope.find(close), blowup_content(bc.kind));
    answer = http_200(envelope);
  }
  manager_.push(Script::raw(answer));
  PeakMemory peak;
  EXPECT_EQ(call(bc.format, bc.raw, 10), bc.code);
  EXPECT_LT(elapsed_, 10.0);
  EXPECT_LT(peak.growth_mb(), 200) << "peak memory grew by " << peak.growth_mb() << " MB";
  std::printf("[ figure   ] %s: %.2f s, peak memory +%ld MB\n", bc.name, elapsed_,
              peak.growth_mb());
  const std::string &expected = bc.reply == "<doc>" ? document : bc.reply;
  EXPECT_TRUE(reply_ == expected) << shown(reply_);
  EXPECT_EQ(fault_text(fault_), bc.faultText) << shown(fault_);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bomb,
    ::testing::Values(
        // In the envelope the answer cannot be unwrapped, in the reply it cannot be judged: either
        // way it is the fault of reply data that cannot be read, in raw XML too, and the error
        // page of that fault in the other formats.
        BombCase{"envelope_laughs", Level::Envelope, Blowup::Laughs, "plain", false,
                 QUORIXTRY_AGAIN, "<none>", kBadData},
        BombCase{"envelope_wide", Level::Envelope, Blowup::Wide, "plain", false, QUORIXTRY_AGAIN,
                 "<none>", kBadData},
        BombCase{"envelope_defaults", Level::Envelope, Blowup::Defaults, "plain", false,
                 QUORIXTRY_AGAIN, "<none>", kBadData},
        BombCase{"document_laughs", Level::Document, Blowup::Laughs, "plain", false,
                 QUORIXTRY_AGAIN, "<none>", kBadData},
        BombCase{"document_wide", Level::Document, Blowup::Wide, "plain", false, QUORIXTRY_AGAIN,
                 "<none>", kBadData},
        BombCase{"document_laughs_raw_xml", Level::Document, Blowup::Laughs, "xml", true,
                 QUORIXTRY_AGAIN, "<none>", kBadData},
        BombCase{"document_wide_raw_xml", Level::Document, Blowup::Wide, "xml", true,
                 QUORIXTRY_AGAIN, "<none>", kBadData},
        BombCase{"document_defaults_raw_xml", Level::Document, Blowup::Defaults, "xml", true,
                 QUORIXTRY_AGAIN, "<none>", kBadData},
        BombCase{"document_laughs_raw_plain", Level::Document, Blowup::Laughs, "plain", true, 0,
                 text_page(kBadData), ""},
        BombCase{"document_wide_raw_plain", Level::Document, Blowup::Wide, "plain", true, 0,
                 text_page(kBadData), ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Answers that do not end: the call ends at its time limit, whatever the Manager does.

TEST_F(Hostile, TrickledAnswerEndsAtTheTimeout) {
  // One byte every 100 ms: the whole answer would take minutes.
  manager_.push(Script::trickle(wire::soap_answer(wire::reply_document("xml", "<ok/>")), 100));
  EXPECT_EQ(call("xml", false, 2), QUORIXTIMEDOUT);
  EXPECT_GT(elapsed_, 1.8);
  EXPECT_LT(elapsed_, 3.5);
  EXPECT_EQ(reply_, "<none>");
  EXPECT_EQ(fault_text(fault_), kNoAnswer);
  EXPECT_EQ(fault_code(fault_), "2002");
}

TEST_F(Hostile, EndlessHeaderLineIsCutOff) {
  // As fast as loopback goes: the largest answer is reached long before the time limit, and the
  // client stops holding more.
  manager_.push(Script::endless("HTTP/1.1 200 OK\nX-Filler: ", std::string(64 * 1024, 'a')));
  PeakMemory peak;
  EXPECT_EQ(call("xml", false, 60), QUORIXTRY_AGAIN);
  EXPECT_LT(elapsed_, 60.0);
  std::printf("[ figure   ] endless header line: cut off after %.2f s, peak memory +%ld MB\n",
              elapsed_, peak.growth_mb());
  // The largest answer and the blocks it grew through; without the bound it would be the 2 GiB
  // the test Manager sends at most.
  EXPECT_LT(peak.growth_mb(), 1200);
  EXPECT_EQ(reply_, "<none>");
  EXPECT_EQ(fault_text(fault_), kNoAnswer);
  EXPECT_EQ(fault_code(fault_), "2002");
}

TEST_F(Hostile, ManagerThatNeverReadsBoundsTheSend) {
  // Far more than the socket buffers of both ends hold, so the send has to wait.
  manager_.push(Script::never_read());
  std::string req = request_doc(manager_.address(), "xml", std::string(16u << 20, 'q'));
  EXPECT_EQ(send(req, false, 2), QUORIXTIMEDOUT);
  EXPECT_GT(elapsed_, 1.8);
  EXPECT_LT(elapsed_, 3.5);
  EXPECT_EQ(reply_, "<none>");
  EXPECT_EQ(fault_text(fault_), kNoAnswer);
}

// ---------------------------------------------------------------------------------------------
// A 100 MB answer comes back whole.

TEST_F(Hostile, HundredMegabyteAnswerReturnedWhole) {
  const size_t size = 100 * 1024 * 1024;
  const std::string text = large_text(size);
  manager_.push(Script::large(size));
  PeakMemory peak;
  ASSERT_EQ(call("plain", true, 120), 0);
  std::printf("[ figure   ] 100 MB answer: %.2f s, peak memory +%ld MB (test Manager included)\n",
              elapsed_, peak.growth_mb());
  EXPECT_EQ(reply_.size(), size);
  EXPECT_TRUE(reply_ == text);
  EXPECT_LT(peak.growth_mb(), 4096);
}

// ---------------------------------------------------------------------------------------------
// A reset in the middle of an answer: what came before the reset is the answer.

struct ResetCase {
  const char *name;
  size_t keep; // bytes of the answer sent before the reset (npos: all but the last 10)
  int code;
  std::string faultText;
  std::string faultCode;
};
void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

class Reset : public Hostile, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Reset, EndsTheAnswer) {
  const ResetCase &rc = GetParam();
  const std::string answer = wire::soap_answer(wire::reply_document("xml", "<ok/>"));
  size_t keep = rc.keep == std::string::npos ? answer.size() - 10 : rc.keep;
  manager_.push(Script::reset_after(answer.substr(0, keep)));
  EXPECT_EQ(call("xml", false, 5), rc.code);
  EXPECT_LT(elapsed_, 5.0);
  EXPECT_EQ(reply_, "<none>");
  EXPECT_EQ(fault_text(fault_), rc.faultText) << fault_;
  EXPECT_EQ(fault_code(fault_), rc.faultCode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reset,
    ::testing::Values(ResetCase{"before_any_byte", 0, QUORIXTRY_AGAIN, kNoAnswer, "2002"},
                      ResetCase{"in_the_header", 30, QUORIXTRY_AGAIN, kNoBody, "2002"},
                      // The envelope is cut: nothing can be unwrapped, no text comes back.
                      ResetCase{"in_the_body", std::string::npos, QUORIXEFAULT, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Bytes no text should hold. The answer is one NUL-terminated text: a NUL ends it. Bytes above
// 127 (UTF-8 sequences, 0x80-0x9F) pass through unchanged, as the ISO-8859-1 they are read as.

struct BytesCase {
  const char *name;
  std::function<std::string()> answer;
  std::string format;
  bool raw;
  int code;
  std::string reply; // "<none>": empty slot
  std::string faultText;
};
void PrintTo(const BytesCase &c, std::ostream *os) { *os << c.name; }

class Bytes : public Hostile, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(Bytes, ReadAsTheTextTheyAre) {
  const BytesCase &bc = GetParam();
  manager_.push(Script::raw(bc.answer()));
  EXPECT_EQ(call(bc.format, bc.raw, 5), bc.code);
  EXPECT_LT(elapsed_, 5.0);
  EXPECT_EQ(reply_, bc.reply);
  EXPECT_EQ(fault_text(fault_), bc.faultText) << fault_;
}

const std::string kHigh = "utf8 caf\xC3\xA9 \xE2\x82\xAC c1 \x80\x85\x9F latin \xE9\xFF";
const std::string kNul("a\0b", 3);

INSTANTIATE_TEST_SUITE_P(
    Table, Bytes,
    ::testing::Values(
        BytesCase{"high_bytes_reply", [] { return wire::soap_answer(plain_reply(kHigh)); }, "plain",
                  false, 0, plain_reply(kHigh), ""},
        BytesCase{"high_bytes_raw", [] { return wire::soap_answer(plain_reply(kHigh)); }, "plain",
                  true, 0, kHigh, ""},
        BytesCase{"high_bytes_in_fault",
                  [] { return wire::soap_answer(wire::fault_document(kHigh, 5)); }, "xml", false,
                  QUORIXTRY_AGAIN, "<none>", kHigh},
        BytesCase{"high_bytes_in_header",
                  [] {
                    std::string a = wire::soap_answer(plain_reply("x"));
                    return a.insert(a.find('\n') + 1, "X-Bytes: " + kHigh + "\n");
                  },
                  "plain", true, 0, "x", ""},
        // A document that says it is UTF-8 is read so: a character beyond ISO-8859-1 comes back
        // as a reference, and C1 bytes are no UTF-8 at all.
        BytesCase{"utf8_document_raw",
                  [] {
                    return wire::soap_answer(
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                        plain_reply("caf\xC3\xA9 \xE2\x82\xAC").substr(kDecl.size()));
                  },
                  "plain", true, 0, "caf\xE9 &#x20AC;", ""},
        BytesCase{"utf8_document_bad_bytes_raw",
                  [] {
                    return wire::soap_answer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                                             plain_reply("\x80\x9F").substr(kDecl.size()));
                  },
                  "plain", true, 0, "", ""},
        // An answer in UTF-8, by its declaration or its charset, is handed over as ISO-8859-1:
        // what that cannot hold is a reference, in the reply as in a fault's page.
        BytesCase{"utf8_envelope_raw",
                  [] {
                    return wire::http_answer(200, "OK", "text/xml; charset=utf-8",
                                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                                                 wire::envelope(plain_reply("Gr\xC3\xBC\xC3\x9F"
                                                                            "e \xE2\x82\xAC"))
                                                     .substr(kDecl.size()));
                  },
                  "plain", true, 0,
                  "Gr\xFC\xDF"
                  "e &#x20AC;",
                  ""},
        BytesCase{"utf8_soap_fault_raw",
                  [] {
                    return wire::http_answer(
                        500, "Internal Server Error", "text/xml; charset=utf-8",
                        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                        "<soap:Body><soap:Fault><faultcode>soap:Server</faultcode><faultstring>"
                        "Gr\xC3\xBC\xC3\x9F"
                        "e \xE2\x82\xAC</faultstring></soap:Fault></soap:Body>"
                        "</soap:Envelope>");
                  },
                  "plain", true, 0,
                  "=== Vantorell Quorix ===\nError 1003\nQuorix Error\nGr\xFC\xDF"
                  "e &#x20AC;\n"
                  "========================================\nPowered by Vantorell Quorix\n",
                  ""},
        BytesCase{"utf8_soap_fault",
                  [] {
                    return wire::http_answer(
                        200, "OK", "text/xml; charset=utf-8",
                        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                        "<soap:Body><soap:Fault><faultcode>soap:Server</faultcode><faultstring>"
                        "Gr\xC3\xBC\xC3\x9F"
                        "e \xE2\x82\xAC</faultstring></soap:Fault></soap:Body>"
                        "</soap:Envelope>");
                  },
                  "xml", false, QUORIXTRY_AGAIN, "<none>",
                  "Gr\xFC\xDF"
                  "e &#x20AC;"},
        BytesCase{
            "nul_in_body",
            [] { return wire::soap_answer(plain_reply("a")) + std::string(1, '\0') + "<tail"; },
            "plain", true, 0, "a", ""},
        BytesCase{"nul_inside_envelope", [] { return wire::soap_answer(plain_reply(kNul)); },
                  "plain", false, QUORIXEFAULT, "<none>", ""},
        BytesCase{"nul_in_header",
                  [] {
                    std::string a = wire::soap_answer(plain_reply("x"));
                    return a.insert(a.find('\n') + 1, "X-Nul: " + kNul + "\n");
                  },
                  "plain", false, QUORIXTRY_AGAIN, "<none>", kNoBody},
        BytesCase{"nul_first", [] { return kNul + wire::soap_answer(plain_reply("x")); }, "plain",
                  false, QUORIXTRY_AGAIN, "<none>", "Invalid HTTP version sent from server."}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// No envelope at all.

struct BareCase {
  const char *name;
  std::string body;
  bool raw;
  int code;
  std::string reply;
  std::string faultText;
};
void PrintTo(const BareCase &c, std::ostream *os) { *os << c.name; }

class Bare : public Hostile, public ::testing::WithParamInterface<BareCase> {};

TEST_P(Bare, BodyWithoutEnvelope) {
  const BareCase &bc = GetParam();
  manager_.push(Script::raw(http_200(bc.body)));
  EXPECT_EQ(call("xml", bc.raw, 5), bc.code);
  EXPECT_EQ(reply_, bc.reply);
  EXPECT_EQ(fault_text(fault_), bc.faultText) << fault_;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bare,
    ::testing::Values(
        // Well-formed XML without the envelope's names has nothing to take: no text comes back,
        // rather than an empty reply passed off as a success.
        BareCase{"bare_reply", wire::reply_document("xml", "<ok/>"), false, QUORIXEFAULT, "<none>",
                 ""},
        BareCase{"bare_reply_raw", wire::reply_document("xml", "<ok/>"), true, QUORIXEFAULT,
                 "<none>", ""},
        BareCase{
            "other_prefix",
            "<soap:Envelope xmlns:soap=\"u\"><soap:Body>&lt;a/&gt;</soap:Body></soap:Envelope>",
            false, QUORIXEFAULT, "<none>", ""},
        // Text that is no XML cannot be unwrapped: no text comes back.
        BareCase{"html_page", "<html><body>Hello<br></body></html>", false, QUORIXEFAULT, "<none>",
                 ""},
        BareCase{"plain_text", "just some words", false, QUORIXEFAULT, "<none>", ""},
        BareCase{"plain_text_raw", "just some words", true, QUORIXEFAULT, "<none>", ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
