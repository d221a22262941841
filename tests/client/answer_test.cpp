// SPDX-License-Identifier: MIT
// The answer as the call gets it: read from tables of bytes, and over a real connection through
// the transfer.
#include "client/answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/transfer.h"
#include "socket_fixture.h"
#include "test_manager.h"
#include "util/clock.h"
#include "util/memory.h"
#include "xml/documents.h"
#include "xml_fixture.h"
#include <zlib.h>

namespace {

char origin[] = "origin.test";
char clientHost[] = "client.test";
char managerHost[] = "manager.test";
const EndpointNames kNames = {origin, clientHost, managerHost};

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string fault(const char *text, int code) {
  HeapText doc(qrx_xml_fault_doc(&kNames, text, code));
  return doc ? doc.get() : "(fault document not built)";
}

// The text the call makes of an answer: the unwrapped body, the answer's own document, or the
// fault of the failure built with kNames; null as the call gets it.
struct Outcome {
  bool null;
  std::string text;
};

// The Manager's own fault (a SOAP Fault) as the call writes it: its text and code, and the
// Manager as its origin.
std::string manager_fault(const char *text, const char *code) {
  const EndpointNames names = {managerHost, clientHost, managerHost};
  HeapText doc(qrx_xml_manager_fault_doc(&names, text, code));
  return doc ? doc.get() : "(fault document not built)";
}

Outcome outcome_of(QrxAnswer answer) {
  const QrxFailure &f = answer.failure;
  HeapText text(!f.message      ? std::move(answer.text)
                : f.managerCode ? qrx_str_dup(manager_fault(f.message, f.managerCode.get()).c_str())
                                : qrx_xml_fault_doc(&kNames, f.message, f.faultCode));
  return Outcome{!text, text ? text.get() : ""};
}

// The bytes as the transfer receives them: in a block of their own, terminated.
Outcome read_answer(const std::string &bytes) {
  QrxText block(qrx_str_ndup(bytes.data(), bytes.size()));
  return outcome_of(qrx_client_read_answer(std::move(block), bytes.size(), false));
}

struct Exchange {
  Outcome outcome;
  int timedOut;
  long long elapsed_ms;
};

// One exchange as the call runs it: the transfer of document to the manager, and the reading of
// what it received.
Exchange run_exchange(const TestManager &manager, const std::string &document,
                      int limit_ms = 10000) {
  const uint64_t deadline = qrx_clock_ms() + static_cast<uint64_t>(limit_ms);
  const auto start = std::chrono::steady_clock::now();
  QrxTransfer transfer("127.0.0.1", manager.port(), document.c_str(), deadline);
  qrx_client_transfer_run(&transfer);
  EXPECT_EQ(transfer.end, QrxTransfer::kReceived);
  Exchange exchange{};
  exchange.timedOut = transfer.late ? 1 : 0;
  const size_t held = transfer.inbox.held();
  exchange.outcome =
      outcome_of(qrx_client_read_answer(qrx_buf_take(&transfer.inbox.bytes), held, transfer.late));
  exchange.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  return exchange;
}

const std::string kReply =
    wire::reply_document("xml", "<status state=\"up\">all &amp; everything</status>");

// The request on the wire

TEST(Transfer, SendsTheFixedHeaderAndTheEnvelope) {
  TestManager manager;
  manager.push(Script::reply(kReply));
  const std::string document = std::string(kDeclaration) +
                               "<vorel version=\"1.0\"><quorixrequest><requestdata format=\"html\">"
                               "a &amp; b < 'c' \"d\" \xE9</requestdata></quorixrequest></vorel>";
  Outcome outcome = run_exchange(manager, document).outcome;
  EXPECT_EQ(outcome.text, kReply);
  ASSERT_TRUE(manager.wait_for(1));
  const Connection c = manager.connection(0);

  const std::string body = wire::envelope(document);
  const std::string header = "POST /quorix/manager/soap/ HTTP/1.1\n"
                             "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\n"
                             "Host: 127.0.0.1\n"
                             "Connection: close\n"
                             "Content-Type: text/xml; charset=\"iso-8859-1\"\n"
                             "Content-Length: " +
                             std::to_string(body.size()) +
                             "\n"
                             "SOAPAction: /quorix/internal/request\n"
                             "\n";
  EXPECT_EQ(c.received, header + body);
  // The same request as the Manager reads it.
  ASSERT_TRUE(c.complete);
  EXPECT_EQ(c.request.method, "POST");
  EXPECT_EQ(c.request.target, "/quorix/manager/soap/");
  EXPECT_EQ(c.request.version, "HTTP/1.1");
  EXPECT_EQ(c.received.find('\r'), std::string::npos);
  ASSERT_NE(c.request.header("Content-Length"), nullptr);
  EXPECT_EQ(*c.request.header("Content-Length"), std::to_string(c.request.body.size()));
  EXPECT_EQ(c.received.size() - c.received.find("\n\n") - 2, c.request.body.size());
  ASSERT_TRUE(c.enveloped);
  EXPECT_EQ(c.document, document);
}

// Reading the answer

enum class Expect { Text, Null };
struct ReadCase {
  const char *name;
  Script script;
  Expect expect;
  std::string text; // the whole result when Expect::Text
};

std::string header_line(size_t length) { return "X-Padding: " + std::string(length - 11, 'p'); }

const std::string kEnvelope = wire::envelope(kReply);
const std::string kHtmlPage = "<html><body><h1>Not Found</h1></body></html>";
const std::string kManagerFault = wire::fault_document("Manager busy", 17);

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedBody = chunked(kEnvelope, 100);
// The text of a SOAP fault envelope, which is not the Manager's fault document.
const std::string kSoapFault =
    std::string(kDeclaration) +
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/"
    "envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:"
    "Server</faultcode><faultstring>boom</faultstring></SOAP-ENV:Fault>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Answers as SOAP toolkits write them.
const char kSoap11[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kSoap12[] = "http://www.w3.org/2003/05/soap-envelope";
const char kUtf8Declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// An envelope with prefix (none: the default namespace) bound to ns around body.
std::string envelope_in(const std::string &prefix, const std::string &ns, const std::string &body,
                        const std::string &header = "") {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  const std::string xmlns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  return "<" + p + "Envelope " + xmlns + "=\"" + ns + "\">" + header + "<" + p + "Body>" + body +
         "</" + p + "Body></" + p + "Envelope>";
}

std::string ok(const std::string &body, const std::string &type = "text/xml") {
  return wire::http_answer(200, "OK", type, body, "\r\n");
}

// data compressed as a gzip (window 31), zlib (15) or raw deflate (-15) stream.
std::string compressed(const std::string &data, int window) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string encoded(const std::string &coding, int window) {
  return wire::http_answer(200, "OK", "text/xml", compressed(kEnvelope, window), "\r\n",
                           "Content-Encoding: " + coding + "\r\n");
}

const std::string kEscapedReply = wire::escape(kReply);
// A reply without empty-element tags, which come back from elements as start and end tags.
const std::string kPlainReply = "<vorel version=\"1.0\"><quorixreply><replydata format=\"plain\">"
                                "<htmldata>caf\xE9 &amp; &lt;b&gt;</htmldata></replydata>"
                                "</quorixreply></vorel>";
const std::string kUtf8Reply = "<vorel version=\"1.0\"><quorixreply><replydata format=\"plain\">"
                               "<htmldata>Gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x82\xAC</htmldata></replydata>"
                               "</quorixreply></vorel>";
// The same reply handed over in ISO-8859-1, the euro sign a reference.
const std::string kUtf8ReplyAsLatin1 =
    std::string(kDeclaration) +
    "<vorel version=\"1.0\"><quorixreply><replydata format=\"plain\"><htmldata>Gr\xFC\xDF"
    "e &#x20AC;</htmldata></replydata></quorixreply></vorel>";
const std::string kSoap12Fault =
    std::string(kUtf8Declaration) + "<env:Envelope xmlns:env=\"" + kSoap12 +
    "\"><env:Body><env:Fault><env:Code><env:Value>env:Receiver</env:Value><env:Subcode>"
    "<env:Value>m:busy</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">"
    "caf\xC3\xA9 &lt;1&gt; \xE2\x82\xAC</env:Text></env:Reason></env:Fault></env:Body>"
    "</env:Envelope>";

ReadCase toolkit_cases[] = {
    // Envelopes matched by namespace and local name, whatever their prefix.
    {"Soap11Prefix", Script::raw(ok(envelope_in("soap", kSoap11, kEscapedReply))), Expect::Text,
     kReply},
    {"Soap12PrefixWithHeader",
     Script::raw(ok(envelope_in("env", kSoap12, kEscapedReply,
                                "<env:Header><m:t xmlns:m=\"urn:m\">1</m:t></env:Header>"))),
     Expect::Text, kReply},
    {"Soap11DefaultNamespace", Script::raw(ok(envelope_in("", kSoap11, kEscapedReply))),
     Expect::Text, kReply},
    {"Soap12DefaultNamespace", Script::raw(ok(envelope_in("", kSoap12, kEscapedReply))),
     Expect::Text, kReply},
    {"EncodingNamespaceOtherPrefix",
     Script::raw(ok(envelope_in("e", "http://schemas.xmlsoap.org/soap/encoding/", kEscapedReply))),
     Expect::Text, kReply},
    {"OtherNamespaceIsNoEnvelope", Script::raw(ok(envelope_in("soap", "urn:x", kEscapedReply))),
     Expect::Text, ""},
    // A body that holds the document as elements is that document.
    {"ElementsBody", Script::raw(ok(envelope_in("soapenv", kSoap11, kPlainReply))), Expect::Text,
     kDeclaration + kPlainReply},
    {"ElementsBodyInUtf8",
     Script::raw(ok(kUtf8Declaration + envelope_in("soap", kSoap11, "\n " + kUtf8Reply + "\n"))),
     Expect::Text, kUtf8ReplyAsLatin1},
    // Decoded by what the answer declares, handed over as ISO-8859-1.
    {"Utf8ByDeclaration",
     Script::raw(ok(kUtf8Declaration +
                    envelope_in("soap", kSoap11, wire::escape(kUtf8Declaration + kUtf8Reply)))),
     Expect::Text, kUtf8ReplyAsLatin1},
    {"Utf8ByCharset",
     Script::raw(
         ok(envelope_in("soap", kSoap11, wire::escape(kUtf8Reply)), "text/xml; charset=UTF-8")),
     Expect::Text, kUtf8ReplyAsLatin1},
    // A declared name that no encoding can have is not asked of a converter (one overran its
    // own block for it); the document is then as malformed as its declaration.
    {"EncodingNameNoConverterCanHold",
     Script::raw(ok("<?xml version=\"1.0\" encoding=\"ISO" + std::string(37, '\x8F') +
                    "-8859-1\"?>" + envelope_in("soap", kSoap11, kEscapedReply))),
     Expect::Null, ""},
    {"DeclarationBeforeCharset",
     Script::raw(ok(std::string(kDeclaration) + envelope_in("soap", kSoap11, kEscapedReply),
                    "text/xml; charset=utf-8")),
     Expect::Text, kReply},
    // A SOAP Fault is the Manager's fault, with any status.
    {"Soap11FaultWith200", Script::raw(ok(kSoapFault)), Expect::Text,
     manager_fault("boom", "SOAP-ENV:Server")},
    {"Soap12FaultWith500", Script::status(500, "Internal Server Error", kSoap12Fault, "text/xml"),
     Expect::Text, manager_fault("caf\xE9 &lt;1&gt; &#x20AC;", "env:Receiver")},
    // A fault document sent with an error status, inside an envelope or bare.
    {"ManagerFaultInEnvelopeWith500",
     Script::status(500, "Internal Server Error", wire::envelope(kManagerFault), "text/xml"),
     Expect::Text, kManagerFault},
    {"BareFaultOtherDeclarationWith500",
     Script::status(500, "Internal Server Error",
                    "<?xml version='1.0'?>" + kManagerFault.substr(sizeof kDeclaration - 1),
                    "text/xml"),
     Expect::Text, "<?xml version='1.0'?>" + kManagerFault.substr(sizeof kDeclaration - 1)},
    // Interim answers are skipped.
    {"InterimContinue", Script::raw("HTTP/1.1 100 Continue\r\n\r\n" + ok(kEnvelope)), Expect::Text,
     kReply},
    {"TwoInterims",
     Script::raw("HTTP/1.1 100 Continue\n\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n" +
                 ok(kEnvelope)),
     Expect::Text, kReply},
    // Content codings.
    {"Gzip", Script::raw(encoded("gzip", 31)), Expect::Text, kReply},
    {"Deflate", Script::raw(encoded("deflate", 15)), Expect::Text, kReply},
    {"RawDeflate", Script::raw(encoded("Deflate", -15)), Expect::Text, kReply},
    {"GzipCorrupt",
     Script::raw(wire::http_answer(200, "OK", "text/xml", "not gzip at all", "\r\n",
                                   "Content-Encoding: gzip\r\n")),
     Expect::Text, fault("Request timeout or incomplete replydata.", 2002)},
    // A body that holds no document is no reply.
    {"BodyWithoutDocument", Script::raw(ok(wire::envelope("just some words"))), Expect::Text,
     fault("No HTTP body sent from server.", 2002)},
};

ReadCase read_cases[] = {
    {"Reply", Script::reply(kReply), Expect::Text, kReply},
    {"ReasonAndTwoHeaders",
     Script::raw("HTTP/1.1 200 Fine Thanks\nServer: m\nX-Other: 1\n\n" + kEnvelope), Expect::Text,
     kReply},
    {"ManagerFault", Script::fault("Manager busy", 17), Expect::Text, kManagerFault},
    {"CrLfHeaders", Script::crlf(kReply), Expect::Text, kReply},
    {"HeaderWithoutBody", Script::header_only(), Expect::Text,
     fault("No HTTP body sent from server.", 2002)},
    {"NoEmptyLine", Script::raw("HTTP/1.1 200 OK\nServer: m\n"), Expect::Text,
     fault("No HTTP body sent from server.", 2002)},
    {"Http10", Script::http10(kReply), Expect::Text, kReply},
    {"LowerCaseVersion", Script::raw("http/1.1 200 OK\n\n" + kEnvelope), Expect::Text,
     fault("Invalid HTTP version sent from server.", 2002)},
    // Not unwrapped: the text from the declaration on, as it came.
    {"ErrorStatusWithXml",
     Script::status(500, "Internal Error", kManagerFault, "text/xml; charset=\"iso-8859-1\""),
     Expect::Text, kManagerFault},
    {"ErrorStatusWithHtml", Script::status(404, "Not Found", kHtmlPage), Expect::Text,
     fault("HTTP fault, probably talking to unknown server.", 404)},
    // An XML declaration that differs from the library's own is not taken for a document.
    {"ErrorStatusWithOtherDeclaration",
     Script::status(500, "Oops", "<?xml version=\"1.0\"?><vorel/>"), Expect::Text,
     fault("HTTP fault, probably talking to unknown server.", 500)},
    {"StatusLineCutShort", Script::raw("HTTP/1.1"), Expect::Text,
     fault("HTTP fault, probably talking to unknown server.", 0)},
    {"StatusNotANumber", Script::raw("HTTP/1.1 OK\n\n"), Expect::Text,
     fault("HTTP fault, probably talking to unknown server.", 0)},
    {"BodyNotXml", Script::raw("HTTP/1.1 200 OK\n\nthis is not xml"), Expect::Null, ""},
    {"BodyWithoutEnvelope", Script::raw("HTTP/1.1 200 OK\n\n<other>text</other>"), Expect::Text,
     ""},
    // Header lines are read whole: the line feed after 256 characters is no empty line.
    {"HeaderLineOf256", Script::raw("HTTP/1.1 200 OK\n" + header_line(256) + "\n" + kEnvelope),
     Expect::Text, fault("No HTTP body sent from server.", 2002)},
    {"HeaderLineOf255", Script::raw("HTTP/1.1 200 OK\n" + header_line(255) + "\n" + kEnvelope),
     Expect::Text, fault("No HTTP body sent from server.", 2002)},
    {"ImmediateClose", Script::close_at_once(), Expect::Text,
     fault("Request timeout or incomplete replydata.", 2002)},

    // Line ends and versions as HTTP/1.x servers send them.
    {"MixedLineEnds", Script::raw("HTTP/1.1 200 OK\r\nServer: m\nX-Other: 1\r\n\n" + kEnvelope),
     Expect::Text, kReply},
    {"CrLfEmptyLineAfterLfLines", Script::raw("HTTP/1.1 200 OK\nServer: m\n\r\n" + kEnvelope),
     Expect::Text, kReply},
    {"Http10WithCrLf",
     Script::raw("HTTP/1.0 200 OK\r\nServer: BaseHTTP/0.6 Python/3.11.2\r\nContent-Length: " +
                 std::to_string(kEnvelope.size()) + "\r\n\r\n" + kEnvelope),
     Expect::Text, kReply},
    {"Http12", Script::raw("HTTP/1.2 200 OK\n\n" + kEnvelope), Expect::Text,
     fault("Invalid HTTP version sent from server.", 2002)},
    {"Http2", Script::raw("HTTP/2 200\r\n\r\n" + kEnvelope), Expect::Text,
     fault("Invalid HTTP version sent from server.", 2002)},
    // Only the framing is read: a Content-Length does not cut the body short.
    {"ContentLengthIsNotRead",
     Script::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + kEnvelope), Expect::Text, kReply},

    // Long header lines: whole up to the bound on the block, which counts from the status line
    // (16 bytes) to the empty line.
    {"HeaderLineOf256ThenEmptyLine",
     Script::raw("HTTP/1.1 200 OK\n" + header_line(256) + "\n\n" + kEnvelope), Expect::Text,
     kReply},
    {"HeaderBlockOf64KiB",
     Script::raw("HTTP/1.1 200 OK\n" + header_line(65536 - 18) + "\n\n" + kEnvelope), Expect::Text,
     kReply},
    {"HeaderBlockBeyond64KiB",
     Script::raw("HTTP/1.1 200 OK\n" + header_line(65536 - 17) + "\n\n" + kEnvelope), Expect::Text,
     fault("No HTTP body sent from server.", 2002)},

    // Chunked bodies, and chunked bodies cut or malformed.
    {"Chunked", Script::raw(kChunkedHead + kChunkedBody), Expect::Text, kReply},
    {"ChunkedInOneChunk", Script::raw(kChunkedHead + chunked(kEnvelope, kEnvelope.size())),
     Expect::Text, kReply},
    {"ChunkedWithLfExtensionsAndTrailers",
     Script::raw("HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n" +
                 chunked(kEnvelope, 7, "\n", " ;name=\"v\"", "X-Trailer: 1\nX-Other: 2\n")),
     Expect::Text, kReply},
    {"ChunkedLastAmongCodings",
     Script::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity ,  chunked\r\n\r\n" +
                 kChunkedBody),
     Expect::Text, kReply},
    {"ChunkedEmpty", Script::raw(kChunkedHead + "0\r\n\r\n"), Expect::Text,
     fault("No HTTP body sent from server.", 2002)},
    {"ChunkedCutInData", Script::raw(kChunkedHead + kChunkedBody.substr(0, 150)), Expect::Text,
     fault("Request timeout or incomplete replydata.", 2002)},
    {"ChunkedWithoutLastChunk",
     Script::raw(kChunkedHead + kChunkedBody.substr(0, kChunkedBody.size() - 5)), Expect::Text,
     fault("Request timeout or incomplete replydata.", 2002)},
    {"ChunkedWithoutFinalEmptyLine",
     Script::raw(kChunkedHead + kChunkedBody.substr(0, kChunkedBody.size() - 2)), Expect::Text,
     fault("Request timeout or incomplete replydata.", 2002)},
    {"ChunkedSizeNotHex", Script::raw(kChunkedHead + "zz\r\n" + kEnvelope + "\r\n0\r\n\r\n"),
     Expect::Text, fault("Request timeout or incomplete replydata.", 2002)},
    {"ChunkedDataLongerThanItsSize", Script::raw(kChunkedHead + "3\r\nabcde\r\n0\r\n\r\n"),
     Expect::Text, fault("Request timeout or incomplete replydata.", 2002)},
    {"ChunkedSizeBeyondAnyLength",
     Script::raw(kChunkedHead + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"), Expect::Text,
     fault("Request timeout or incomplete replydata.", 2002)},

    // An error status is never a reply: its document counts only when it is a fault.
    {"ErrorStatusWithReply", Script::status(500, "Internal Error", kReply, "text/xml"),
     Expect::Text, fault("HTTP fault, probably talking to unknown server.", 500)},
    {"ErrorStatusWithSoapFault",
     Script::status(500, "Internal Server Error", kSoapFault, "text/xml"), Expect::Text,
     manager_fault("boom", "SOAP-ENV:Server")},
    {"ErrorStatusWithChunkedFault",
     Script::raw("HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunked(kManagerFault, 10)),
     Expect::Text, kManagerFault},
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadReply : public ::testing::TestWithParam<ReadCase> {};

// The bytes that the scripted Manager sends, fed to the reader as they would arrive.
TEST_P(ReadReply, GivesTheDocumentOrTheFault) {
  const Script &script = GetParam().script;
  Outcome outcome = read_answer(script.action == Script::Action::Send ? script.bytes : "");
  if (GetParam().expect == Expect::Null) {
    EXPECT_TRUE(outcome.null) << outcome.text;
  } else {
    EXPECT_FALSE(outcome.null);
    EXPECT_EQ(outcome.text, GetParam().text);
  }
}

// Over a real connection, the answer is read the same way and no deadline is involved.
TEST(ReadReplyExchange, GivesTheDocumentWithTheFlagClear) {
  std::vector<ReadCase> cases(std::begin(read_cases), std::end(read_cases));
  cases.insert(cases.end(), std::begin(toolkit_cases), std::end(toolkit_cases));
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestManager manager;
    manager.push(c.script);
    Exchange exchange = run_exchange(manager, "<vorel version=\"1.0\"/>");
    EXPECT_EQ(exchange.outcome.null, c.expect == Expect::Null);
    if (c.expect == Expect::Text) {
      EXPECT_EQ(exchange.outcome.text, c.text);
    }
    EXPECT_EQ(exchange.timedOut, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadReply, ::testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Toolkits, ReadReply, ::testing::ValuesIn(toolkit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct StallCase {
  const char *name;
  Script script;
};

StallCase stall_cases[] = {
    {"NoAnswer", Script::stall()},
    {"PartialAnswer", Script::partial_then_stall("HTTP/1.1 200 OK\nContent-Length: 900\n\n<?xml")},
    {"LateAnswer", Script::reply(kReply).after(5000)},
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class ReadStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(ReadStall, TimesOutAtTheDeadlineWithTheFlagSet) {
  TestManager manager;
  manager.push(GetParam().script);
  Exchange outcome = run_exchange(manager, "<vorel version=\"1.0\"/>", 800);
  EXPECT_EQ(outcome.outcome.text, fault("Request timeout or incomplete replydata.", 2002));
  EXPECT_EQ(outcome.timedOut, 1);
  EXPECT_GE(outcome.elapsed_ms, 700);
  EXPECT_LT(outcome.elapsed_ms, 4000);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadStall, ::testing::ValuesIn(stall_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReadReplyLarge, ReturnsAnAnswerOfMegabytesIntact) {
  const size_t size = 3 * 1024 * 1024 + 17;
  Outcome outcome = read_answer(Script::large(size).bytes);
  EXPECT_EQ(outcome.text.size(), wire::html_reply_document("plain", {large_text(size)}).size());
  EXPECT_TRUE(outcome.text == wire::html_reply_document("plain", {large_text(size)}));
}

// What the call makes of an answer beyond its text: the verdict, made once as it is read, and the
// result code of a failure, which a receive that ran out of time makes QUORIXTIMEDOUT.
TEST(ReadAnswerVerdict, JudgedOnceAsItIsRead) {
  const std::string fault500 = wire::http_answer(500, "Internal Error", "text/xml", kManagerFault);
  const struct {
    const char *name;
    std::string bytes;
    bool late;
    QrxVerdict verdict;
    int code; // 0: no failure
  } cases[] = {
      {"Reply", Script::reply(kReply).bytes, false, QrxVerdict::kReply, 0},
      {"Fault", Script::fault("Manager busy", 17).bytes, false, QrxVerdict::kFault, 0},
      {"FaultWithErrorStatus", fault500, false, QrxVerdict::kFault, 0},
      {"ReplyWithErrorStatus", wire::http_answer(500, "Oops", "text/xml", kReply), false,
       QrxVerdict::kReply, QUORIXTRY_AGAIN},
      {"NothingCame", "", false, QrxVerdict::kReply, QUORIXTRY_AGAIN},
      {"NothingCameInTime", "", true, QrxVerdict::kReply, QUORIXTIMEDOUT},
      // What came whole is read whole, even when the receive then ran out of time.
      {"FaultThenLate", fault500, true, QrxVerdict::kFault, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QrxText block(qrx_str_ndup(c.bytes.data(), c.bytes.size()));
    QrxAnswer answer = qrx_client_read_answer(std::move(block), c.bytes.size(), c.late);
    EXPECT_EQ(answer.failure.message ? answer.failure.code : 0, c.code);
    if (c.code == 0) {
      EXPECT_EQ(answer.verdict, c.verdict);
      EXPECT_TRUE(answer.text);
    } else {
      EXPECT_FALSE(answer.text);
    }
  }
}

// A deadline that passed while the answer was read makes it a late answer, whatever the reading
// made of it.
TEST(ReadAnswerVerdict, ReadPastTheDeadlineIsLate) {
  const std::string bytes = Script::reply(kReply).bytes;
  QrxText block(qrx_str_ndup(bytes.data(), bytes.size()));
  QrxAnswer answer = qrx_client_read_answer(std::move(block), bytes.size(), false, 1);
  EXPECT_STREQ(answer.failure.message, "Request timeout or incomplete replydata.");
  EXPECT_EQ(answer.failure.faultCode, 2002);
  EXPECT_EQ(answer.failure.code, QUORIXTIMEDOUT);
  EXPECT_FALSE(answer.text);
}

} // namespace
