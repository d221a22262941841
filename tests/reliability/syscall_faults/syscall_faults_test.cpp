// SPDX-License-Identifier: MIT
// Every kind of call, over and over, under the system-call fault shim (fault_shim.h), against a
// test Manager on loopback whose own threads are never faulted: only the test thread is armed,
// and only while it is inside the library. Each call must end with a documented result within
// its limit; a success carries the exact reply, in the slot, the reply file and the dumps; a call
// that met only transient faults (EINTR, EAGAIN, short transfers) succeeds; the log holds every
// line whole. What each hard error gives is tallied and printed.
//
// The program starts itself again with the shim preloaded (after the sanitizer's runtime in the
// sanitizer build), so a long run by hand is:
//   QRX_FAULT_CALLS=100000 build/tests/reliability_syscall_faults
// Its own settings, besides the shim's (QRX_FAULT_SEED, QRX_FAULT_RATE, ...):
//   QRX_FAULT_CALLS        calls in all (default 300, the run of the test suite)
//   QRX_FAULT_STALL_EVERY  every n-th call meets a Manager that never answers (default 100)
//   QRX_FAULT_LIMIT        the time limit of the other calls, in seconds (default 10)
// A storm of interrupted calls, in which no call may outlive its limit either:
//   QRX_FAULT_RATE=1 QRX_FAULT_HARD_RATE=0 QRX_FAULT_KINDS=socket.eintr QRX_FAULT_CALLS=20
//   QRX_FAULT_STALL_EVERY=0 QRX_FAULT_LIMIT=1 build/tests/reliability_syscall_faults
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "fault_shim.h"
#include "forked_child.h"
#include "quorix.h"
#include "tempdir.h"
#include "test_manager.h"
#include "tls_manager.h"

