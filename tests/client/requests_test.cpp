// SPDX-License-Identifier: MIT
// End-to-end: the public functions against the scripted test Manager on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/state.h"
#include "client_support.h"
#include "mounted_folder.h"
#include "private_files.h"
#include "tempdir.h"
#include "test_manager.h"
#include "util/test_hooks.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// The log line of a dump (kind "req" or "rep") of request id that could not be written.
std::string dump_warning(const char *kind, const std::string &id) {
  return std::string("[Warn] Could not create file ") + kind + "_client_" + id + ".xml\n";
}

class Requests : public ::testing::Test {
protected:
  void SetUp() override {
    start_library_once();
    std::string empty;
    // Each test starts from the settings that start-up leaves.
    quorixSetLogLevel(0);
    quorixSetFileDump(0);
    take_last_reply();
    take_last_fault();
    qrx_test_forget_reply_format();
  }

  void use_log(int level) {
    log_ = dir_.file("quorix.log");
    quorixSetLogFile(c(log_));
    quorixSetLogLevel(level);
  }
  std::string log() { return read_file(log_); }
  static std::string pid() { return std::to_string(getpid()); }
  static unsigned long count() { return qrx_client_state->requestCount; }

  TempDir dir_;
  std::string log_;
  TestManager manager_;
};

std::string reply(const std::string &content) { return wire::reply_document("xml", content); }

TEST_F(Requests, ExactRequestOnTheWire) {
  manager_.push(Script::reply(reply("<ok/>")));
  std::string req = request_doc(manager_.address(), "xml", "<q a=\"1\">x &amp; 'y' &lt; z</q>");
  ASSERT_EQ(quorixMemRequest(c(req), 10), 0);
  ASSERT_TRUE(manager_.wait_for(1));
  Connection got = manager_.connection(0);
  std::string envelope = wire::envelope(req);
  EXPECT_EQ(got.received, "POST /quorix/manager/soap/ HTTP/1.1\n"
                          "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\n"
                          "Host: 127.0.0.1\n"
                          "Connection: close\n"
                          "Content-Type: text/xml; charset=\"iso-8859-1\"\n"
                          "Content-Length: " +
                              std::to_string(envelope.size()) +
                              "\n"
                              "SOAPAction: /quorix/internal/request\n"
                              "\n" +
                              envelope);
  EXPECT_EQ(got.document, req);
  EXPECT_EQ(take_last_reply(), reply("<ok/>"));
}

struct FailureCase {
  const char *name;
  std::function<Script()> script; // null: nothing is listening
  std::string server;             // "" : the test Manager
  int timeout;
  int code;
  std::string text; // "" : the Manager's own document is the fault
  std::string faultCode;
};

// Cases print as their names: GoogleTest would otherwise print their bytes, padding included.
void PrintTo(const FailureCase &fc, std::ostream *os) { *os << fc.name; }

class Failures : public Requests, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ResultCodeAndFault) {
  const FailureCase &c0 = GetParam();
  if (c0.script)
    manager_.push(c0.script());
  std::string server = c0.server.empty() ? manager_.address() : c0.server;
  std::string req = request_doc(server);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorixMemRequest(c(req), c0.timeout), c0.code);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, c0.timeout + 1.5);
  EXPECT_EQ(take_last_reply(), "<none>");
  std::string fault = take_last_fault();
  if (c0.code == QUORIXEFAULT) {
    EXPECT_EQ(fault, "<none>");
  } else {
    EXPECT_EQ(fault_text(fault), c0.text) << fault;
    EXPECT_EQ(fault_code(fault), c0.faultCode);
  }
}

const std::string kReplyDoc = reply("<ok/>");

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"bad_port", nullptr, "127.0.0.1:", 5, QUORIXTRY_AGAIN,
                    "Invalid Manager hostname syntax", "1003"},
        FailureCase{"refused", nullptr, "127.0.0.1:1", 5, QUORIXCONNREFUSED, "Manager unavailable.",
                    "1003"},
        FailureCase{"manager_fault", [] { return Script::fault("Nope & no", 77); }, "", 5,
                    QUORIXTRY_AGAIN, "Nope &amp; no", "77"},
        FailureCase{"status_404_html",
                    [] { return Script::status(404, "Not Found", "<html>gone</html>"); }, "", 5,
                    QUORIXTRY_AGAIN, "HTTP fault, probably talking to unknown server.", "404"},
        FailureCase{"status_500_with_fault",
                    [] {
                      return Script::status(500, "Error", wire::fault_document("Busy", 500),
                                            "text/xml");
                    },
                    "", 5, QUORIXTRY_AGAIN, "Busy", "500"},
        FailureCase{"header_only", [] { return Script::header_only(); }, "", 5, QUORIXTRY_AGAIN,
                    "No HTTP body sent from server.", "2002"},
        FailureCase{"close_at_once", [] { return Script::close_at_once(); }, "", 5, QUORIXTRY_AGAIN,
                    "Request timeout or incomplete replydata.", "2002"},
        FailureCase{"no_answer", [] { return Script::stall(); }, "", 1, QUORIXTIMEDOUT,
                    "Request timeout or incomplete replydata.", "2002"},
        FailureCase{"partial_then_stall",
                    [] { return Script::partial_then_stall("HTTP/1.1 200 OK\nContent-"); }, "", 1,
                    QUORIXTIMEDOUT, "Request timeout or incomplete replydata.", "2002"},
        FailureCase{"body_not_an_envelope",
                    [] { return Script::raw("HTTP/1.1 200 OK\n\n<broken"); }, "", 5, QUORIXEFAULT,
                    "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Answers framed as HTTP/1.x servers frame them are replies like the Manager's own.
TEST_F(Requests, StandardFramingsAreReplies) {
  const std::function<Script()> scripts[] = {
      [] { return Script::http10(kReplyDoc); },
      [] { return Script::crlf(kReplyDoc); },
  };
  for (const auto &script : scripts) {
    manager_.push(script());
    std::string req = request_doc(manager_.address());
    EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
    EXPECT_EQ(take_last_reply(), kReplyDoc);
  }
}

// A Manager or proxy that answers before it has read the request and then reads no more: once
// the answer is whole by its framing, or the connection ends, it is judged, and the call no
// longer waits out its limit for a request that cannot go out.
TEST_F(Requests, EarlyAnswerEndsTheSending) {
  const std::string refusal = "<html><body>413 Request Entity Too Large</body></html>";
  Script reset = Script::reset_after(wire::soap_answer(kReplyDoc));
  reset.read_request = false;
  const struct {
    const char *name;
    Script script;
    int code;
    std::string reply;     // "<none>" when the call fails
    std::string faultText; // when it fails
    std::string faultCode;
  } cases[] = {
      {"reply_by_length", Script::answer_unread(wire::soap_answer(kReplyDoc)), 0, kReplyDoc, "",
       ""},
      {"proxy_refusal",
       Script::answer_unread(
           wire::http_answer(413, "Request Entity Too Large", "text/html", refusal, "\r\n")),
       QUORIXTRY_AGAIN, "<none>", "HTTP fault, probably talking to unknown server.", "413"},
      {"chunked_fault",
       Script::answer_unread("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunked(wire::envelope(wire::fault_document("Too big", 7)), 64)),
       QUORIXTRY_AGAIN, "<none>", "Too big", "7"},
      // A reset after the whole answer keeps the answer.
      {"reset_after_answer", reset, 0, kReplyDoc, "", ""},
  };
  // More than the socket buffers of both ends can hold.
  std::string req = request_doc(manager_.address(), "xml", std::string(16u << 20, 'x'));
  for (const auto &ec : cases) {
    SCOPED_TRACE(ec.name);
    manager_.push(ec.script);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quorixMemRequest(c(req), 30), ec.code);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 15);
    EXPECT_EQ(take_last_reply(), ec.reply);
    std::string fault = take_last_fault();
    if (ec.code != 0) {
      EXPECT_EQ(fault_text(fault), ec.faultText) << fault;
      EXPECT_EQ(fault_code(fault), ec.faultCode);
    }
  }
}

