// SPDX-License-Identifier: MIT
// Sessions end to end: each call of a session sends what the function of the process sends and
// keeps what it keeps, in the session's own slots and with its own settings; calls of different
// sessions overlap.
#include <gtest/gtest.h>

#include "answered_call.h"
#include "call_loop.h"
#include "client_support.h"
#include "session_handle.h"
#include "tempdir.h"
#include "test_manager.h"
#include "under_valgrind.h"
#include "util/test_hooks.h"
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks the session calls against a scripted Manager by comparing bytes sent, return codes and
// what the slots keep. A test that looks at the wire notes the Manager's connection count, queues
// answers, makes its calls, waits until the connections are recorded and then reads them by index,
// so that order must be kept. Some tests make one request through the process's function and again
// through a session and expect the same result. Others run several sessions side by side and
// expect none to touch another's slots, settings or answers, nor those of the process.
class Sessions : public AnsweredCall {
protected:
  TempDir dir_;
};

// One kind of request, made once through the process's function and once through the session's.
struct Kind {
  const char *name;
  // The second string is the path for the reply and matters just to the two "file and reply"
  // kinds; the other lambdas leave it unnamed.
  std::function<int(std::string &request, std::string &reply)> process;
  std::function<int(QuorixSession *, std::string &request, std::string &reply)> session;
  bool file; // the request is given as a file
};

// Six kinds times two answers make twelve rounds. In a round the process's function goes first and
// the session's second, both with the same argument, and the two are compared by code, bytes sent,
// kept reply, kept fault and output file. One session serves all the rounds, so what its slots
// keep can carry over from one round to the next.
TEST_F(Sessions, SendAndKeepWhatTheProcessFunctionsDo) {
  const Kind kinds[] = {
      {"memory", [](std::string &r, std::string &) { return quorixMemRequest(c(r), 5); },
       [](QuorixSession *s, std::string &r, std::string &) {
         return quorixSessionMemRequest(s, r.c_str(), 5);
       },
       false},
      {"memory raw", [](std::string &r, std::string &) { return quorixMemRequestRaw(c(r), 5); },
       [](QuorixSession *s, std::string &r, std::string &) {
         return quorixSessionMemRequestRaw(s, r.c_str(), 5);
       },
       false},
      {"file", [](std::string &p, std::string &) { return quorixFileRequest(c(p), 5); },
       [](QuorixSession *s, std::string &p, std::string &) {
         return quorixSessionFileRequest(s, p.c_str(), 5);
       },
       true},
      {"file raw", [](std::string &p, std::string &) { return quorixFileRequestRaw(c(p), 5); },
       [](QuorixSession *s, std::string &p, std::string &) {
         return quorixSessionFileRequestRaw(s, p.c_str(), 5);
       },
       true},
      {"file and reply",
       [](std::string &p, std::string &o) { return quorixFileRequestReply(c(p), c(o), 5); },
       [](QuorixSession *s, std::string &p, std::string &o) {
         return quorixSessionFileRequestReply(s, p.c_str(), o.c_str(), 5);
       },
       true},
      {"file and reply raw",
       [](std::string &p, std::string &o) { return quorixFileRequestReplyRaw(c(p), c(o), 5); },
       [](QuorixSession *s, std::string &p, std::string &o) {
         return quorixSessionFileRequestReplyRaw(s, p.c_str(), o.c_str(), 5);
       },
       true},
  };
  // A reply in the format the request asks for, and a fault of the Manager.
  const Script answers[] = {Script::reply_data("html", "<b>hello</b>"),
                            Script::fault("No such entrypoint", 4711)};
  Session session = new_session();
  std::string path = dir_.file("request.xml");
  for (const Kind &kind : kinds) {
    for (const Script &answer : answers) {
      // The label tells the two scripts apart by the fault's number, 4711, in the bytes of the
      // answer.
      SCOPED_TRACE(kind.name + std::string(answer.bytes.find("4711") != std::string::npos
                                               ? ", fault"
                                               : ", reply"));
      std::string request = request_doc(manager_.address(), "html", "<q/>");
      write_file(path, request);
      // The file kinds get the path and the memory kinds the text itself. Both stand for the same
      // request, as the file was just written from it.
      std::string &argument = kind.file ? path : request;
      // Two output files, so that the session's result cannot be mistaken for the process's.
      // Neither is removed between rounds: a call that writes nothing leaves what an earlier round
      // wrote, or no file at all.
      std::string processOut = dir_.file("process.out"), sessionOut = dir_.file("session.out");
      // Connections are numbered over the whole test, so this count is the index of the process's
      // call and the next index is the session's. With 4 connections so far, the process's call is
      // number 4, the session's is number 5, and the wait below is for 6.
      const size_t before = manager_.count();
      manager_.push(answer);
      manager_.push(answer);
      int processCode = kind.process(argument, processOut);
      std::string processReply = take_last_reply(), processFault = take_last_fault();
      int sessionCode = kind.session(session.get(), argument, sessionOut);
      // The call can return before the Manager has finished recording the connection, so wait
      // before reading either one by index.
      ASSERT_TRUE(manager_.wait_for(before + 2));
      EXPECT_EQ(sessionCode, processCode);
      EXPECT_EQ(manager_.connection(before + 1).received, manager_.connection(before).received);
      EXPECT_EQ(session_reply(session.get()), processReply);
      EXPECT_EQ(session_fault(session.get()), processFault);
      EXPECT_EQ(read_file(sessionOut), read_file(processOut));
      // The session's call left the process's slots alone.
      EXPECT_EQ(take_last_reply(), "<none>");
      EXPECT_EQ(take_last_fault(), "<none>");
      // Writing the fault to a file empties the session's slot, as taking it did for the process.
      // Without this, a fault still held could be compared with the process's emptied slot in the
      // next kind's reply round. The result is not checked, because a reply round has no fault to
      // write.
      quorixSessionWriteLastFault(session.get(), dir_.file("emptied").c_str());
    }
  }
  // A status request to a Manager named for the call, and one to the session's own Manager.
  std::string host = manager_.address();
  ASSERT_EQ(quorixStatusRequest(c(host), 5), 0);
  std::string processReply = take_last_reply();
  // At this point the session has been given no Manager, so the host has to come from the
  // argument.
  ASSERT_EQ(quorixSessionStatusRequest(session.get(), host.c_str(), 5), 0);
  EXPECT_EQ(session_reply(session.get()), processReply);
  ASSERT_EQ(quorixSessionSetManager(session.get(), host.c_str()), 0);
  ASSERT_EQ(quorixSessionStatusRequest(session.get(), nullptr, 5), 0);
  ASSERT_TRUE(manager_.wait_for(manager_.count()));
  const size_t n = manager_.count();
  // The last two connections are the session's two status requests, the first with the host named
  // for the call and the second with a null host. Where the name came from must not show in the
  // bytes.
  EXPECT_EQ(manager_.connection(n - 1).received, manager_.connection(n - 2).received);
}