namespace {

const int kStallLimitSeconds = 1;
// How far past its limit a call may end: the clock is read in milliseconds, and a loaded
// machine or a sanitizer slows the last steps.
const long kMarginMs = 1000;
const size_t kLargeSize = 5 * 1024 * 1024;

enum class Kind { Reply, RawHtml, Status, Large, File, Stall };
const char *kind_name(Kind kind) {
  switch (kind) {
  case Kind::Reply:
    return "reply";
  case Kind::RawHtml:
    return "raw-html";
  case Kind::Status:
    return "status";
  case Kind::Large:
    return "large-5MB";
  case Kind::File:
    return "file+dumps";
  case Kind::Stall:
    return "stall";
  }
  return "?";
}
// The mix of one round; stalls come every QRX_FAULT_STALL_EVERY calls on top.
const Kind kRound[] = {Kind::Reply, Kind::File, Kind::RawHtml, Kind::Status,
                       Kind::Reply, Kind::File, Kind::RawHtml, Kind::Status,
                       Kind::Reply, Kind::File, Kind::Large,   Kind::RawHtml};

std::string result_name(int code) {
  switch (code) {
  case 0:
    return "0";
  case QUORIXEFAULT:
    return "QUORIXEFAULT";
  case QUORIXTIMEDOUT:
    return "QUORIXTIMEDOUT";
  case QUORIXCONNREFUSED:
    return "QUORIXCONNREFUSED";
  case QUORIXSYSNOTREADY:
    return "QUORIXSYSNOTREADY";
  case QUORIXTRY_AGAIN:
    return "QUORIXTRY_AGAIN";
  default:
    return std::to_string(code);
  }
}

// The results a request can end with; QUORIXSYSNOTREADY would mean something was thrown.
bool documented(int code) {
  return code == 0 || code == QUORIXEFAULT || code == QUORIXTIMEDOUT || code == QUORIXCONNREFUSED ||
         code == QUORIXTRY_AGAIN;
}

long env_number(const char *name, long fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::string describe(const QrxFaultEvent &e) {
  std::string text =
      std::string(qrx_fault_call_name(e.call)) + " " + qrx_fault_target_name(e.target) + " ";
  if (e.kind == QRX_FAULT_HARD)
    return text + strerrorname_np(e.error);
  return text + qrx_fault_kind_name(e.kind);
}

struct Events {
  std::vector<QrxFaultEvent> list;
  bool any(int kind, int target, const std::string &pathPart = "") const {
    for (const QrxFaultEvent &e : list) {
      if (e.kind == kind && e.target == target &&
          (pathPart.empty() || std::strstr(e.path, pathPart.c_str())))
        return true;
    }
    return false;
  }
  bool any_call(int call, int kind, int target) const {
    for (const QrxFaultEvent &e : list) {
      if (e.call == call && e.kind == kind && e.target == target)
        return true;
    }
    return false;
  }
  bool hard() const {
    for (const QrxFaultEvent &e : list) {
      if (e.kind == QRX_FAULT_HARD)
        return true;
    }
    return false;
  }
};

// The shim's control functions, found at run time.
struct Shim {
  QrxFaultArm arm = nullptr;
  QrxFaultDisarm disarm = nullptr;
  // The control functions of the shim preloaded into this process (none when it is not).
  static Shim found() {
    Shim shim;
    shim.arm = reinterpret_cast<QrxFaultArm>(dlsym(RTLD_DEFAULT, "qrx_faults_arm"));
    shim.disarm = reinterpret_cast<QrxFaultDisarm>(dlsym(RTLD_DEFAULT, "qrx_faults_disarm"));
    return shim;
  }
  bool loaded() const { return arm && disarm; }
  // Runs body armed and returns the events it met.
  template <typename Body> Events run(Body body) {
    Events events;
    arm();
    body();
    std::vector<QrxFaultEvent> buffer(1024);
    size_t given = disarm(buffer.data(), buffer.size());
    buffer.resize(given < buffer.size() ? given : buffer.size());
    events.list = std::move(buffer);
    return events;
  }
};

// What the Manager expects of a call and answers it with.
struct Expected {
  unsigned long call = 0;
  Kind kind = Kind::Reply;
  std::string document; // the request document
  std::string answer;   // for all but the large answer, which is shared
};

// The test thread notes each call here before making it; the Manager's connection threads,
// which may serve a connection after its call has given up, find their call by its token.
struct Expectation {
  std::mutex mutex;
  std::condition_variable over;
  unsigned long call = 0;
  bool callOver = false;
  Kind kind = Kind::Reply;
  std::string statusAnswer; // the answer to the current call when it is a status request
  std::string largeAnswer;  // the answer of every large call
  std::map<std::string, Expected> byToken; // the recent calls that carry a token
  unsigned long wholeButWrong = 0;         // whole requests whose document was not one sent
  std::vector<std::string> wrongExamples;
};

std::string token_of(const std::string &document) {
  size_t a = document.find("<token>");
  size_t b = document.find("</token>");
  if (a == std::string::npos || b == std::string::npos || b < a)
    return "";
  return document.substr(a + 7, b - a - 7);
}

std::string respond(Expectation &x, const Connection &connection) {
  std::unique_lock<std::mutex> lock(x.mutex);
  auto wrong = [&] {
    ++x.wholeButWrong;
    if (x.wrongExamples.size() < 3)
      x.wrongExamples.push_back(connection.document.substr(0, 300));
  };
  const bool whole = connection.complete && connection.enveloped;
  std::string token = token_of(connection.document);
  if (token.empty()) {
    bool status = whole && connection.document.find("entrypoint=\"status\"") != std::string::npos;
    if (connection.complete && !status)
      wrong();
    // A status request served after its call gave up gets nothing.
    return status && x.kind == Kind::Status ? x.statusAnswer : "";
  }
  auto found = x.byToken.find(token);
  if (found == x.byToken.end()) {
    if (connection.complete)
      wrong();
    return "";
  }
  const Expected &e = found->second;
  if (e.kind == Kind::Stall) {
    // Held until the client has given up, so that its limit is what ends the call.
    const unsigned long call = e.call;
    x.over.wait_for(lock, std::chrono::seconds(30), [&] { return x.call != call || x.callOver; });
    return "";
  }
  bool right = whole && connection.document == e.document;
  if (connection.complete && !right)
    wrong();
  // A request that did not arrive whole gets no answer, as a Manager would not act on it.
  if (!right)
    return "";
  return e.kind == Kind::Large ? x.largeAnswer : e.answer;
}

// A log line: "[dd Mon yyyy hh:mm:ss] [Tag ] text", with no second line run into it.
const std::regex
    kLogLine(R"(\[\d\d \w{3} \d{4} \d\d:\d\d:\d\d\] \[(Err!|Warn|Inf |Req |Rep |Inf\+)\] )"
             R"((.*))");
const std::regex kLogHead(R"(\[\d\d \w{3} \d{4} \d\d:\d\d:\d\d\] \[)");

// The log's lines without their time stamps, numbers (ids) replaced by '#'; false when a line is
// not whole.
bool log_lines(const std::string &log, std::vector<std::string> *lines) {
  lines->clear();
  if (log.empty())
    return true;
  if (log.back() != '\n')
    return false;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLogLine))
      return false;
    std::string text = m[1].str() + m[2].str();
    if (std::regex_search(text, kLogHead))
      return false;
    lines->push_back(std::regex_replace(text, std::regex(R"(\d+)"), "#"));
  }
  return true;
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.')
        names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// Everything the run counts, printed at its end.
