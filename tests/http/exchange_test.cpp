#include "http/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "socket/channel.h"
#include "socket_calls.h"
#include "test_manager.h"
#include "util/clock.h"
#include "util/memory.h"
#include "xml/documents.h"
#include "xml/runtime.h"
#include "xml_fixture.h"

namespace {

// The XML runtime is started by the fixture header; the socket layer here.
class Runtime : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(qrx_sock_startup(), 0); }
  void TearDown() override { qrx_sock_cleanup(); }
};
::testing::Environment *const runtime = ::testing::AddGlobalTestEnvironment(new Runtime);

char origin[] = "origin.test";
char clientHost[] = "client.test";
char managerHost[] = "manager.test";
const EndpointNames kNames = {origin, clientHost, managerHost};

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string fault(const char *text, int code) {
  HeapText doc(qrx_xml_fault_doc(&kNames, text, code));
  return doc ? doc.get() : "(fault document not built)";
}

// The text the pipeline makes of an answer's bytes: the unwrapped body, the answer's own document,
// or the fault of the failure built with kNames; null as the pipeline gets it.
struct Outcome {
  bool null;
  std::string text;
};

Outcome read_answer(const char *bytes, size_t length) {
  // The block the pipeline receives into: the bytes, terminated.
  QrxText block(bytes ? qrx_str_ndup(bytes, length) : nullptr);
  const HttpAnswer read = httpcli_read_answer(block.get(), length);
  HeapText text;
  if (read.kind == HttpAnswer::kFailure)
    text.reset(qrx_xml_fault_doc(&kNames, read.message, read.faultCode));
  else
    text.reset(httpcli_answer_text(std::move(block), read).release());
  return Outcome{!text, text ? text.get() : ""};
}

Outcome read_answer(const std::string &bytes) { return read_answer(bytes.data(), bytes.size()); }

// A connected socket to the manager, closed when it goes.
class Client {
public:
  explicit Client(const TestManager &manager) : sock_(qrx_sock_create()) {
    EXPECT_NE(sock_, QRX_INVALID_SOCKET);
    EXPECT_EQ(qrx_sock_connect(sock_, "127.0.0.1", manager.port(), 5), 0);
  }
  ~Client() { qrx_sock_close(sock_); }
  qrx_socket sock() const { return sock_; }

private:
  qrx_socket sock_;
};

struct Exchange {
  Outcome outcome;
  int timedOut;
  long long elapsed_ms;
};

// One exchange as the request pipeline runs it: build and send the request, shut the sending
// side, receive the answer and read it.
Exchange run_exchange(const TestManager &manager, const std::string &document,
                      int limit_ms = 10000) {
  Client client(manager);
  const uint64_t deadline = qrx_clock_ms() + static_cast<uint64_t>(limit_ms);
  const auto start = std::chrono::steady_clock::now();
  HeapText address(qrx_sock_peer_addr(client.sock()));
  QrxText request = httpcli_build_request(document.c_str(), address.get());
  EXPECT_TRUE(request);
  if (request)
    qrx_sock_send_until(client.sock(), request.get(), std::strlen(request.get()), deadline);
  qrx_sock_shutdown_send(client.sock());
  Exchange exchange{};
  exchange.timedOut = -1; // the call must write it
  size_t length = 0;
  HeapText bytes(qrx_sock_recv_until(client.sock(), deadline, &exchange.timedOut, &length));
  exchange.outcome = read_answer(bytes.get(), length);
  exchange.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  return exchange;
}

const std::string kReply =
    wire::reply_document("xml", "<status state=\"up\">all &amp; everything</status>");

// The request on the wire

TEST(HttpPost, SendsTheFixedHeaderAndTheEnvelope) {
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

TEST(HttpPost, FailsWithoutSendingWhenNothingCanBeMade) {
  // Nothing is made without a document, or without the peer address to put in the header: the
  // pipeline then sends nothing. A socket that is not connected has no peer address.
  EXPECT_FALSE(httpcli_build_request(nullptr, "127.0.0.1"));
  EXPECT_FALSE(httpcli_build_request("<a/>", nullptr));
  qrx_socket loose = qrx_sock_create();
  EXPECT_EQ(qrx_sock_peer_addr(loose), nullptr);
  qrx_sock_close(loose);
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
     fault("HTTP fault, probably talking to unknown server.", 500)},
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
  for (const ReadCase &c : read_cases) {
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

// An answer that comes while the request is going out is taken as whole only by its framing.
TEST(AnswerWhole, ByContentLengthOrChunkedFraming) {
  const struct {
    const char *name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"LengthReached", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", true},
      {"LengthPassed", "HTTP/1.1 200 OK\nContent-length:  5 \n\nabcdef", true},
      {"LengthNotReached", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcd", false},
      {"EmptyBody", "HTTP/1.0 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n", true},
      {"HeaderNotEnded", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
      {"NoFraming", "HTTP/1.1 200 OK\r\n\r\nabcde", false},
      {"LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcde", false},
      {"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nabcde",
       false},
      {"Chunked", kChunkedHead + kChunkedBody, true},
      {"ChunkedCut", kChunkedHead + kChunkedBody.substr(0, kChunkedBody.size() - 2), false},
      {"ChunkedBeforeLength",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nabcde", false},
      {"OtherCodingBeforeLength",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", false},
      {"UnknownVersion", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n", false},
      {"Nothing", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpcli_answer_whole(c.bytes.data(), c.bytes.size()), c.whole);
  }
  EXPECT_FALSE(httpcli_answer_whole(nullptr, 0));
}

// The reader is fed bytes that end where the given length says, not at a terminator, and reads
// no further; a NUL byte ends the answer as it ends a text.
TEST(ReadAnswerBytes, StopsAtTheLengthAndAtANul) {
  std::string answer = "HTTP/1.1 200 OK\n\n" + kEnvelope;
  std::string cut = answer.substr(0, 17);
  HttpAnswer read = httpcli_read_answer(&cut[0], 17);
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "No HTTP body sent from server.");
  EXPECT_EQ(read.faultCode, 2002);
  std::string withNul = answer.substr(0, 17) + std::string(1, '\0') + kEnvelope;
  read = httpcli_read_answer(&withNul[0], withNul.size());
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "No HTTP body sent from server.");
  read = httpcli_read_answer(&answer[0], answer.size());
  EXPECT_EQ(read.kind, HttpAnswer::kBody);
  EXPECT_EQ(read.offset, 17u);
  read = httpcli_read_answer(nullptr, 0);
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "Request timeout or incomplete replydata.");
}

} // namespace
