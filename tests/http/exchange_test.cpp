// SPDX-License-Identifier: MIT
#include "http/exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "socket_fixture.h"
#include "test_manager.h"
#include "util/memory.h"
#include "xml/documents.h"
#include "xml_fixture.h"
#include <zlib.h>

namespace {

const std::string kReply =
    wire::reply_document("xml", "<status state=\"up\">all &amp; everything</status>");
const std::string kEnvelope = wire::envelope(kReply);
const std::string kManagerFault = wire::fault_document("Manager busy", 17);
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedBody = chunked(kEnvelope, 100);

// The request as text

TEST(HttpPost, FailsWithoutSendingWhenNothingCanBeMade) {
  // Nothing is made without a document, or without the peer address to put in the header: the
  // pipeline then sends nothing. A socket that is not connected has no peer address.
  EXPECT_FALSE(httpcli_build_request(nullptr, "127.0.0.1"));
  EXPECT_FALSE(httpcli_build_request("<a/>", nullptr));
  qrx_socket loose = qrx_sock_create();
  EXPECT_EQ(qrx_sock_peer_addr(loose), nullptr);
  qrx_sock_close(loose);
}

// Each way of writing the request, whole: the fixed form stays as it has always been.
TEST(HttpPost, EveryShapeWholeOnTheWire) {
  const std::string classicEnvelope = wire::envelope("<a/>");
  std::string standardEnvelope = classicEnvelope;
  const std::string encoding = "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/encoding/\"";
  standardEnvelope.replace(standardEnvelope.find(encoding), encoding.size(),
                           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"");
  auto header = [](const std::string &target, const std::string &host, const std::string &eol,
                   const std::string &envelope, const std::string &extra) {
    return "POST " + target + " HTTP/1.1" + eol +
           "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)" + eol + "Host: " + host +
           eol + "Connection: close" + eol + "Content-Type: text/xml; charset=\"iso-8859-1\"" +
           eol + "Content-Length: " + std::to_string(envelope.size()) + eol +
           "SOAPAction: /quorix/internal/request" + eol + extra + eol + envelope;
  };
  const std::string path = "/quorix/manager/soap/";
  const std::string absolute = "http://manager.example:3380/quorix/manager/soap/";
  const struct {
    const char *name;
    bool standard;
    const char *host;
    const char *target;
    std::string bytes;
  } cases[] = {
      {"Classic", false, "127.0.0.1", nullptr,
       header(path, "127.0.0.1", "\n", classicEnvelope, "")},
      {"ClassicToProxy", false, "manager.example:3380", absolute.c_str(),
       header(absolute, "manager.example:3380", "\n", classicEnvelope, "")},
      {"Standard", true, "manager.example:3380", nullptr,
       header(path, "manager.example:3380", "\r\n", standardEnvelope,
              "Accept-Encoding: identity\r\n")},
      {"StandardToProxy", true, "[::1]:8080", "http://[::1]:8080/quorix/manager/soap/",
       header("http://[::1]:8080/quorix/manager/soap/", "[::1]:8080", "\r\n", standardEnvelope,
              "Accept-Encoding: identity\r\n")},
  };
  for (const auto &shaped : cases) {
    SCOPED_TRACE(shaped.name);
    HttpRequestShape shape;
    shape.standard = shaped.standard;
    shape.host = shaped.host;
    shape.target = shaped.target;
    QrxText request = httpcli_build_request("<a/>", shape);
    ASSERT_TRUE(request);
    EXPECT_EQ(request.get(), shaped.bytes);
  }
  QrxText fixed = httpcli_build_request("<a/>", "127.0.0.1");
  EXPECT_EQ(fixed.get(), cases[0].bytes);
}

TEST(HttpConnect, RequestAndTheProxysAnswer) {
  QrxText connect = httpcli_build_connect("manager.example:3380");
  ASSERT_TRUE(connect);
  EXPECT_STREQ(connect.get(), "CONNECT manager.example:3380 HTTP/1.1\r\n"
                              "Host: manager.example:3380\r\n"
                              "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\r\n"
                              "\r\n");
  EXPECT_FALSE(httpcli_build_connect(nullptr));
  const struct {
    const char *name;
    std::string bytes;
    int status; // -1: not whole yet
    size_t end;
  } cases[] = {
      {"Established", "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n", 200, 55},
      {"BareLineFeeds", "HTTP/1.0 200 OK\n\nTLS", 200, 17},
      {"NotWhole", "HTTP/1.1 200 Connection established\r\n", -1, 0},
      {"Refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403, 45},
      {"NoStatusLine", "SSH-2.0-OpenSSH\r\n\r\n", 0, 19},
      {"BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", 0, 19},
      {"EndlessHeader", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), 0, 0},
  };
  for (const auto &answer : cases) {
    SCOPED_TRACE(answer.name);
    size_t end = 0;
    EXPECT_EQ(httpcli_connect_answer(answer.bytes.data(), answer.bytes.size(), &end),
              answer.status);
    EXPECT_EQ(end, answer.end);
  }
}

// Reading the answer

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

// The reader as the call feeds it: the bytes in a heap block of their own, terminated, which the
// reading may replace.
HttpAnswer read_bytes(std::string &bytes, size_t length, size_t bound = SIZE_MAX) {
  QrxText block(qrx_str_ndup(bytes.data(), length));
  const HttpAnswer read = httpcli_read_answer(block, length, bound);
  bytes = block ? block.get() : "";
  return read;
}

// An answer complete by its framing ends the receive, read as the pieces come; an answer that
// only the close can end never is.
TEST(AnswerComplete, ByItsFramingAsThePiecesCome) {
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
  const struct {
    const char *name;
    std::string bytes;
    size_t completeAt; // the length from which it is complete; 0: never
  } cases[] = {
      {"ContentLength", sized, sized.size()},
      {"AfterInterim", "HTTP/1.1 100 Continue\r\n\r\n" + sized, 25 + sized.size()},
      {"Chunked", kChunkedHead + kChunkedBody, kChunkedHead.size() + kChunkedBody.size()},
      {"Unframed", "HTTP/1.1 200 OK\r\n\r\nabcde", 0},
      {"OnlyInterim", "HTTP/1.1 100 Continue\r\n\r\n", 0},
      {"CharsetAfterInterim",
       "HTTP/1.1 102 Processing\n\nHTTP/1.1 200 OK\nContent-Type: text/xml; charset=UTF-8\n"
       "Content-Length: 5\n\nabcde",
       103},
      {"ErrorStatus", "HTTP/1.1 500 Oops\r\nContent-Length: 5\r\n\r\nabcde", 45},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HttpFraming framing;
    for (size_t length = 1; length <= c.bytes.size(); ++length) {
      const bool complete = httpcli_answer_complete(c.bytes.data(), length, &framing);
      EXPECT_EQ(complete, c.completeAt != 0 && length >= c.completeAt) << length;
    }
    // The reading handed that framing reads the answer as it does from the bytes alone.
    std::string alone = c.bytes, framed = c.bytes;
    const HttpAnswer expected = read_bytes(alone, alone.size());
    QrxText block(qrx_str_ndup(framed.data(), framed.size()));
    const HttpAnswer read = httpcli_read_answer(block, framed.size(), SIZE_MAX, &framing);
    EXPECT_EQ(expected.kind, read.kind);
    EXPECT_EQ(expected.offset, read.offset);
    EXPECT_EQ(expected.body, read.body);
    EXPECT_EQ(expected.faultCode, read.faultCode);
    EXPECT_EQ(expected.message, read.message);
    EXPECT_STREQ(expected.charset, read.charset);
    EXPECT_EQ(alone, std::string(block.get()));
  }
}

// A body in gzip or deflate is inflated, and one that would grow beyond the bound is refused as
// a cut answer: a small bomb stops there.
TEST(ReadAnswerBytes, InflatesWithinTheBound) {
  const std::string zeros(1 << 20, '0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef *>(&packed[0]);
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(packed.size()) + "\r\n\r\n" + packed;

  std::string bytes = answer;
  HttpAnswer read = read_bytes(bytes, bytes.size(), 2 << 20);
  ASSERT_EQ(read.kind, HttpAnswer::kBody);
  EXPECT_EQ(bytes.substr(read.offset), zeros);
  bytes = answer;
  read = read_bytes(bytes, bytes.size(), 64 << 10);
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "Request timeout or incomplete replydata.");
}

// The reader is fed bytes that end where the given length says, not at a terminator, and reads
// no further; a NUL byte ends the answer as it ends a text.
TEST(ReadAnswerBytes, StopsAtTheLengthAndAtANul) {
  std::string answer = "HTTP/1.1 200 OK\n\n" + kEnvelope;
  std::string cut = answer.substr(0, 17);
  HttpAnswer read = read_bytes(cut, 17);
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "No HTTP body sent from server.");
  EXPECT_EQ(read.faultCode, 2002);
  std::string withNul = answer.substr(0, 17) + std::string(1, '\0') + kEnvelope;
  read = read_bytes(withNul, withNul.size());
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "No HTTP body sent from server.");
  read = read_bytes(answer, answer.size());
  EXPECT_EQ(read.kind, HttpAnswer::kBody);
  EXPECT_EQ(read.offset, 17u);
  QrxText none;
  read = httpcli_read_answer(none, 0, SIZE_MAX);
  EXPECT_EQ(read.kind, HttpAnswer::kFailure);
  EXPECT_STREQ(read.message, "Request timeout or incomplete replydata.");
}