struct Tally {
  unsigned long calls = 0;
  unsigned long unfaulted = 0;          // calls that met no fault
  unsigned long transientOnly = 0;      // calls that met transient faults and no hard error
  unsigned long transientSucceeded = 0; // of those, the ones that succeeded (or, for a
                                        // Manager that never answers, timed out)
  std::map<std::string, std::map<std::string, unsigned long>> results; // kind -> result -> n
  std::map<std::string, unsigned long> faults;                         // "call target kind"
  // For calls that met exactly one hard error: the error -> the call's result -> n.
  std::map<std::string, std::map<std::string, unsigned long>> hardResults;
  // Failures by kind of call and what caused them.
  std::map<std::string, unsigned long> failures;
  // Checks that failed (each also reported to the test).
  std::map<std::string, unsigned long> broken;
  long longestOverLimitMs = -1000000;
};

class FaultRun {
public:
  FaultRun(Shim shim, int limit) : shim_(shim), limit_(limit) {}

  void start() {
    ASSERT_EQ(quorixStartup(), 0);
    dumps_ = dir_.file("dumps");
    ASSERT_EQ(mkdir(dumps_.c_str(), 0700), 0);
    log_ = dir_.file("client.log");
    reqPath_ = dir_.file("request.xml");
    repPath_ = dir_.file("reply.xml");
    handOver_ = dir_.file("handover.xml");
    drain_ = dir_.file("drain.xml");
    quorixSetLogFile(c(log_));
    quorixSetLogLevel(6);
    quorixSetRequestPath(c(dumps_));
    large_ = large_text(kLargeSize);
    expect_.largeAnswer = wire::soap_answer(wire::html_reply_document("plain", {large_}));
  }

  // Calls of every kind without faults: each must succeed, and gives the log lines of a success.
  void warm_up(TestManager &manager) {
    for (Kind kind : {Kind::Reply, Kind::RawHtml, Kind::Status, Kind::Large, Kind::File}) {
      Outcome outcome = call(manager, kind, false);
      ASSERT_EQ(outcome.code, 0) << kind_name(kind) << " fails without faults";
      ASSERT_EQ(outcome.handedOver, outcome.expected) << kind_name(kind);
      ASSERT_TRUE(outcome.logWhole) << kind_name(kind) << ": " << outcome.log;
      baseline_[kind] = outcome.logLines;
    }
  }

  void faulted(TestManager &manager, Kind kind) {
    Outcome o = call(manager, kind, true);
    check(kind, o);
  }

  // The Manager must never get a whole request other than one the test sent.
  void finish(const Expectation &x) {
    quorixCleanup();
    if (x.wholeButWrong) {
      tally_.broken["the Manager got a whole request that was not one sent"] += x.wholeButWrong;
      std::string examples;
      for (const std::string &e : x.wrongExamples)
        examples += "\n    " + e;
      ADD_FAILURE() << x.wholeButWrong << " whole requests were not one sent, e.g." << examples;
    }
  }

  Expectation &expectation() { return expect_; }
  const Tally &tally() const { return tally_; }

private:
  struct Outcome {
    int code = -1;
    long elapsedMs = 0;
    int limit = 0;
    Events events;     // during the call
    Events handEvents; // during the hand-over of a success
    int handCode = -1; // the hand-over's result
    bool handExists = false;
    std::string handedOver; // what the hand-over wrote
    // A raw call in a format other than XML hands over an error page with result 0.
    bool errorPage = false;
    std::string retried;   // the slot's text taken again after a hand-over that failed
    std::string expected;  // the reply a success carries
    std::string replyFile; // FileRequestReply's file
    bool replyExists = false;
    std::string request; // the document sent
    std::vector<std::string> dumpNames;
    std::map<std::string, std::string> dumps;
    std::string log;
    bool logWhole = false;
    std::vector<std::string> logLines;
  };