// The request as the Manager should receive it in a profile: the document's own server host
// (host and port) names the Manager in the standard profile, its address in the classic one.
std::string expected_request(const Connection &got, bool standard) {
  // The document is taken from the connection itself, so the comparison covers the headers and the
  // envelope around it and says nothing about the document's own text.
  std::string envelope = wire::envelope(got.document);
  std::string host = "127.0.0.1";
  if (standard) {
    const std::string encoding = "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/encoding/\"";
    // The text must be in the envelope: if find gave npos, replace would throw std::out_of_range.
    // The two addresses are equally long, so the Content-Length computed below is the same in both
    // profiles for the same document.
    envelope.replace(envelope.find(encoding), encoding.size(),
                     "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"");
    const size_t at = got.document.find("<server host=\"") + 14;
    host = got.document.substr(at, got.document.find('"', at) - at);
  }
  const std::string eol = standard ? "\r\n" : "\n";
  // The last line end before the envelope is the blank line that closes the headers, so
  // Content-Length counts the envelope alone. In the classic profile the Accept-Encoding part is
  // an empty string and leaves no line behind.
  return "POST /quorix/manager/soap/ HTTP/1.1" + eol +
         "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)" + eol + "Host: " + host +
         eol + "Connection: close" + eol + "Content-Type: text/xml; charset=\"iso-8859-1\"" + eol +
         "Content-Length: " + std::to_string(envelope.size()) + eol +
         "SOAPAction: /quorix/internal/request" + eol +
         (standard ? "Accept-Encoding: identity" + eol : "") + eol + envelope;
}

// Every kind of call, blocking and started without waiting, in both profiles: the classic one
// sends what the process's functions send and shuts its side; the standard one writes CR LF lines,
// names the Manager in Host, binds the envelope's namespace and keeps its side open.
TEST_F(Sessions, EveryCallInBothProfiles) {
  const std::string path = dir_.file("request.xml"), out = dir_.file("reply.out");
  const std::string host = manager_.address();
  const struct {
    const char *name;
    // The string is the request's text, used by the memory kinds. The file kinds ignore it and
    // read the same text from path; the status kinds need no request.
    std::function<int(QuorixSession *, const std::string &)> call;
  } kinds[] = {
      {"memory", [](QuorixSession *s,
                    const std::string &r) { return quorixSessionMemRequest(s, r.c_str(), 5); }},
      {"memory raw",
       [](QuorixSession *s, const std::string &r) {
         return quorixSessionMemRequestRaw(s, r.c_str(), 5);
       }},
      {"file", [&](QuorixSession *s,
                   const std::string &) { return quorixSessionFileRequest(s, path.c_str(), 5); }},
      {"file raw",
       [&](QuorixSession *s, const std::string &) {
         return quorixSessionFileRequestRaw(s, path.c_str(), 5);
       }},
      {"file and reply",
       [&](QuorixSession *s, const std::string &) {
         return quorixSessionFileRequestReply(s, path.c_str(), out.c_str(), 5);
       }},
      {"file and reply raw",
       [&](QuorixSession *s, const std::string &) {
         return quorixSessionFileRequestReplyRaw(s, path.c_str(), out.c_str(), 5);
       }},
      {"status of a host",
       [&](QuorixSession *s, const std::string &) {
         return quorixSessionStatusRequest(s, host.c_str(), 5);
       }},
      {"status", [](QuorixSession *s,
                    const std::string &) { return quorixSessionStatusRequest(s, nullptr, 5); }},
      {"started memory",
       [](QuorixSession *s, const std::string &r) {
         // The code of the start call goes through drive, which carries the call to its end, so a
         // started kind gives one final code just as a blocking one does.
         return drive(s, quorixSessionStartMemRequest(s, r.c_str(), 5));
       }},
      {"started file raw",
       [&](QuorixSession *s, const std::string &) {
         return drive(s, quorixSessionStartFileRequestRaw(s, path.c_str(), 5));
       }},
      {"started status",
       [&](QuorixSession *s, const std::string &) {
         return drive(s, quorixSessionStartStatusRequest(s, host.c_str(), 5));
       }},
  };
  const std::string request = request_doc(host, "xml", "<q a=\"1\">x &amp; y</q>");
  // The lambdas above hold path by reference and read the file when they are called, so it is
  // enough that it is written before the loop.
  write_file(path, request);
  for (const bool standard : {false, true}) {
    Session session = new_session();
    // The "status" kind passes a null host and so depends on this setting; a new session would
    // otherwise ask localhost on the default port.
    ASSERT_EQ(quorixSessionSetManager(session.get(), host.c_str()), 0);
    ASSERT_EQ(quorixSessionSetProfile(session.get(),
                                      standard ? QUORIX_PROFILE_STANDARD : QUORIX_PROFILE_CLASSIC),
              0);
    for (const auto &kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (standard ? ", standard" : ", classic"));
      const size_t before = manager_.count();
      // The script also watches whether the client shuts its sending side, which the half_closed
      // check below relies on.
      manager_.push(Script::reply(wire::reply_document("xml", "<ok/>")).watching_half_close());
      EXPECT_EQ(kind.call(session.get(), request), 0);
      ASSERT_TRUE(manager_.wait_for(before + 1));
      const Connection got = manager_.connection(before);
      ASSERT_TRUE(got.complete);
      EXPECT_EQ(got.received, expected_request(got, standard));
      EXPECT_EQ(got.half_closed, !standard);
    }
  }
  Session session = new_session();
  // Numbers on either side of the known profiles are refused, and so is a null session with a
  // valid profile.
  EXPECT_EQ(quorixSessionSetProfile(session.get(), 2), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetProfile(session.get(), -1), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetProfile(nullptr, QUORIX_PROFILE_STANDARD), QUORIXEFAULT);
}