// An answer of another status is a document where the library's XML declaration starts, and the
// failure of an unknown server otherwise; whether that document is a fault is not judged here.
TEST(ReadAnswerBytes, ErrorStatusDocumentByKindAndPlace) {
  const struct {
    const char *name;
    std::string bytes;
    HttpAnswer::Kind kind;
    int status;
  } cases[] = {
      {"Fault", wire::http_answer(500, "Internal Error", "text/xml", kManagerFault),
       HttpAnswer::kDocument, 500},
      {"Reply", wire::http_answer(503, "Busy", "text/xml", kReply), HttpAnswer::kDocument, 503},
      {"Html", wire::http_answer(404, "Not Found", "text/html", "<html/>"), HttpAnswer::kFailure,
       404},
      {"OtherDeclaration", "HTTP/1.1 500 Oops\n\n<?xml version=\"1.0\"?><vorel/>",
       HttpAnswer::kFailure, 500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    const HttpAnswer read = read_bytes(bytes, bytes.size());
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_STREQ(read.message, "HTTP fault, probably talking to unknown server.");
    EXPECT_EQ(read.faultCode, c.status);
    if (c.kind == HttpAnswer::kDocument) {
      EXPECT_EQ(bytes.substr(read.offset), c.bytes.substr(c.bytes.find(QRX_XML_DECLARATION)));
    }
  }
}

} // namespace