  Outcome call(TestManager &manager, Kind kind, bool faulted) {
    Outcome o;
    std::string token = "T" + std::to_string(1000000000 + ++serial_);
    std::string host = manager.address();
    std::string answer;
    switch (kind) {
    case Kind::Reply:
    case Kind::File:
    case Kind::Stall:
      o.request = request_doc(host, "xml", "<token>" + token + "</token>");
      o.expected = wire::reply_document("xml", "<answer>" + token + "</answer>");
      answer = wire::soap_answer(o.expected);
      break;
    case Kind::RawHtml:
      o.request = request_doc(host, "html", "<token>" + token + "</token>");
      o.expected = "<b>" + token + "</b>";
      answer = wire::soap_answer(wire::html_reply_document("html", {o.expected}));
      break;
    case Kind::Status:
      o.expected = wire::reply_document("xml", "<status>" + token + "</status>");
      answer = wire::soap_answer(o.expected);
      break;
    case Kind::Large:
      o.request = request_doc(host, "plain", "<token>" + token + "</token>");
      o.expected = large_;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(expect_.mutex);
      const unsigned long number = ++expect_.call;
      expect_.callOver = false;
      expect_.kind = kind;
      if (kind == Kind::Status)
        expect_.statusAnswer = answer;
      else
        expect_.byToken[token] = Expected{number, kind, o.request, answer};
      // Connections older than a few calls have long been served.
      for (auto i = expect_.byToken.begin(); i != expect_.byToken.end();)
        i = i->second.call + 8 < number ? expect_.byToken.erase(i) : std::next(i);
    }
    std::remove(repPath_.c_str());
    std::remove(handOver_.c_str());
    write_file(log_, "");
    const bool dumping = kind == Kind::File;
    if (dumping) {
      for (const std::string &name : list_dir(dumps_))
        std::remove((dumps_ + "/" + name).c_str());
      write_file(reqPath_, o.request);
      quorixSetFileDump(1);
    }
    o.limit = kind == Kind::Stall ? kStallLimitSeconds : limit_;

    auto body = [&] {
      switch (kind) {
      case Kind::Reply:
      case Kind::Stall:
        o.code = quorixMemRequest(c(o.request), o.limit);
        break;
      case Kind::RawHtml:
      case Kind::Large:
        o.code = quorixMemRequestRaw(c(o.request), o.limit);
        break;
      case Kind::Status:
        o.code = quorixStatusRequest(c(host), o.limit);
        break;
      case Kind::File:
        o.code = quorixFileRequestReply(c(reqPath_), c(repPath_), o.limit);
        break;
      }
    };
    auto started = std::chrono::steady_clock::now();
    if (faulted)
      o.events = shim_.run(body);
    else
      body();
    o.elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count());
    {
      std::lock_guard<std::mutex> lock(expect_.mutex);
      expect_.callOver = true;
    }
    expect_.over.notify_all();
    if (dumping)
      quorixSetFileDump(0);