// QUORIX_PROFILE is read at start-up, for the process's functions and every new session.
TEST_F(Sessions, ProfileFromTheEnvironmentAtStartUp) {
  std::string request = request_doc(manager_.address());
  // The value is matched exactly: "Standard" with a capital letter gives the classic profile, as
  // does leaving the variable unset.
  const struct {
    const char *value; // null: unset
    bool standard;
  } cases[] = {{"standard", true}, {"Standard", false}, {"classic", false}, {nullptr, false}};
  for (const auto &profile : cases) {
    SCOPED_TRACE(profile.value ? profile.value : "unset");
    // The library is already running, so a new value takes effect only after a full restart: clean
    // up, set or unset the variable, allow the restart, start up. The session of the previous
    // round has gone out of scope by now.
    quorixCleanup();
    if (profile.value)
      setenv("QUORIX_PROFILE", profile.value, 1);
    else
      unsetenv("QUORIX_PROFILE");
    qrx_test_allow_restart();
    ASSERT_EQ(quorixStartup(), 0);
    // Removing the variable before any call shows that the profile was kept from start-up and is
    // not looked up again for a call or a new session. It also keeps the value from leaking into
    // later tests.
    unsetenv("QUORIX_PROFILE");
    Session session = new_session();
    const size_t before = manager_.count();
    manager_.push(Script::reply(wire::reply_document("xml", "<ok/>")));
    manager_.push(Script::reply(wire::reply_document("xml", "<ok/>")));
    EXPECT_EQ(quorixMemRequest(c(request), 5), 0);
    EXPECT_EQ(quorixSessionMemRequest(session.get(), request.c_str(), 5), 0);
    ASSERT_TRUE(manager_.wait_for(before + 2));
    for (size_t i = before; i < before + 2; ++i)
      EXPECT_EQ(manager_.connection(i).received,
                expected_request(manager_.connection(i), profile.standard));
  }
}