// A Manager that answers early but goes on reading gets the whole request, and its answer is
// the one judged, whether it had come whole early or only once the request was read.
TEST_F(Requests, EarlyAnswerFromAManagerThatReads) {
  const std::string answer = wire::soap_answer(kReplyDoc);
  const size_t split = answer.find("\n\n") + 2;
  const struct {
    const char *name;
    Script script;
    bool whole; // the Manager must have had the whole request
  } cases[] = {
      {"header_first", Script::raw(answer.substr(split)).sending_first(answer.substr(0, split)),
       true},
      {"whole_first", Script::raw("").sending_first(answer), false},
  };
  std::string req = request_doc(manager_.address(), "xml", std::string(16u << 20, 'x'));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].name);
    manager_.push(cases[i].script);
    EXPECT_EQ(quorixMemRequest(c(req), 30), 0);
    EXPECT_EQ(take_last_reply(), kReplyDoc);
    ASSERT_TRUE(manager_.wait_for(i + 1));
    if (cases[i].whole) {
      EXPECT_TRUE(manager_.connection(i).complete);
      EXPECT_EQ(manager_.connection(i).document, req);
    }
  }
}

// An early answer without framing that ends it may go on until the Manager closes, and so may an
// answer without framing to a request that went out whole: both wait for the close.
TEST_F(Requests, AnswerWithoutItsEndWaitsForTheClose) {
  const std::string unframed = "HTTP/1.1 200 OK\r\n\r\n" + wire::envelope(kReplyDoc);
  const struct {
    const char *name;
    Script script;
    size_t size;
  } cases[] = {
      {"early_without_length", Script::answer_unread(unframed), 16u << 20},
      {"unframed_after_whole_request", Script::answer_unread(unframed), 10},
  };
  for (const auto &wc : cases) {
    SCOPED_TRACE(wc.name);
    manager_.push(wc.script);
    std::string req = request_doc(manager_.address(), "xml", std::string(wc.size, 'x'));
    EXPECT_EQ(quorixMemRequest(c(req), 1), QUORIXTIMEDOUT);
    EXPECT_EQ(fault_text(take_last_fault()), "Request timeout or incomplete replydata.");
  }
}

// Once the request has gone out whole, an answer complete by its Content-Length or its last chunk
// ends the call: a Manager that keeps the connection open costs nothing.
TEST_F(Requests, WholeAnswerEndsTheCallWithoutTheClose) {
  const std::string envelope = wire::envelope(kReplyDoc);
  const struct {
    const char *name;
    std::string answer;
  } cases[] = {
      {"content_length", wire::soap_answer(kReplyDoc)},
      {"last_chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(envelope, 64)},
      {"after_continue", "HTTP/1.1 100 Continue\r\n\r\n" + wire::soap_answer(kReplyDoc)},
  };
  for (const auto &wc : cases) {
    SCOPED_TRACE(wc.name);
    manager_.push(Script::answer_unread(wc.answer));
    std::string req = request_doc(manager_.address(), "xml", "x");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(take_last_reply(), kReplyDoc);
  }
}

// A name of this machine that resolves to ::1, or "". (The C library also gives such a name
// 127.0.0.1 for IPv4, where nothing listens on the port of an IPv6 test Manager.)
std::string ipv6_loopback_name() {
  for (const char *name : {"ip6-localhost", "ip6-loopback", "localhost6", "localhost"}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET6;
    addrinfo *found = nullptr;
    bool loopback = false;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0)
      for (addrinfo *a = found; a; a = a->ai_next)
        loopback = loopback ||
                   IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
    if (found)
      freeaddrinfo(found);
    if (loopback)
      return name;
  }
  return "";
}