    if (o.code == 0) {
      auto handOver = [&] { o.handCode = quorixWriteLastReply(c(handOver_)); };
      if (faulted)
        o.handEvents = shim_.run(handOver);
      else
        handOver();
      o.handedOver = read_file(handOver_, &o.handExists);
      if (o.handCode != 0 && quorixWriteLastReply(c(drain_)) == 0)
        o.retried = read_file(drain_);
      const std::string &text = o.handCode == 0 ? o.handedOver : o.retried;
      o.errorPage = (kind == Kind::RawHtml || kind == Kind::Large) && text != o.expected &&
                    text.find("Error 1003") != std::string::npos;
    } else {
      quorixWriteLastReply(c(drain_));
    }
    quorixWriteLastFault(c(drain_));
    if (kind == Kind::File) {
      o.replyFile = read_file(repPath_, &o.replyExists);
      o.dumpNames = list_dir(dumps_);
      for (const std::string &name : o.dumpNames)
        o.dumps[name] = read_file(dumps_ + "/" + name);
    }
    o.log = read_file(log_);
    o.logWhole = log_lines(o.log, &o.logLines);
    return o;
  }

  // Notes a failed check, which fails the test.
  void broken(const std::string &check, const Outcome &o, Kind kind) {
    if (++tally_.broken[check] <= 5) {
      std::string faults;
      for (const QrxFaultEvent &e : o.events.list)
        faults += " " + describe(e) + (e.path[0] ? std::string("(") + e.path + ")" : "");
      for (const QrxFaultEvent &e : o.handEvents.list)
        faults += " hand-over:" + describe(e);
      ADD_FAILURE() << check << ": " << kind_name(kind) << " gave " << result_name(o.code) << " in "
                    << o.elapsedMs << " ms; faults:" << faults;
    }
  }

  void check(Kind kind, const Outcome &o) {
    const char *name = kind_name(kind);
    const std::string result = o.errorPage ? "0 (error page)" : result_name(o.code);
    const bool failed = o.code != 0 || o.errorPage;
    ++tally_.calls;
    ++tally_.results[name][result];
    for (const Events *events : {&o.events, &o.handEvents}) {
      for (const QrxFaultEvent &e : events->list)
        ++tally_.faults[describe(e)];
    }
    int hardCount = 0;
    std::string hardError;
    for (const QrxFaultEvent &e : o.events.list) {
      if (e.kind == QRX_FAULT_HARD) {
        ++hardCount;
        hardError = describe(e);
      }
    }
    if (hardCount == 1)
      ++tally_.hardResults[hardError][result];

    if (!documented(o.code))
      broken("a result that is not documented", o, kind);
    long over = o.elapsedMs - o.limit * 1000L;
    if (over > tally_.longestOverLimitMs)
      tally_.longestOverLimitMs = over;
    if (over > kMarginMs)
      broken("a call outlived its limit", o, kind);

    const bool hard = o.events.hard();
    if (o.events.list.empty()) {
      ++tally_.unfaulted;
    } else if (!hard) {
      ++tally_.transientOnly;
      if (kind == Kind::Stall ? o.code == QUORIXTIMEDOUT : !failed)
        ++tally_.transientSucceeded;
    }
    if (failed) {
      std::string cause = hard ? hardError : kind == Kind::Stall ? "time ran out" : "transient";
      if (hardCount > 1)
        cause = "several hard errors";
      ++tally_.failures[std::string(name) + ": " + result + " (" + cause + ")"];
    }
    if (kind == Kind::Stall) {
      if (!hard && o.code != QUORIXTIMEDOUT)
        broken("a call whose Manager never answers did not time out", o, kind);
    } else if (!hard && failed && !(o.code == QUORIXTIMEDOUT && o.elapsedMs >= o.limit * 1000L)) {
      broken("transient faults failed a call while time remained", o, kind);
    }

    // A request file that could not be read whole is not sent: the call fails as for a file
    // that cannot be opened (QUORIXEFAULT when its fault could not be written to the reply file
    // either).
    const bool replyFileFailed = o.events.any(QRX_FAULT_HARD, QRX_FAULT_OUTFILE, "/reply.xml");
    if (o.events.any_call(QRX_FAULT_READ, QRX_FAULT_HARD, QRX_FAULT_INFILE) &&
        o.code != QUORIXTRY_AGAIN && !(o.code == QUORIXEFAULT && replyFileFailed))
      broken("a request file whose read failed was sent", o, kind);

    check_success(kind, o);
    if (kind == Kind::File)
      check_files(kind, o);
    check_log(kind, o);
  }

  // A success carries the exact reply into the slot; a hand-over that fails keeps it there.
  void check_success(Kind kind, const Outcome &o) {
    if (o.code != 0 || o.errorPage)
      return;
    const bool handWriteFailed = o.handEvents.any(QRX_FAULT_HARD, QRX_FAULT_OUTFILE);
    if (handWriteFailed) {
      // The write did not reach the file: the hand-over must say so, leave no part of a file
      // and keep the text for another try.
      if (o.handCode != QUORIXEFAULT || o.handExists || o.retried != o.expected)
        broken("a failed hand-over reported as done or its text lost", o, kind);
      return;
    }
    if (o.handCode != 0 || o.handedOver != o.expected)
      broken("a success without its exact reply", o, kind);
  }

  // The reply file and the dumps of a file request.
  void check_files(Kind kind, const Outcome &o) {
    const bool replyWriteFailed = o.events.any(QRX_FAULT_HARD, QRX_FAULT_OUTFILE, "/reply.xml");
    if (replyWriteFailed) {
      if (o.code != QUORIXEFAULT || o.replyExists)
        broken("a failed reply file reported as written", o, kind);
    } else if (o.code == 0 && (!o.replyExists || o.replyFile != o.expected)) {
      broken("a success whose reply file is not the reply", o, kind);
    }

    // A request file that could not be read is neither sent nor dumped.
    if (o.events.any(QRX_FAULT_HARD, QRX_FAULT_INFILE))
      return;
    // Each dump is there and whole, or its write failed (the log then says so).
    const bool reqDumpFailed = o.events.any(QRX_FAULT_HARD, QRX_FAULT_OUTFILE, "/req_client_");
    const bool repDumpFailed = o.events.any(QRX_FAULT_HARD, QRX_FAULT_OUTFILE, "/rep_client_");
    std::string reqDump, repDump;
    bool haveReq = false, haveRep = false;
    for (const auto &dump : o.dumps) {
      if (dump.first.rfind("req_client_", 0) == 0) {
        haveReq = true;
        reqDump = dump.second;
      } else if (dump.first.rfind("rep_client_", 0) == 0) {
        haveRep = true;
        repDump = dump.second;
      }
    }
    if (o.dumps.size() > 2)
      broken("more dump files than a request and a reply", o, kind);
    // The log can tell of a failed dump only when its own writes went through.
    const bool logIntact = !o.events.any(QRX_FAULT_HARD, QRX_FAULT_LOG);
    if (reqDumpFailed) {
      if (haveReq)
        broken("a failed request dump left in place", o, kind);
      if (logIntact && o.log.find("[Warn] Could not create file req_client_") == std::string::npos)
        broken("a failed request dump not logged", o, kind);
    } else if (!haveReq || reqDump != o.request) {
      broken("a request dump missing or not the request", o, kind);
    }
    if (repDumpFailed) {
      if (haveRep)
        broken("a failed reply dump left in place", o, kind);
      if (logIntact && o.log.find("[Warn] Could not create file rep_client_") == std::string::npos)
        broken("a failed reply dump not logged", o, kind);
    } else if (!haveRep || (o.code == 0 && repDump != o.expected)) {
      broken("a reply dump missing or not the reply", o, kind);
    }
  }

  // Every log line is whole, unless a hard error on the log cut one off after part of it went
  // out; a success that met only transient faults logs what a success without faults logs. (A
  // hard error can make a raw call's result 0 with an error page.)
  void check_log(Kind kind, const Outcome &o) {
    if (!o.logWhole) {
      if (!o.events.any(QRX_FAULT_HARD, QRX_FAULT_LOG))
        broken("a log line split", o, kind);
      return;
    }
    if (o.code != 0 || o.errorPage || kind == Kind::Stall || o.events.hard())
      return;
    if (o.logLines != baseline_[kind])
      broken("a success without its log lines", o, kind);
  }

  Shim shim_;
  int limit_;
  TempDir dir_;
  std::string dumps_, log_, reqPath_, repPath_, handOver_, drain_;
  std::string large_;
  unsigned long serial_ = 0;
  Expectation expect_;
  std::map<Kind, std::vector<std::string>> baseline_;
  Tally tally_;
};