TEST_F(Sessions, OwnSlotsSettingsAndManager) {
  Session a = new_session(), b = new_session();
  // Answers are served in the order they are queued, so a's call must come first to get the reply
  // and b's second to get the fault. Swapping the calls would swap what the two sessions keep.
  manager_.push(Script::reply(wire::reply_document("xml", "<a/>")));
  manager_.push(Script::fault("Refused", 17));
  std::string aReq = request_doc(manager_.address()), bReq = request_doc(manager_.address());
  ASSERT_EQ(quorixSessionMemRequest(a.get(), aReq.c_str(), 5), 0);
  ASSERT_EQ(quorixSessionMemRequest(b.get(), bReq.c_str(), 5), QUORIXTRY_AGAIN);
  EXPECT_EQ(session_reply(a.get()), wire::reply_document("xml", "<a/>"));
  EXPECT_EQ(session_fault(a.get()), "<none>");
  EXPECT_EQ(session_reply(b.get()), "<none>");
  EXPECT_EQ(fault_text(session_fault(b.get())), "Refused");
  // Looking does not empty a slot; writing it to a file does, once.
  std::string out = dir_.file("a.xml");
  EXPECT_EQ(session_reply(a.get()), wire::reply_document("xml", "<a/>"));
  EXPECT_EQ(quorixSessionWriteLastReply(a.get(), out.c_str()), 0);
  EXPECT_EQ(read_file(out), wire::reply_document("xml", "<a/>"));
  EXPECT_EQ(quorixSessionWriteLastReply(a.get(), out.c_str()), QUORIXTRY_AGAIN);
  EXPECT_EQ(quorixSessionWriteLastFault(b.get(), out.c_str()), 0);
  EXPECT_EQ(session_fault(b.get()), "<none>");
  EXPECT_EQ(take_last_reply(), "<none>");

  // Each session logs and dumps where it was told; request numbers are the process's.
  std::string aLog = dir_.file("a.log"), bLog = dir_.file("b.log");
  TempDir aDumps, bDumps;
  ASSERT_EQ(quorixSessionSetLogFile(a.get(), aLog.c_str()), 0);
  ASSERT_EQ(quorixSessionSetLogLevel(a.get(), 6), 0);
  ASSERT_EQ(quorixSessionSetLogFile(b.get(), bLog.c_str()), 0);
  ASSERT_EQ(quorixSessionSetLogLevel(b.get(), 6), 0);
  ASSERT_EQ(quorixSessionSetRequestPath(a.get(), aDumps.path().c_str()), 0);
  ASSERT_EQ(quorixSessionSetFileDump(a.get(), 1), 0);
  ASSERT_EQ(quorixSessionSetRequestPath(b.get(), bDumps.path().c_str()), 0);
  ASSERT_EQ(quorixSessionSetFileDump(b.get(), 1), 0);
  // Without a server element the request goes to the session's Manager.
  std::string noServer = request_doc("");
  // The test counts on nothing listening on port 1 of the loopback, so that a's request is refused
  // while b's, with the same text, is answered.
  ASSERT_EQ(quorixSessionSetManager(a.get(), "127.0.0.1:1"), 0);
  ASSERT_EQ(quorixSessionMemRequest(a.get(), noServer.c_str(), 5), QUORIXCONNREFUSED);
  ASSERT_EQ(quorixSessionSetManager(b.get(), manager_.address().c_str()), 0);
  ASSERT_EQ(quorixSessionMemRequest(b.get(), noServer.c_str(), 5), 0);
  EXPECT_NE(read_file(aLog).find("connect to 127.0.0.1 port 1: Connection refused"),
            std::string::npos);
  // The same kind of request has failed in a and succeeded in b, so a reply line in a's log could
  // only have come from the other session.
  EXPECT_EQ(read_file(aLog).find("Reply from Manager"), std::string::npos);
  EXPECT_NE(read_file(bLog).find("Reply from Manager"), std::string::npos);
  // One call has been made in each session since dumping was switched on, and it leaves a request
  // file and a reply file. The refused call of a leaves two as well.
  EXPECT_EQ(aDumps.names().size(), 2u);
  EXPECT_EQ(bDumps.names().size(), 2u);
  // Both sessions have made the same number of calls, two each, so numbers counted per session
  // would coincide here. Cutting off the four characters of the prefix leaves the part with the
  // number, and the four pairs must all differ.
  for (const std::string &name : aDumps.names())
    for (const std::string &other : bDumps.names())
      EXPECT_NE(name.substr(4), other.substr(4)); // req_/rep_ aside, never the same number

  // A bad Manager is refused and the setting stays.
  for (const char *bad : {"host:0", "host:x", "host:"})
    EXPECT_EQ(quorixSessionSetManager(b.get(), bad), QUORIXEFAULT) << bad;
  ASSERT_EQ(quorixSessionMemRequest(b.get(), noServer.c_str(), 5), 0);
}