TEST_F(Requests, ManagerOnIpv6Literal) {
  TestManager six(Loopback::kIpv6);
  six.push(Script::reply(kReplyDoc));
  std::string req = request_doc(six.address());
  ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
  EXPECT_EQ(take_last_reply(), kReplyDoc);
  ASSERT_TRUE(six.wait_for(1));
  const Connection got = six.connection(0);
  ASSERT_NE(got.request.header("Host"), nullptr);
  EXPECT_EQ(*got.request.header("Host"), "[::1]");
  EXPECT_EQ(got.document, req);

  // The status request names the Manager as it was given.
  six.push(Script::reply(reply("<status/>")));
  std::string host = six.address();
  ASSERT_EQ(quorixStatusRequest(c(host), 5), 0);
  ASSERT_TRUE(six.wait_for(2));
  EXPECT_NE(six.connection(1).document.find("<server host=\"" + host + "\"/>"), std::string::npos)
      << six.connection(1).document;
  EXPECT_EQ(take_last_reply(), reply("<status/>"));

  // So do the log and the fault of a Manager that is not there.
  use_log(1);
  std::string refused = request_doc("[::1]:1");
  EXPECT_EQ(quorixMemRequest(c(refused), 5), QUORIXCONNREFUSED);
  EXPECT_EQ(fault_text(take_last_fault()), "Manager unavailable.");
  EXPECT_NE(log().find("[Err!] connect to [::1] port 1: Connection refused\n"), std::string::npos)
      << log();
  std::string unbracketed = request_doc("::1:4000");
  EXPECT_EQ(quorixMemRequest(c(unbracketed), 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(take_last_fault()), "Invalid Manager hostname syntax");
}

// A name is reached through its IPv6 address when it has no IPv4 address or that refuses.
TEST_F(Requests, NameReachedThroughIpv6) {
  auto reach = [](const std::string &name) {
    TestManager six(Loopback::kIpv6);
    six.push(Script::reply(kReplyDoc));
    std::string req = request_doc(name + ":" + std::to_string(six.port()));
    ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
    EXPECT_EQ(take_last_reply(), kReplyDoc);
    ASSERT_TRUE(six.wait_for(1));
    ASSERT_NE(six.connection(0).request.header("Host"), nullptr);
    EXPECT_EQ(*six.connection(0).request.header("Host"), "[::1]");
  };
  const std::string name = ipv6_loopback_name();
  if (!name.empty()) {
    reach(name);
    return;
  }
  // A machine whose names all have IPv4 addresses alone: a name of its own that has ::1 only.
  const int status =
      in_child_with_files({{"/etc/hosts", "127.0.0.1 localhost\n::1 quorix-ip6-only\n"}}, dir_,
                          [&] { reach("quorix-ip6-only"); });
  if (status < 0)
    GTEST_SKIP() << "no name of this machine resolves to ::1, and no hosts file of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

// A name whose IPv4 address refuses is reached through its IPv6 one, which the request's Host then
// names: the request is made for the attempt it goes out on.
TEST_F(Requests, NameWhoseIpv4RefusesReachedThroughIpv6) {
  const int status =
      in_child_with_files({{"/etc/hosts", "127.0.0.1 quorix-both\n::1 quorix-both\n"}}, dir_, [&] {
        TestManager six(Loopback::kIpv6);
        six.push(Script::reply(kReplyDoc));
        std::string req = request_doc("quorix-both:" + std::to_string(six.port()));
        ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
        EXPECT_EQ(take_last_reply(), kReplyDoc);
        ASSERT_TRUE(six.wait_for(1));
        ASSERT_NE(six.connection(0).request.header("Host"), nullptr);
        EXPECT_EQ(*six.connection(0).request.header("Host"), "[::1]");
        EXPECT_EQ(six.connection(0).document, req);
      });
  if (status < 0)
    GTEST_SKIP() << "no hosts file of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

// Seconds since start.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A DNS server that never answers holds no call past its limit: the call ends as a connect past
// the limit does, and start-up names the client by the system's host name after a short wait.
TEST_F(Requests, SilentDnsServerHoldsNoCallPastItsLimit) {
  SilentDnsServer dns;
  if (!dns.ok())
    GTEST_SKIP() << "no DNS port of its own on loopback (needs root)";
  const int status = in_child_with_files(
      {{"/etc/hosts", "127.0.0.1 localhost\n"}, {"/etc/resolv.conf", dns.resolv_conf()}}, dir_,
      [&] {
        use_log(1);
        std::string req = request_doc("quorix-silent.example:3380");
        std::string host = "quorix-silent.example:3380";
        const std::function<int()> calls[] = {[&] { return quorixMemRequest(c(req), 2); },
                                              [&] { return quorixStatusRequest(c(host), 2); }};
        for (const auto &call : calls) {
          auto start = std::chrono::steady_clock::now();
          EXPECT_EQ(call(), QUORIXCONNREFUSED);
          const double took = seconds_since(start);
          EXPECT_GT(took, 1.8);
          EXPECT_LT(took, 2.6);
          EXPECT_EQ(fault_text(take_last_fault()), "Manager unavailable.");
        }
        const std::string text = log();
        const std::string line =
            "[Err!] name lookup for quorix-silent.example: no answer within 2 s\n";
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;

        // The machine's name is not in this hosts file, so only the silent server could give it.
        char name[128] = "";
        gethostname(name, sizeof name - 1);
        ASSERT_EQ(quorixCleanup(), 0);
        qrx_test_allow_restart();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(quorixStartup(), 0);
        EXPECT_LT(seconds_since(start), 3.0);
        EXPECT_STREQ(qrx_client_state->settings->names.clientHost.get(), name);
      });
  if (status < 0)
    GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

// Every address of a name is tried in turn, within the one limit: here only the last answers.
TEST_F(Requests, NameReachedThroughItsLastAddress) {
  std::string hosts = "127.0.0.1 localhost\n";
  for (int i = 2; i <= 9; ++i)
    hosts += "127.0.0." + std::to_string(i) + " quorix-many\n";
  hosts += "127.0.0.1 quorix-many\n";
  const int status = in_child_with_files({{"/etc/hosts", hosts}}, dir_, [&] {
    TestManager manager;
    manager.push(Script::reply(kReplyDoc));
    std::string req = request_doc("quorix-many:" + std::to_string(manager.port()));
    ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
    EXPECT_EQ(take_last_reply(), kReplyDoc);
    EXPECT_EQ(manager.count(), 1u);
  });
  if (status < 0)
    GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

TEST_F(Requests, NullRequest) {
  EXPECT_EQ(quorixMemRequest(nullptr, 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(take_last_fault()), "Cannot read request data.");
  EXPECT_EQ(manager_.count(), 0u);
}

// A request that cannot be read as far as its Manager and reply format is sent nowhere, from
// memory or from a file alike. Each names the test Manager after the part that cannot be read.
struct UnreadableCase {
  const char *name;
  std::string request; // "@" stands for the test Manager's address
};
void PrintTo(const UnreadableCase &c, std::ostream *os) { *os << c.name; }

class Unreadable : public Requests, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(Unreadable, IsSentNowhere) {
  const UnreadableCase &uc = GetParam();
  std::string request = uc.request;
  const size_t at = request.find('@');
  if (at != std::string::npos)
    request.replace(at, 1, manager_.address());
  const std::string file = dir_.file("request.xml");
  ASSERT_TRUE(write_file(file, request));
  // A C string ends at its first NUL, so only the file holds the whole request.
  const bool inMemory = request.find('\0') == std::string::npos;
  for (bool fromFile : {true, false}) {
    if (!fromFile && !inMemory)
      continue;
    std::string path = file;
    const unsigned long before = count();
    const int code = fromFile ? quorixFileRequest(c(path), 2) : quorixMemRequest(c(request), 2);
    SCOPED_TRACE(fromFile ? "file" : "memory");
    EXPECT_EQ(code, QUORIXTRY_AGAIN);
    EXPECT_EQ(fault_text(take_last_fault()), "Cannot read request data.");
    EXPECT_EQ(count(), before);
  }
  EXPECT_EQ(manager_.count(), 0u);
}

std::string with_encoding(const std::string &name) {
  std::string request = request_doc("@");
  return request.replace(request.find("ISO-8859-1"), 10, name);
}

std::string with_nul_after(const std::string &where) {
  std::string request = request_doc("@");
  return request.insert(request.find(where) + where.size(), 1, '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unreadable,
    ::testing::Values(
        UnreadableCase{"nul_first", std::string(1, '\0') + request_doc("@")},
        // After the Manager and the format: only the file shows that the text goes on.
        UnreadableCase{"nul_in_the_middle", with_nul_after("</requestdata>")},
        UnreadableCase{"declared_utf16", with_encoding("UTF-16")},
        UnreadableCase{"unknown_encoding", with_encoding("x-quorix-unknown")},
        UnreadableCase{"malformed_before_server",
                       request_doc("@").insert(request_doc("@").find("<server"), "<<")}),
    [](const auto &info) { return std::string(info.param.name); });

// A well-formed request that names no Manager, or an empty host, goes to the default Manager, which
// is not there. In a child whose hosts file names localhost for both families: c-ares 1.18 leaks
// the name of a look-up for localhost that the file does not answer.
TEST_F(Requests, WithoutAManagerGoesToTheDefaultOne) {
  std::string empty = request_doc("@");
  empty.replace(empty.find("@"), 1, "");
  const int status =
      in_child_with_files({{"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"}}, dir_, [&] {
        for (std::string request : {request_doc(""), empty}) {
          const unsigned long before = count();
          EXPECT_EQ(quorixMemRequest(c(request), 2), QUORIXCONNREFUSED);
          EXPECT_EQ(fault_text(take_last_fault()), "Manager unavailable.");
          EXPECT_EQ(count(), before + 1);
        }
      });
  if (status < 0)
    GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

TEST_F(Requests, EmptyRequest) {
  std::string empty;
  EXPECT_EQ(quorixMemRequest(c(empty), 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(take_last_fault()), "Cannot read request data.");
  // An empty file has nothing to read at all.
  std::string file = dir_.file("empty.xml");
  ASSERT_TRUE(write_file(file, ""));
  EXPECT_EQ(quorixFileRequest(c(file), 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(take_last_fault()), "Cannot open request file.");
}

TEST_F(Requests, ChannelFlagsDoNotCarryOver) {
  manager_.push(Script::stall());
  std::string req = request_doc(manager_.address());
  EXPECT_EQ(quorixMemRequest(c(req), 1), QUORIXTIMEDOUT);
  EXPECT_EQ(quorixMemRequest(nullptr, 1), QUORIXTRY_AGAIN);
  std::string bad = request_doc("127.0.0.1:1");
  EXPECT_EQ(quorixMemRequest(c(bad), 1), QUORIXCONNREFUSED);
  std::string badport = request_doc("127.0.0.1:x");
  EXPECT_EQ(quorixMemRequest(c(badport), 1), QUORIXTRY_AGAIN);
  // A request file that cannot be read never reaches the pipeline, and still its call is judged
  // on its own.
  EXPECT_EQ(quorixMemRequest(c(bad), 1), QUORIXCONNREFUSED);
  std::string missing = dir_.file("missing.xml");
  EXPECT_EQ(quorixFileRequest(c(missing), 1), QUORIXTRY_AGAIN);
  EXPECT_EQ(quorixFileRequestRaw(c(missing), 1), QUORIXTRY_AGAIN);
}

TEST_F(Requests, ATimeoutBoundsTheWholeCall) {
  // A Manager that trickles its answer never gets the call past its time limit.
  manager_.push(Script::respond_with([](const Connection &) {
                  return std::string("HTTP/1.1 200 OK\n");
                }).after(2500));
  std::string req = request_doc(manager_.address());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorixMemRequest(c(req), 2), QUORIXTIMEDOUT);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(seconds, 1.8);
  EXPECT_LT(seconds, 2.6);
}

TEST_F(Requests, StatusRequestDocumentAndHostOverride) {
  // The status request names the settings' Manager and the format of the last request.
  manager_.push(Script::reply(reply("<first/>")));
  std::string req = request_doc(manager_.address(), "html");
  ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
  manager_.push(Script::reply(reply("<status/>")));
  std::string host = manager_.address();
  ASSERT_EQ(quorixStatusRequest(c(host), 5), 0);
  ASSERT_TRUE(manager_.wait_for(2));
  const SettingsNames &names = qrx_client_state->settings->names;
  std::string local = names.clientHost.get();
  EXPECT_EQ(manager_.connection(1).document,
            kDecl + "<vorel version=\"1.0\"><quorixrequest><user sid=\"\"/><client origin=\"" +
                local + "\" host=\"" + local +
                "\"/><server host=\"127.0.0.1:" + std::to_string(manager_.port()) +
                "\"/><service name=\"quorix-internal\" entrypoint=\"status\"/>"
                "<requestdata format=\"html\"></requestdata></quorixrequest></vorel>");
  EXPECT_EQ(take_last_reply(), reply("<status/>"));
  // The override lasted for that call only.
  EXPECT_STREQ(names.managerHost.get(), "localhost");
  EXPECT_EQ(qrx_client_state->settings->managerPort, 3380);
}

TEST_F(Requests, StatusRequestBadHostAndHighPort) {
  use_log(1);
  std::string bad = "localhost:";
  EXPECT_EQ(quorixStatusRequest(c(bad), 5), QUORIXEFAULT);
  EXPECT_EQ(manager_.count(), 0u);
  // A port above 32767 is the unsigned number it is, on the wire and in the log.
  std::string high = "127.0.0.1:40000";
  EXPECT_EQ(quorixStatusRequest(c(high), 2), QUORIXCONNREFUSED);
  std::string text = log();
  EXPECT_NE(text.find("[Err!] Invalid Manager hostname syntax localhost:\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Err!] connect to 127.0.0.1 port 40000: Connection refused\n"),
            std::string::npos)
      << text;
}

// The log says what happened to a call that got no answer: the host, the port and the reason.
// The fault documents stay as they are.
TEST_F(Requests, FailuresLogTheHostThePortAndTheReason) {
  use_log(1);
  manager_.push(Script::stall());
  const std::string stalled = manager_.address();
  const std::string stalledLine = "[Err!] receive from 127.0.0.1 port " +
                                  std::to_string(manager_.port()) + ": no answer within 1 s\n";
  const struct {
    std::string host;
    int code;
    const char *fault;
    std::string line;
  } cases[] = {
      {"127.0.0.1:1", QUORIXCONNREFUSED, "Manager unavailable.",
       "[Err!] connect to 127.0.0.1 port 1: Connection refused\n"},
      {stalled, QUORIXTIMEDOUT, "Request timeout or incomplete replydata.", stalledLine},
  };
  for (const auto &fc : cases) {
    SCOPED_TRACE(fc.host);
    std::string req = request_doc(fc.host);
    EXPECT_EQ(quorixMemRequest(c(req), 1), fc.code);
    EXPECT_EQ(fault_text(take_last_fault()), fc.fault);
    EXPECT_NE(log().find(fc.line), std::string::npos) << log();
  }

  // A name that the hosts file does not hold, with a name server that refuses every question.
  const int status = in_child_with_files(
      {{"/etc/hosts", "127.0.0.1 localhost\n"}, {"/etc/resolv.conf", "nameserver 127.0.0.9\n"}},
      dir_, [&] {
        use_log(1);
        std::string req = request_doc("quorix-nowhere.example:3380");
        EXPECT_EQ(quorixMemRequest(c(req), 2), QUORIXCONNREFUSED);
        EXPECT_EQ(fault_text(take_last_fault()), "Manager unavailable.");
        EXPECT_NE(log().find("[Err!] name lookup for quorix-nowhere.example failed: Temporary "
                             "failure in name resolution\n"),
                  std::string::npos)
            << log();
        ASSERT_EQ(quorixCleanup(), 0);
      });
  if (status < 0)
    GTEST_SKIP() << "no hosts file of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

// Every result code has its text, and a number that is none has one too.
TEST(ResultText, EveryCodeAndAnUnknownOne) {
  const struct {
    int code;
    const char *text;
  } cases[] = {{0, "Success"},
               {QUORIXEFAULT, "Bad argument"},
               {QUORIXDOWN, "Quorix subsystem is down"},
               {QUORIXTIMEDOUT, "Request timed out"},
               {QUORIXCONNREFUSED, "Quorix manager unavailable"},
               {QUORIXSYSNOTREADY, "Quorix subsystem unavailable"},
               {QUORIXNOTINITIALISED, "Successful Quorix startup not yet performed"},
               {QUORIXTRY_AGAIN, "Server error"},
               {QUORIXINPROGRESS, "Call in progress"},
               {-1, "Unknown result code"},
               {10062, "Unknown result code"}};
  for (const auto &rc : cases)
    EXPECT_STREQ(quorixResultText(rc.code), rc.text) << rc.code;
  EXPECT_EQ(std::to_string(QUORIX_VERSION_MAJOR) + "." + std::to_string(QUORIX_VERSION_MINOR) +
                "." + std::to_string(QUORIX_VERSION_PATCH),
            QUORIX_VERSION_STRING);
}

struct RawCase {
  const char *name;
  std::string requestFormat;
  std::function<Script()> script;
  int code;
  std::string lastReply; // "<none>": nothing in the reply slot
  std::string lastFaultText;
};

void PrintTo(const RawCase &rc, std::ostream *os) { *os << rc.name; }

class Raw : public Requests, public ::testing::WithParamInterface<RawCase> {};

TEST_P(Raw, RendersReplyData) {
  const RawCase &rc = GetParam();
  manager_.push(rc.script());
  std::string req = request_doc(manager_.address(), rc.requestFormat);
  EXPECT_EQ(quorixMemRequestRaw(c(req), 5), rc.code);
  EXPECT_EQ(take_last_reply(), rc.lastReply);
  std::string fault = take_last_fault();
  EXPECT_EQ(fault_text(fault), rc.lastFaultText) << fault;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Raw,
    ::testing::Values(
        RawCase{"xml", "xml", [] { return Script::reply(reply("<a x=\"1\">t</a><b/>")); }, 0,
                kDecl + "<a x=\"1\">t</a><b></b>", ""},
        RawCase{"html_joined", "html",
                [] {
                  return Script::reply(wire::html_reply_document("html", {"<p>one</p>", "two"}));
                },
                0, "<p>one</p>two", ""},
        RawCase{"wml_upper_case", "html",
                [] {
                  return Script::reply(wire::html_reply_document("WML", {"w1", "w2"}));
                },
                0, "w1w2", ""},
        RawCase{"no_format_uses_request", "plain",
                [] {
                  return Script::reply(kDecl + "<vorel><quorixreply><replydata><htmldata>p"
                                               "</htmldata></replydata></quorixreply></vorel>");
                },
                0, "p", ""},
        RawCase{"fault_as_text_page", "text", [] { return Script::fault("Locked out", 9); }, 0,
                text_page("Locked out"), ""},
        RawCase{"no_answer_as_text_page", "text", [] { return Script::close_at_once(); }, 0,
                text_page("Request timeout or incomplete replydata."), ""},
        RawCase{"fault_as_xml_stays_fault", "xml", [] { return Script::fault("Locked", 9); },
                QUORIXTRY_AGAIN, "<none>", "Locked"},
        RawCase{"xml_without_replydata", "xml", [] { return Script::reply(reply("")); },
                QUORIXTRY_AGAIN, "<none>", "Parse error reading reply data."},
        // A reply is a success whatever its data holds: reply data that reads as a fault tag is
        // still reply data, never judged again as a document of its own.
        RawCase{"reply_data_reading_as_a_fault", "html",
                [] {
                  return Script::reply(wire::html_reply_document(
                      "html", {"<quorixfault><faultstring>data</faultstring></quorixfault>"}));
                },
                0, "<quorixfault><faultstring>data</faultstring></quorixfault>", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Requests, RawRefusedKeepsItsCode) {
  std::string req = request_doc("127.0.0.1:1", "html");
  EXPECT_EQ(quorixMemRequestRaw(c(req), 5), QUORIXCONNREFUSED);
  EXPECT_NE(take_last_fault().find("<P>Manager unavailable.</P>"), std::string::npos);
  // A null request in raw HTML mode is rendered too, and the page is not a fault.
  EXPECT_EQ(quorixMemRequestRaw(nullptr, 5), 0);
  EXPECT_NE(take_last_reply().find("<P>Cannot read request data.</P>"), std::string::npos);
}

TEST_F(Requests, DumpFiles) {
  std::string dumps = dir_.file("dumps");
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  quorixSetRequestPath(c(dumps));
  quorixSetFileDump(1);
  struct {
    const char *format;
    bool raw;
    const char *extension;
  } cases[] = {{"xml", false, ".xml"},  {"html", false, ".xml"}, {"html", true, ".html"},
               {"plain", true, ".asc"}, {"wml", true, ".xml"},   {"xml", true, ".xml"}};
  for (const auto &dc : cases) {
    manager_.push(Script::reply(wire::html_reply_document(dc.format, {"d"})));
    std::string req = request_doc(manager_.address(), dc.format);
    int code = dc.raw ? quorixMemRequestRaw(c(req), 5) : quorixMemRequest(c(req), 5);
    std::string id = pid() + "_" + std::to_string(count());
    std::string reqDump = dumps + "/req_client_" + id + ".xml";
    std::string repDump = dumps + "/rep_client_" + id + dc.extension;
    EXPECT_EQ(read_file(reqDump), req) << dc.format << dc.raw;
    EXPECT_EQ(file_mode(reqDump), 0600);
    bool exists = false;
    std::string dumped = read_file(repDump, &exists);
    EXPECT_TRUE(exists) << repDump;
    EXPECT_EQ(file_mode(repDump), 0600);
    if (code == 0) {
      EXPECT_EQ(dumped, take_last_reply());
    }
  }
  quorixSetFileDump(0);
}

TEST_F(Requests, DumpIntoMissingFolderIsLogged) {
  use_log(2);
  std::string missing = dir_.file("missing");
  quorixSetRequestPath(c(missing));
  quorixSetFileDump(1);
  manager_.push(Script::reply(kReplyDoc));
  std::string req = request_doc(manager_.address());
  EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
  std::string id = pid() + "_" + std::to_string(count());
  std::string text = log();
  EXPECT_NE(text.find(dump_warning("req", id)), std::string::npos) << text;
  EXPECT_NE(text.find(dump_warning("rep", id)), std::string::npos);
  quorixSetFileDump(0);
}

TEST_F(Requests, LogLinesByLevel) {
  std::string req = request_doc(manager_.address());
  use_log(0);
  manager_.push(Script::reply(kReplyDoc));
  EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
  EXPECT_EQ(log(), "");

  use_log(5);
  manager_.push(Script::reply(kReplyDoc));
  unsigned long before = count();
  EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
  manager_.push(Script::fault("f", 1));
  EXPECT_EQ(quorixMemRequest(c(req), 5), QUORIXTRY_AGAIN);
  std::string p = pid() + "_";
  std::string head = R"(\[\d\d \w{3} \d{4} \d\d:\d\d:\d\d\] )";
  std::regex five(
      head + R"(\[Req \] Reading request from memory, id )" + p + std::to_string(before) + "\n" +
      head + R"(\[Req \] Reading request from memory, id )" + p + std::to_string(before + 1) +
      "\n" + head + R"(\[Warn\] Fault from Manager, id )" + p + std::to_string(before + 2) + "\n");
  EXPECT_TRUE(std::regex_match(log(), five)) << log();

  std::remove(log_.c_str());
  use_log(6);
  manager_.push(Script::reply(kReplyDoc));
  EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
  std::regex six(head + R"(\[Req \] Reading request from memory, id )" + p +
                 std::to_string(before + 2) + "\n" + head + R"(\[Rep \] Reply from Manager, id )" +
                 p + std::to_string(before + 3) + "\n");
  EXPECT_TRUE(std::regex_match(log(), six)) << log();
  quorixSetLogLevel(0);
}

TEST_F(Requests, FileRequests) {
  use_log(5);
  std::string path = dir_.file("req.xml");
  std::string req = request_doc(manager_.address());
  write_file(path, req);
  manager_.push(Script::reply(kReplyDoc));
  EXPECT_EQ(quorixFileRequest(c(path), 5), 0);
  ASSERT_TRUE(manager_.wait_for(1));
  EXPECT_EQ(manager_.connection(0).document, req);
  EXPECT_EQ(take_last_reply(), kReplyDoc);

  unsigned long before = count();
  std::string missing = dir_.file("missing.xml");
  EXPECT_EQ(quorixFileRequest(c(missing), 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(take_last_fault()), "Cannot open request file.");
  EXPECT_EQ(count(), before);
  std::string text = log();
  std::string id = pid() + "_" + std::to_string(before);
  EXPECT_NE(text.find("[Req ] Reading request from file " + missing + ", id " + id + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Req ] Cannot open request file " + missing + "\n"), std::string::npos);

  // A file name with a line feed stays within its two lines.
  std::remove(log_.c_str());
  std::string forged = dir_.file("x\n[01 Jan 2030 00:00:00] [Err!] forged.xml");
  EXPECT_EQ(quorixFileRequest(c(forged), 5), QUORIXTRY_AGAIN);
  std::string shown = dir_.file("x\\n[01 Jan 2030 00:00:00] [Err!] forged.xml");
  text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("[Req ] Reading request from file " + shown + ", id "), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Req ] Cannot open request file " + shown + "\n"), std::string::npos);
  quorixSetLogLevel(0);
}

TEST_F(Requests, FileRequestFromStandardInput) {
  std::string path = dir_.file("stdin.xml");
  std::string req = request_doc(manager_.address());
  write_file(path, req);
  int saved = dup(0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, 0);
  close(fd);
  manager_.push(Script::reply(kReplyDoc));
  int code = quorixFileRequest(nullptr, 5);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(manager_.wait_for(1));
  EXPECT_EQ(manager_.connection(0).document, req);
}

// What the call reads or writes that never comes, or is never taken, holds it no longer than its
// limit of 1 s: the call ends as a late answer does, and another thread's setter, which waits for
// the client lock, is not held past it either.
TEST_F(Requests, AFileThatWaitsEndsTheCallAtItsLimit) {
  std::string dumps = dir_.file("dumps");
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  std::string fifo = dir_.file("fifo");
  std::string req = request_doc(manager_.address(), "plain");
  std::string path = dir_.file("req.xml");
  write_file(path, req);
  const size_t big = 5 * 1024 * 1024;
  struct {
    const char *name;
    std::function<int()> call;
    std::string reply; // what the reply slot holds afterwards
  } cases[] = {
      // Standard input as a pipe whose writer never writes.
      {"stdin",
       [&] {
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         const int saved = dup(0);
         dup2(ends[0], 0);
         const int code = quorixFileRequest(nullptr, 1);
         dup2(saved, 0);
         close(saved);
         close(ends[0]);
         close(ends[1]);
         return code;
       },
       ""},
      // A request FIFO without a writer.
      {"request_fifo",
       [&] {
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         return quorixFileRequest(c(fifo), 1);
       },
       ""},
      // A reply of 5 MB into a FIFO that takes nothing: the reply stays in its slot.
      {"reply_fifo",
       [&] {
         const int reader = stalled_fifo(fifo);
         EXPECT_GE(reader, 0);
         manager_.push(Script::large(big));
         const int code = quorixFileRequestReplyRaw(c(path), c(fifo), 1);
         close(reader);
         return code;
       },
       large_text(big)},
      // A log that takes nothing.
      {"log_fifo",
       [&] {
         const int reader = stalled_fifo(fifo);
         EXPECT_GE(reader, 0);
         quorixSetLogFile(c(fifo));
         quorixSetLogLevel(7);
         manager_.push(Script::reply(kReplyDoc));
         const int code = quorixMemRequest(c(req), 1);
         quorixSetLogLevel(0);
         close(reader);
         return code;
       },
       ""},
      // A request dump that takes nothing.
      {"dump_fifo",
       [&] {
         const std::string id = pid() + "_" + std::to_string(count() + 1);
         const int reader = stalled_fifo(dumps + "/req_client_" + id + ".xml");
         EXPECT_GE(reader, 0);
         quorixSetRequestPath(c(dumps));
         quorixSetFileDump(1);
         manager_.push(Script::reply(kReplyDoc));
         const int code = quorixMemRequest(c(req), 1);
         quorixSetFileDump(0);
         close(reader);
         return code;
       },
       ""},
  };
  for (auto &fc : cases) {
    std::remove(fifo.c_str());
    const auto start = std::chrono::steady_clock::now();
    std::atomic<double> setter{0};
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      quorixSetLogLevel(0);
      setter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    const int code = fc.call();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    other.join();
    std::printf("[ figure   ] %s: ended after %.2f s with a limit of 1 s\n", fc.name, took);
    EXPECT_EQ(code, QUORIXTIMEDOUT) << fc.name;
    // A generous margin: under ThreadSanitizer the reply's 5 MB take a second of their own.
    EXPECT_LT(took, 3.0) << fc.name;
    EXPECT_LT(setter.load(), 3.0) << fc.name;
    if (fc.reply.empty()) {
      EXPECT_EQ(fault_text(take_last_fault()), "Request timeout or incomplete replydata.")
          << fc.name;
    } else {
      EXPECT_EQ(take_last_reply(), fc.reply) << fc.name;
    }
  }
}

// The slot writers have no limit of their own: a FIFO that takes nothing fails the hand-over after
// the fixed wait of 5 s, and the text stays in its slot.
TEST_F(Requests, AHandOverThatIsNotTakenFailsAfterAFixedWait) {
  manager_.push(Script::reply(kReplyDoc));
  std::string req = request_doc(manager_.address());
  ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
  std::string fifo = dir_.file("fifo");
  const int reader = stalled_fifo(fifo);
  ASSERT_GE(reader, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorixWriteLastReply(c(fifo)), QUORIXEFAULT);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(reader);
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 7.0);
  EXPECT_EQ(take_last_reply(), kReplyDoc);
}

// A request file past 256 MiB is refused before it is read: nothing is sent.
TEST_F(Requests, ARequestPastItsBoundIsRefusedUnread) {
  std::string path = dir_.file("huge.xml");
  write_file(path, request_doc(manager_.address()));
  ASSERT_EQ(truncate(path.c_str(), (off_t(256) << 20) + 1), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorixFileRequest(c(path), 1), QUORIXTRY_AGAIN);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  EXPECT_EQ(fault_text(take_last_fault()), "Cannot open request file.");
  EXPECT_EQ(manager_.count(), 0u);
}

TEST_F(Requests, FileRequestReplyWritesTheText) {
  std::string path = dir_.file("req.xml");
  std::string out = dir_.file("rep.xml");
  write_file(path, request_doc(manager_.address(), "html"));
  manager_.push(Script::reply(wire::html_reply_document("html", {"<b>x</b>"})));
  EXPECT_EQ(quorixFileRequestReplyRaw(c(path), c(out), 5), 0);
  EXPECT_EQ(read_file(out), "<b>x</b>");
  EXPECT_EQ(take_last_reply(), "<b>x</b>");

  // A fault is written too, and stays in the fault slot.
  manager_.push(Script::fault("Denied", 5));
  EXPECT_EQ(quorixFileRequestReply(c(path), c(out), 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(read_file(out)), "Denied");
  EXPECT_EQ(fault_text(take_last_fault()), "Denied");

  // Without a reply path the request is still sent and its outcome kept.
  manager_.push(Script::reply(kReplyDoc));
  EXPECT_EQ(quorixFileRequestReply(c(path), nullptr, 5), QUORIXEFAULT);
  EXPECT_EQ(take_last_reply(), kReplyDoc);
  EXPECT_TRUE(manager_.wait_for(3));
}

// A hand-over that does not reach the file fails and keeps the text, which can then be written
// elsewhere: to a full device, into a folder that has gone, into a read-only folder.
TEST_F(Requests, AFailedHandOverKeepsTheSlot) {
  MountedFolder readOnly(MountedFolder::kReadOnly);
  std::string gone = dir_.file("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  std::vector<std::string> targets = {"/dev/full", gone + "/reply.xml"};
  if (readOnly.ready())
    targets.push_back(readOnly.file("reply.xml"));
  for (std::string target : targets) {
    manager_.push(Script::reply(kReplyDoc));
    std::string req = request_doc(manager_.address());
    ASSERT_EQ(quorixMemRequest(c(req), 5), 0);
    EXPECT_EQ(quorixWriteLastReply(c(target)), QUORIXEFAULT) << target;
    EXPECT_EQ(take_last_reply(), kReplyDoc) << target;

    manager_.push(Script::fault("Denied", 5));
    ASSERT_EQ(quorixMemRequest(c(req), 5), QUORIXTRY_AGAIN);
    EXPECT_EQ(quorixWriteLastFault(c(target)), QUORIXEFAULT) << target;
    EXPECT_EQ(fault_text(take_last_fault()), "Denied") << target;
    EXPECT_FALSE(target != "/dev/full" && exists(target)) << target;
  }
  EXPECT_TRUE(is_full_device("/dev/full"));
}

// A reply file that cannot be written whole fails the call with QUORIXEFAULT, leaves no part of
// itself behind, and the outcome stays in its slot.
TEST_F(Requests, AReplyFileThatCannotBeWrittenFailsTheCall) {
  std::string path = dir_.file("req.xml");
  write_file(path, request_doc(manager_.address(), "html"));
  std::string full = "/dev/full";
  manager_.push(Script::reply(kReplyDoc));
  EXPECT_EQ(quorixFileRequestReply(c(path), c(full), 5), QUORIXEFAULT);
  EXPECT_EQ(take_last_reply(), kReplyDoc);
  manager_.push(Script::reply(wire::html_reply_document("html", {"<b>x</b>"})));
  EXPECT_EQ(quorixFileRequestReplyRaw(c(path), c(full), 5), QUORIXEFAULT);
  EXPECT_EQ(take_last_reply(), "<b>x</b>");
  manager_.push(Script::fault("Denied", 5));
  EXPECT_EQ(quorixFileRequestReply(c(path), c(full), 5), QUORIXEFAULT);
  EXPECT_EQ(fault_text(take_last_fault()), "Denied");
  EXPECT_TRUE(is_full_device(full));

  MountedFolder disk(MountedFolder::kSmallDisk, 64 * 1024);
  if (!disk.ready())
    GTEST_SKIP() << "the full disk: " << disk.reason();
  std::string big = reply(std::string(256 * 1024, 'b'));
  std::string out = disk.file("reply.xml");
  manager_.push(Script::reply(big));
  EXPECT_EQ(quorixFileRequestReply(c(path), c(out), 5), QUORIXEFAULT);
  EXPECT_FALSE(exists(out));
  EXPECT_EQ(take_last_reply(), big);
}

// A dump that does not reach its file is logged as one that cannot be created: here the dump
// names lead to the full device, which stays as it is, and then to a disk that fills up.
TEST_F(Requests, AFailedDumpIsLogged) {
  use_log(2);
  std::string dumps = dir_.file("dumps");
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  quorixSetRequestPath(c(dumps));
  quorixSetFileDump(1);
  std::string id = pid() + "_" + std::to_string(count() + 1);
  std::string reqDump = dumps + "/req_client_" + id + ".xml";
  std::string repDump = dumps + "/rep_client_" + id + ".xml";
  ASSERT_EQ(symlink("/dev/full", reqDump.c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", repDump.c_str()), 0);
  manager_.push(Script::reply(kReplyDoc));
  std::string req = request_doc(manager_.address());
  EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
  std::string text = log();
  EXPECT_NE(text.find(dump_warning("req", id)), std::string::npos) << text;
  EXPECT_NE(text.find(dump_warning("rep", id)), std::string::npos);
  for (const std::string &dump : {reqDump, repDump}) {
    char target[32] = {};
    EXPECT_EQ(readlink(dump.c_str(), target, sizeof target - 1), 9) << dump;
  }
  EXPECT_TRUE(is_full_device("/dev/full"));
  EXPECT_EQ(take_last_reply(), kReplyDoc);

  MountedFolder disk(MountedFolder::kSmallDisk, 64 * 1024);
  if (!disk.ready()) {
    quorixSetFileDump(0);
    GTEST_SKIP() << "the full disk: " << disk.reason();
  }
  std::string folder = disk.path();
  quorixSetRequestPath(c(folder));
  std::string big = reply(std::string(256 * 1024, 'b'));
  manager_.push(Script::reply(big));
  EXPECT_EQ(quorixMemRequest(c(req), 5), 0);
  quorixSetFileDump(0);
  id = pid() + "_" + std::to_string(count());
  EXPECT_EQ(read_file(disk.file("req_client_" + id + ".xml")), req);
  EXPECT_FALSE(exists(disk.file("rep_client_" + id + ".xml")));
  EXPECT_NE(log().find(dump_warning("rep", id)), std::string::npos);
  EXPECT_EQ(take_last_reply(), big);
}

TEST_F(Requests, BytesAbove127AndLargeReplies) {
  manager_.set_default(Script::echo());
  std::string data = "caf\xE9 \xFF\xA0";
  std::string req = request_doc(manager_.address(), "plain", data);
  ASSERT_EQ(quorixMemRequestRaw(c(req), 5), 0);
  EXPECT_EQ(take_last_reply(), req);

  size_t big = 6 * 1024 * 1024 + 17;
  manager_.push(Script::large(big));
  ASSERT_EQ(quorixMemRequestRaw(c(req), 30), 0);
  EXPECT_EQ(take_last_reply(), large_text(big));
}

TEST_F(Requests, ThreadsAreServedOneAtATime) {
  manager_.set_default(Script::echo());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string req = request_doc(manager_.address(), "plain", token);
        TempDir local;
        std::string out = local.file("r");
        std::string path = local.file("q");
        write_file(path, req);
        // quorixFileRequestReplyRaw writes this call's own reply within the same lock.
        if (quorixFileRequestReplyRaw(c(path), c(out), 10) != 0 || read_file(out) != req)
          ++wrong;
      }
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(manager_.wait_for(80));
}

} // namespace