void print(const Tally &t) {
  std::printf("\n== calls: %lu; with no fault %lu; with transient faults only %lu, of which %lu "
              "ended as without faults\n== results by kind of call:\n",
              t.calls, t.unfaulted, t.transientOnly, t.transientSucceeded);
  for (const auto &kind : t.results) {
    std::printf("  %-12s", kind.first.c_str());
    for (const auto &r : kind.second)
      std::printf(" %s x%lu", r.first.c_str(), r.second);
    std::printf("\n");
  }
  unsigned long total = 0;
  for (const auto &f : t.faults)
    total += f.second;
  std::printf("== faults injected: %lu\n", total);
  for (const auto &f : t.faults)
    std::printf("  %-30s %lu\n", f.first.c_str(), f.second);
  std::printf("== what a call that met one hard error gave:\n");
  for (const auto &h : t.hardResults) {
    std::printf("  %-30s", h.first.c_str());
    for (const auto &r : h.second)
      std::printf(" %s x%lu", r.first.c_str(), r.second);
    std::printf("\n");
  }
  std::printf("== failures, by kind of call, result and cause:\n");
  for (const auto &f : t.failures)
    std::printf("  %-60s %lu\n", f.first.c_str(), f.second);
  std::printf("== the longest a call ran past its limit: %ld ms\n", t.longestOverLimitMs);
  std::printf("== failed checks: %zu\n", t.broken.size());
  for (const auto &b : t.broken)
    std::printf("  %-60s %lu\n", b.first.c_str(), b.second);
  std::fflush(stdout);
}

// The answer that carries a request's token back, or none to a request that came in broken.
std::string echo_token(const Connection &connection) {
  std::string token = token_of(connection.document);
  return connection.complete && connection.enveloped && !token.empty()
             ? wire::soap_answer(wire::reply_document("xml", "<t>" + token + "</t>"))
             : std::string();
}

// Prints what the calls of a run gave, by result, and fails the test once for each kind of
// broken promise with how many calls broke it.
void report(const std::string &what, const std::map<std::string, unsigned long> &results,
            const std::map<std::string, unsigned long> &broken) {
  std::printf("== %s:", what.c_str());
  for (const auto &r : results)
    std::printf(" %s x%lu", r.first.c_str(), r.second);
  std::printf("\n");
  for (const auto &b : broken)
    ADD_FAILURE() << b.second << " x " << b.first;
}

// Sessions in threads of their own under faults, each thread armed for its own calls only: every
// call ends with a documented result within its limit, a success has its own reply exactly, and
// a call that met only transient faults succeeds.
void sessions_in_threads() {
  Shim shim = Shim::found();
  ASSERT_TRUE(shim.loaded()) << "the fault shim is not loaded (LD_PRELOAD)";
  ASSERT_EQ(quorixStartup(), 0);
  const int threads = 8;
  const long calls = env_number("QRX_FAULT_CALLS", 300) / threads + 1;
  const int limit = static_cast<int>(env_number("QRX_FAULT_LIMIT", 10));
  TestManager manager;
  manager.set_default(Script::respond_with(echo_token));
  std::mutex mutex;
  std::map<std::string, unsigned long> broken, results;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      QuorixSession *session = nullptr;
      ASSERT_EQ(quorixSessionCreate(&session), 0);
      TempDir dir;
      const std::string reqPath = dir.file("request.xml"), repPath = dir.file("reply.xml");
      for (long i = 0; i < calls; ++i) {
        const std::string token = "s" + std::to_string(t) + "c" + std::to_string(i);
        const std::string request =
            request_doc(manager.address(), "xml", "<token>" + token + "</token>");
        const std::string expected = wire::reply_document("xml", "<t>" + token + "</t>");
        const bool fromFile = i % 2 == 1;
        if (fromFile)
          write_file(reqPath, request);
        int code = -1;
        auto start = std::chrono::steady_clock::now();
        Events events = shim.run([&] {
          code = fromFile ? quorixSessionFileRequestReply(session, reqPath.c_str(), repPath.c_str(),
                                                          limit)
                          : quorixSessionMemRequest(session, request.c_str(), limit);
        });
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        std::string problem;
        if (!documented(code))
          problem = "an undocumented result " + result_name(code);
        else if (ms > limit * 1000L + kMarginMs)
          problem = "past its limit";
        else if (code == 0 && session_reply(session) != expected)
          problem = "a success without its own reply";
        else if (code == 0 && fromFile && read_file(repPath) != expected)
          problem = "a success without its reply file";
        else if (code != 0 && !events.hard() && ms < limit * 1000L - 100)
          problem = "a failure with transient faults only";
        std::lock_guard<std::mutex> lock(mutex);
        ++results[result_name(code)];
        if (!problem.empty())
          ++broken[problem];
      }
      EXPECT_EQ(quorixSessionFree(session), 0);
    });
  }
  for (auto &worker : workers)
    worker.join();
  report("sessions in " + std::to_string(threads) + " threads, " + std::to_string(calls) +
             " calls each",
         results, broken);
  quorixCleanup();
}