TEST_F(Sessions, NullArguments) {
  std::string path = dir_.file("x");
  const char *p = path.c_str();
  // Starting from a text and a length that are neither null nor 0 makes it visible that the calls
  // on a null session clear what they are given.
  const char *text = "unchanged";
  size_t length = 7;
  const std::vector<std::pair<const char *, std::function<int()>>> nullSession = {
      {"SetLogFile", [&] { return quorixSessionSetLogFile(nullptr, p); }},
      {"SetLogLevel", [&] { return quorixSessionSetLogLevel(nullptr, 1); }},
      {"SetRequestPath", [&] { return quorixSessionSetRequestPath(nullptr, p); }},
      {"SetFileDump", [&] { return quorixSessionSetFileDump(nullptr, 1); }},
      {"SetManager", [&] { return quorixSessionSetManager(nullptr, "h"); }},
      {"SetProfile", [&] { return quorixSessionSetProfile(nullptr, QUORIX_PROFILE_CLASSIC); }},
      {"SetProxy", [&] { return quorixSessionSetProxy(nullptr, nullptr); }},
      {"SetProxyFromEnvironment", [&] { return quorixSessionSetProxyFromEnvironment(nullptr); }},
      {"SetProxyTunnel", [&] { return quorixSessionSetProxyTunnel(nullptr, 1); }},
      {"MemRequest", [&] { return quorixSessionMemRequest(nullptr, p, 1); }},
      {"MemRequestRaw", [&] { return quorixSessionMemRequestRaw(nullptr, p, 1); }},
      {"FileRequest", [&] { return quorixSessionFileRequest(nullptr, p, 1); }},
      {"FileRequestRaw", [&] { return quorixSessionFileRequestRaw(nullptr, p, 1); }},
      {"FileRequestReply", [&] { return quorixSessionFileRequestReply(nullptr, p, p, 1); }},
      {"FileRequestReplyRaw", [&] { return quorixSessionFileRequestReplyRaw(nullptr, p, p, 1); }},
      {"StatusRequest", [&] { return quorixSessionStatusRequest(nullptr, nullptr, 1); }},
      {"WriteLastReply", [&] { return quorixSessionWriteLastReply(nullptr, p); }},
      {"WriteLastFault", [&] { return quorixSessionWriteLastFault(nullptr, p); }},
      {"LastReply", [&] { return quorixSessionLastReply(nullptr, &text, &length); }},
      {"LastFault", [&] { return quorixSessionLastFault(nullptr, &text, &length); }},
      {"Create", [&] { return quorixSessionCreate(nullptr); }},
  };
  for (const auto &call : nullSession)
    EXPECT_EQ(call.second(), QUORIXEFAULT) << call.first;
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0u);
  // Freeing null is no error, unlike the calls in the table.
  EXPECT_EQ(quorixSessionFree(nullptr), 0);

  Session session = new_session();
  EXPECT_EQ(quorixSessionSetLogFile(session.get(), nullptr), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetRequestPath(session.get(), nullptr), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetManager(session.get(), nullptr), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionLastReply(session.get(), nullptr, &length), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionLastFault(session.get(), &text, nullptr), QUORIXEFAULT);
  // An empty slot gives QUORIXTRY_AGAIN, which sets it apart from a bad argument, QUORIXEFAULT.
  EXPECT_EQ(quorixSessionLastReply(session.get(), &text, &length), QUORIXTRY_AGAIN);
  // A request that cannot be read fails as the process's does.
  EXPECT_EQ(quorixSessionMemRequest(session.get(), nullptr, 1), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(session_fault(session.get())), "Cannot read request data.");
  // A new session's Manager is localhost, on the default port.
  EXPECT_NE(session_fault(session.get()).find("<server host=\"localhost\"/>"), std::string::npos);
  // Nothing has created the file p names, and the calls on a null session above must not have done
  // so either. The code is the same as for unreadable request data, so the fault's text is what
  // tells the two apart.
  EXPECT_EQ(quorixSessionFileRequest(session.get(), p, 1), QUORIXTRY_AGAIN);
  EXPECT_EQ(fault_text(session_fault(session.get())), "Cannot open request file.");
}