// The library starts once per process, so the sessions run in a child of their own.
TEST(SyscallFaults, SessionsInThreads) { run_in_child(sessions_in_threads); }

// 256 calls in flight on one thread, driven by the set of calls, under faults: each ends with a
// documented result within its limit, and a success has its own reply.
void calls_in_flight() {
  Shim shim = Shim::found();
  ASSERT_TRUE(shim.loaded()) << "the fault shim is not loaded (LD_PRELOAD)";
  ASSERT_EQ(quorixStartup(), 0);
  const int calls = 256;
  const int limit = static_cast<int>(env_number("QRX_FAULT_LIMIT", 10));
  TestManager manager;
  manager.set_default(Script::respond_with(echo_token));
  std::vector<QuorixSession *> sessions(calls, nullptr);
  std::map<QuorixSession *, int> index;
  std::map<std::string, unsigned long> broken, results;
  QuorixMulti *multi = nullptr;
  ASSERT_EQ(quorixMultiCreate(&multi), 0);
  const auto start = std::chrono::steady_clock::now();
  shim.run([&] {
    for (int i = 0; i < calls; ++i) {
      ASSERT_EQ(quorixSessionCreate(&sessions[i]), 0);
      index[sessions[i]] = i;
      const std::string request =
          request_doc(manager.address(), "xml", "<token>c" + std::to_string(i) + "</token>");
      const int code = quorixSessionStartMemRequest(sessions[i], request.c_str(), limit);
      if (code == 0)
        ASSERT_EQ(quorixMultiAdd(multi, sessions[i]), 0);
      else
        ++results[result_name(code)];
    }
    int running = calls;
    while (running > 0) {
      ASSERT_EQ(quorixMultiWait(multi, 1000, &running), 0);
      QuorixSession *ended = nullptr;
      int code = -1;
      while (quorixMultiNext(multi, &ended, &code) == 0) {
        const int i = index[ended];
        const std::string expected =
            wire::reply_document("xml", "<t>c" + std::to_string(i) + "</t>");
        ++results[result_name(code)];
        if (!documented(code))
          ++broken["an undocumented result " + result_name(code)];
        else if (code == 0 && session_reply(ended) != expected)
          ++broken["a success without its own reply"];
      }
      if (std::chrono::steady_clock::now() - start >
          std::chrono::milliseconds(limit * 1000L + kMarginMs)) {
        ++broken["past its limit"];
        break;
      }
    }
  });
  quorixMultiFree(multi);
  for (QuorixSession *session : sessions)
    quorixSessionFree(session);
  report(std::to_string(calls) + " calls in flight on one thread", results, broken);
  quorixCleanup();
}

// Calls over TLS to the demo Manager serving TLS, blocking and driven by the set of calls in
// turn, under faults: each ends with a documented result within its limit, a success has its own
// reply, and a call that met no hard fault succeeds unless its time ran out.
void calls_over_tls() {
  Shim shim = Shim::found();
  ASSERT_TRUE(shim.loaded()) << "the fault shim is not loaded (LD_PRELOAD)";
  ASSERT_EQ(quorixStartup(), 0);
  const int limit = static_cast<int>(env_number("QRX_FAULT_LIMIT", 10));
  const int calls = static_cast<int>(env_number("QRX_FAULT_TLS_CALLS", 60));
  TempDir folder;
  // An address, not a name: a storm of interrupted calls holds c-ares' own connect for a name
  // that it asks a server for.
  TlsManager manager(QRX_DEMO_MANAGER, folder.path(), "IP:127.0.0.1");
  ASSERT_TRUE(manager.ok()) << "no demo Manager serving TLS";
  QuorixSession *session = nullptr;
  ASSERT_EQ(quorixSessionCreate(&session), 0);
  ASSERT_EQ(quorixSessionSetCaFile(session, manager.caFile.c_str()), 0);
  QuorixMulti *multi = nullptr;
  ASSERT_EQ(quorixMultiCreate(&multi), 0);
  std::map<std::string, unsigned long> broken, results;
  for (int i = 0; i < calls; ++i) {
    const std::string token = "<token>t" + std::to_string(i) + "</token>";
    const std::string request =
        request_doc("https://127.0.0.1:" + std::to_string(manager.port), "xml", token);
    int code = -1;
    const auto start = std::chrono::steady_clock::now();
    Events events = shim.run([&] {
      if (i % 2 == 0) {
        code = quorixSessionMemRequest(session, request.c_str(), limit);
        return;
      }
      code = quorixSessionStartMemRequest(session, request.c_str(), limit);
      if (code != 0 || quorixMultiAdd(multi, session) != 0)
        return;
      int running = 1;
      QuorixSession *ended = nullptr;
      while (quorixMultiNext(multi, &ended, &code) != 0 &&
             quorixMultiWait(multi, 1000, &running) == 0) {
      }
    });
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    ++results[result_name(code)];
    if (!documented(code))
      ++broken["an undocumented result " + result_name(code)];
    else if (code == 0 && session_reply(session).find(token) == std::string::npos)
      ++broken["a success without its own reply"];
    else if (code != 0 && !events.hard() && ms < limit * 1000L - 100)
      ++broken["a failure with transient faults only: " + result_name(code)];
    if (ms > limit * 1000L + kMarginMs)
      ++broken["past its limit"];
  }
  quorixMultiFree(multi);
  quorixSessionFree(session);
  report(std::to_string(calls) + " calls over TLS", results, broken);
  quorixCleanup();
}

TEST(SyscallFaults, CallsOverTls) { run_in_child(calls_over_tls); }

TEST(SyscallFaults, CallsInFlightOnOneThread) { run_in_child(calls_in_flight); }

TEST(SyscallFaults, EveryKindOfCallUnderFaults) {
  Shim shim = Shim::found();
  ASSERT_TRUE(shim.loaded()) << "the fault shim is not loaded (LD_PRELOAD)";

  const long calls = env_number("QRX_FAULT_CALLS", 300);
  const long stallEvery = env_number("QRX_FAULT_STALL_EVERY", 100);
  std::printf("seed %s, rate %s, hard rate %s, kinds %s\n", std::getenv("QRX_FAULT_SEED"),
              std::getenv("QRX_FAULT_RATE"), std::getenv("QRX_FAULT_HARD_RATE"),
              std::getenv("QRX_FAULT_KINDS"));

  FaultRun run(shim, static_cast<int>(env_number("QRX_FAULT_LIMIT", 10)));
  run.start();
  if (HasFatalFailure())
    return;
  // A Manager keeps a thread for each connection it served until it stops, so each takes a batch.
  const long batch = 500;
  bool warmed = false;
  for (long first = 0; first < calls; first += batch) {
    TestManager manager;
    manager.set_default(Script::respond_with(
        [&](const Connection &connection) { return respond(run.expectation(), connection); }));
    if (!warmed) {
      run.warm_up(manager);
      if (HasFatalFailure())
        return;
      warmed = true;
    }
    for (long i = first; i < calls && i < first + batch; ++i) {
      Kind kind = stallEvery > 0 && i % stallEvery == stallEvery - 1
                      ? Kind::Stall
                      : kRound[i % (sizeof kRound / sizeof kRound[0])];
      run.faulted(manager, kind);
    }
  }
  run.finish(run.expectation());
  print(run.tally());
}

} // namespace

// Starts the program again with the shim preloaded and every kind of fault by default.
int main(int argc, char **argv) {
  if (!std::getenv("QRX_FAULT_STARTED")) {
    std::string preload = QRX_FAULT_SHIM;
    if (std::strlen(QRX_ASAN_RUNTIME) > 0)
      preload = std::string(QRX_ASAN_RUNTIME) + ":" + preload;
    if (const char *earlier = std::getenv("LD_PRELOAD"))
      preload += std::string(":") + earlier;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    if (!std::getenv("QRX_FAULT_KINDS"))
      setenv("QRX_FAULT_KINDS", "all", 1);
    setenv("QRX_FAULT_SEED", std::getenv("QRX_FAULT_SEED") ? std::getenv("QRX_FAULT_SEED") : "1",
           1);
    setenv("QRX_FAULT_RATE", std::getenv("QRX_FAULT_RATE") ? std::getenv("QRX_FAULT_RATE") : "0.05",
           1);
    setenv("QRX_FAULT_HARD_RATE",
           std::getenv("QRX_FAULT_HARD_RATE") ? std::getenv("QRX_FAULT_HARD_RATE") : "0.005", 1);
    setenv("QRX_FAULT_STARTED", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