// Eight sessions in eight threads against a Manager that answers after 200 ms: the calls overlap,
// so all end well within twice that, each with its own answer; a call of the process's functions
// runs beside them.
TEST_F(Sessions, CallsOfDifferentSessionsOverlap) {
  const int kThreads = 8, kDelay = 200;
  // The answer repeats the token of the request it belongs to, so an answer that reached the wrong
  // session would be noticed.
  Script slow = Script::respond_with([](const Connection &c) {
    size_t a = c.document.find("<token>"), b = c.document.find("</token>");
    // The opening tag has 7 characters. For <token>s3</token> a is 0 and b is 9, so 9 - 0 - 7 = 2
    // characters are taken from position 7: "s3".
    std::string token = a == std::string::npos ? "" : c.document.substr(a + 7, b - a - 7);
    return wire::soap_answer(wire::reply_document("xml", "<t>" + token + "</t>"));
  });
  slow.delay_ms = kDelay;
  // A default rather than queued scripts, because the connections arrive in no fixed order and all
  // need the same delay.
  manager_.set_default(slow);
  std::vector<Session> sessions;
  for (int i = 0; i < kThreads; ++i)
    sessions.push_back(new_session());
  std::atomic<int> right{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // The index is captured by value since the loop changes it; everything else is captured by
  // reference, so the threads must be joined before these locals go. The sessions vector is
  // complete before the first thread starts and does not grow afterwards.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::string token = "s" + std::to_string(i);
      std::string req = request_doc(manager_.address(), "xml", "<token>" + token + "</token>");
      if (quorixSessionMemRequest(sessions[i].get(), req.c_str(), 10) == 0 &&
          session_reply(sessions[i].get()).find("<t>" + token + "</t>") != std::string::npos)
        ++right;
    });
  std::string req = request_doc(manager_.address(), "xml", "<token>process</token>");
  // Runs on the test's own thread while the others are under way. A failure here must not leave
  // the test early, as an ASSERT would: destroying a thread that is not joined ends the program.
  EXPECT_EQ(quorixMemRequest(c(req), 10), 0);
  EXPECT_NE(take_last_reply().find("<t>process</t>"), std::string::npos);
  for (auto &thread : threads)
    thread.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_EQ(right.load(), kThreads);
  // Under valgrind every thread runs many times slower and they take turns on one core: the
  // overlap is shown by the ordinary runs.
  if (!under_valgrind()) {
    // One after another, the eight session calls alone would take at least 8 * 200 = 1600 ms;
    // overlapping they need little more than 200, so the limit of 400 separates the two clearly.
    EXPECT_LT(ms, 2 * kDelay) << "the calls did not overlap";
  }
}

} // namespace
