// SPDX-License-Identifier: MIT
// The library starts once per process, so every scenario here runs in a child process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client_support.h"
#include "socket/channel.h"
#include "tempdir.h"
#include "test_manager.h"
#include "under_valgrind.h"
#include "util/test_hooks.h"
#include "xml/runtime.h"

namespace {

// Ends the child with the failing line as its exit status.
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                      \
      std::_Exit(__LINE__ % 250 + 1);                                                              \
    }                                                                                              \
  } while (0)

// Runs both before start-up and after clean-up. Most arguments are null on purpose: the state has
// to be checked before the arguments, or a null would bring out another code than the one
// expected.
void every_function_answers(int code) {
  std::string path = "/tmp/unused";
  // Clean-up comes first, so the calls after it also show that a refused clean-up leaves the state
  // as it was.
  CHECK(quorixCleanup() == code);
  CHECK(quorixSetRequestPath(nullptr) == code);
  CHECK(quorixSetRequestPath(c(path)) == code);
  CHECK(quorixSetFileDump(1) == code);
  CHECK(quorixSetLogFile(nullptr) == code);
  CHECK(quorixSetLogLevel(6) == code);
  CHECK(quorixStatusRequest(nullptr, 1) == code);
  CHECK(quorixMemRequest(nullptr, 1) == code);
  CHECK(quorixMemRequestRaw(nullptr, 1) == code);
  CHECK(quorixFileRequest(nullptr, 1) == code);
  CHECK(quorixFileRequestReply(nullptr, nullptr, 1) == code);
  CHECK(quorixFileRequestRaw(nullptr, 1) == code);
  CHECK(quorixFileRequestReplyRaw(nullptr, nullptr, 1) == code);
  CHECK(quorixWriteLastReply(c(path)) == code);
  CHECK(quorixWriteLastFault(nullptr) == code);
}

// Walks one process through its whole life: not started, started, cleaned up. The order matters,
// because each answer depends on the state the earlier calls left.
void lifecycle() {
  every_function_answers(QUORIXNOTINITIALISED);
  CHECK(quorixStartup() == 0);
  // A second start is refused but does not undo the first, as the setters below still work.
  CHECK(quorixStartup() == QUORIXEFAULT);
  CHECK(quorixSetLogFile(nullptr) == QUORIXEFAULT);
  CHECK(quorixSetRequestPath(nullptr) == QUORIXEFAULT);
  std::string empty;
  // An empty path is accepted where a null one is refused.
  CHECK(quorixSetRequestPath(c(empty)) == 0);
  // Values outside the usual range, -7 here and 1234 for the level, are taken without an error.
  CHECK(quorixSetFileDump(-7) == 0);
  CHECK(quorixSetLogLevel(1234) == 0);
  CHECK(take_last_reply() == "<none>");
  CHECK(take_last_fault() == "<none>");
  CHECK(quorixCleanup() == 0);
  every_function_answers(QUORIXNOTINITIALISED);
  // Clean-up is final: a new start gives QUORIXEFAULT, not 0, which is why no two scenarios can
  // share a process.
  CHECK(quorixStartup() == QUORIXEFAULT);
  std::_Exit(0);
}

// A refused connection, then a request answered by a reply: each slot keeps what its Part says.
void slots_after_requests() {
  CHECK(quorixStartup() == 0);
  {
    // The inner scope ends the Manager before the library is cleaned up.
    TestManager manager;
    // This answer stays queued through the refused request, which goes to port 1 and never reaches
    // this Manager.
    manager.push(Script::reply("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel/>"));
    std::string refused = request_doc("127.0.0.1:1");
    CHECK(quorixMemRequest(c(refused), 5) == QUORIXCONNREFUSED);
    // A refused connection fills the fault slot only; the reply slot stays empty.
    CHECK(take_last_reply() == "<none>");
    std::string fault = take_last_fault();
    CHECK(fault_text(fault) == "Manager unavailable.");
    CHECK(fault_code(fault) == "1003");

    std::string req = request_doc(manager.address());
    CHECK(quorixMemRequest(c(req), 5) == 0);
    CHECK(take_last_reply() == "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel/>");
    // Taking a reply empties its slot, so a second take finds nothing.
    CHECK(take_last_reply() == "<none>");
    CHECK(take_last_fault() == "<none>"); // written once above
  }
  CHECK(quorixCleanup() == 0);
  std::_Exit(0);
}

void xml_start_failure() {
  // The hook has to be set before start-up. Start-up still returns 0, and the failure shows only
  // in the code and fault of the requests that follow.
  qrx_test_fail_xml_init(true);
  CHECK(quorixStartup() == 0);
  TestManager manager;
  std::string req = request_doc(manager.address());
  CHECK(quorixMemRequest(c(req), 2) == QUORIXSYSNOTREADY);
  // The null path is not what gets reported: the failed XML start is found before the argument is
  // looked at.
  CHECK(quorixFileRequest(nullptr, 2) == QUORIXSYSNOTREADY);
  CHECK(quorixStatusRequest(nullptr, 2) == QUORIXSYSNOTREADY);
  std::string fault = take_last_fault();
  CHECK(fault_text(fault) == "XML library initialisation failed");
  CHECK(fault_code(fault) == "1003");
  // The fault carries empty origin and host values, as no connection was ever tried.
  CHECK(fault.find("<client origin=\"\" host=\"\"/><server host=\"\"/>") != std::string::npos);
  CHECK(manager.count() == 0);
  CHECK(quorixCleanup() == 0);
  std::_Exit(0);
}

void socket_start_failure() {
  // Set before start-up, which again returns 0. Here the fault is already in its slot when
  // start-up returns, with no request needed.
  qrx_test_fail_socket_startup(10091);
  CHECK(quorixStartup() == 0);
  std::string fault = take_last_fault();
  CHECK(fault_text(fault) == "Socket library initialisation failed");
  CHECK(fault_code(fault) == "1003");
  TestManager manager;
  std::string req = request_doc(manager.address());
  CHECK(quorixMemRequest(c(req), 2) == QUORIXSYSNOTREADY);
  // The request writes a fault of its own, with another text than the one start-up left and the
  // take above removed.
  CHECK(fault_text(take_last_fault()) == "Could not create socket for TCP/IP channel.");
  CHECK(quorixStatusRequest(nullptr, 2) == QUORIXSYSNOTREADY);
  CHECK(manager.count() == 0);
  CHECK(quorixCleanup() == 0);
  std::_Exit(0);
}

// The session counterpart of every_function_answers, run on a session that outlived clean-up. Null
// requests again make sure that the state is checked before the arguments.
void every_session_function_answers(QuorixSession *session, int code) {
  const char *path = "/tmp/unused";
  const char *text = "";
  // Length starts at 1 and text at a non-null pointer, so the check after quorixSessionLastReply
  // proves that the refused call reset both.
  size_t length = 1;
  CHECK(quorixSessionSetLogFile(session, path) == code);
  CHECK(quorixSessionSetLogLevel(session, 6) == code);
  CHECK(quorixSessionSetRequestPath(session, path) == code);
  CHECK(quorixSessionSetFileDump(session, 1) == code);
  CHECK(quorixSessionSetManager(session, "localhost") == code);
  CHECK(quorixSessionSetProfile(session, QUORIX_PROFILE_STANDARD) == code);
  CHECK(quorixSessionSetProxy(session, "http://proxy.example:3128") == code);
  CHECK(quorixSessionSetProxyFromEnvironment(session) == code);
  CHECK(quorixSessionSetProxyTunnel(session, 1) == code);
  CHECK(quorixSessionMemRequest(session, nullptr, 1) == code);
  CHECK(quorixSessionMemRequestRaw(session, nullptr, 1) == code);
  CHECK(quorixSessionFileRequest(session, path, 1) == code);
  CHECK(quorixSessionFileRequestRaw(session, path, 1) == code);
  CHECK(quorixSessionFileRequestReply(session, path, path, 1) == code);
  CHECK(quorixSessionFileRequestReplyRaw(session, path, path, 1) == code);
  CHECK(quorixSessionStatusRequest(session, nullptr, 1) == code);
  CHECK(quorixSessionWriteLastReply(session, path) == code);
  CHECK(quorixSessionWriteLastFault(session, path) == code);
  CHECK(quorixSessionLastReply(session, &text, &length) == code);
  CHECK(text == nullptr && length == 0);
  CHECK(quorixSessionLastFault(session, &text, &length) == code);
}

// Sessions exist between start-up and clean-up; clean-up waits for a session's call in progress,
// and later calls of the session are refused while its free stays allowed.
void sessions_lifecycle() {
  // The pointer starts as a non-null value that is never followed, so the null check below shows
  // that a failed create clears it.
  QuorixSession *session = reinterpret_cast<QuorixSession *>(&session);
  CHECK(quorixSessionCreate(&session) == QUORIXNOTINITIALISED);
  CHECK(session == nullptr);
  CHECK(quorixStartup() == 0);
  CHECK(quorixSessionCreate(&session) == 0 && session != nullptr);
  // This session never makes a call; it shows that an unused one can also be freed after clean-up.
  QuorixSession *idle = nullptr;
  CHECK(quorixSessionCreate(&idle) == 0);
  TestManager manager;
  Script slow = Script::reply(wire::reply_document("xml", "<late/>"));
  slow.delay_ms = 300;
  manager.push(slow);
  std::string req = request_doc(manager.address());
  int code = -1;
  // The thread writes code and the main thread reads it only after join, so the two never touch it
  // at once.
  std::thread call([&] { code = quorixSessionMemRequest(session, req.c_str(), 10); });
  // Without this wait, clean-up could run before the call has begun and there would be nothing in
  // flight to wait for.
  CHECK(manager.wait_for(1));
  // The Manager answers 300 ms after the request came: a clean-up that waits for the call in
  // flight cannot return much sooner (the thread may tell its end only after clean-up returned).
  const auto start = std::chrono::steady_clock::now();
  CHECK(quorixCleanup() == 0);
  // Of the 300 ms delay, 100 ms are allowed for the time between the request's arrival and the
  // clock being read.
  CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200));
  call.join();
  // The call that clean-up waited for ends normally, with its reply, and is not cut off.
  CHECK(code == 0);
  every_session_function_answers(session, QUORIXNOTINITIALISED);
  QuorixSession *late = nullptr;
  CHECK(quorixSessionCreate(&late) == QUORIXNOTINITIALISED && late == nullptr);
  CHECK(quorixSessionFree(session) == 0);
  CHECK(quorixSessionFree(idle) == 0);
  std::_Exit(0);
}

// A session made in the parent works in a forked child, with the slots it had.
void session_after_fork() {
  CHECK(quorixStartup() == 0);
  QuorixSession *session = nullptr;
  CHECK(quorixSessionCreate(&session) == 0);
  TestManager manager;
  // Scripts are used in the order pushed: the first answers the parent's request, the second the
  // child's. Both are served by the Manager in the parent process, which the child reaches over
  // its address.
  manager.push(Script::reply(wire::reply_document("xml", "<parent/>")));
  manager.push(Script::reply(wire::reply_document("xml", "<child/>")));
  std::string req = request_doc(manager.address());
  CHECK(quorixSessionMemRequest(session, req.c_str(), 5) == 0);
  pid_t child = fork();
  if (child == 0) {
    // Read before the child makes a call of its own, so this reply can only be the one inherited
    // through the fork.
    CHECK(session_reply(session) == wire::reply_document("xml", "<parent/>"));
    CHECK(quorixSessionMemRequest(session, req.c_str(), 5) == 0);
    CHECK(session_reply(session) == wire::reply_document("xml", "<child/>"));
    // The child frees and cleans up its own copy; the parent's session and library are untouched
    // and are used again below.
    CHECK(quorixSessionFree(session) == 0);
    CHECK(quorixCleanup() == 0);
    // Leaves here so that the child does not run on into the parent's checks.
    std::_Exit(0);
  }
  // Starting at -1 makes a failed fork fail the check: waitpid(-1) then returns -1, equal to
  // child, but a status of -1 does not count as a normal exit.
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's later reply must not show up in the parent's slot.
  CHECK(session_reply(session) == wire::reply_document("xml", "<parent/>"));
  CHECK(quorixSessionFree(session) == 0);
  CHECK(quorixCleanup() == 0);
  std::_Exit(0);
}

// EXPECT_EXIT runs the scenario in a child process and compares its exit status; the empty pattern
// accepts whatever it prints. A failed CHECK exits with 1 to 250, so 0 means that the scenario
// reached its last statement.
TEST(Lifecycle, StartOnceCleanUpForGood) {
  EXPECT_EXIT(lifecycle(), ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, SlotsAfterRequests) {
  EXPECT_EXIT(slots_after_requests(), ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, XmlStartFailureIsReportedAsFault) {
  EXPECT_EXIT(xml_start_failure(), ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, SessionsBetweenStartUpAndCleanUp) {
  EXPECT_EXIT(sessions_lifecycle(), ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, SessionWorksInForkedChild) {
  // The child ends without the destructors of the parent's test Manager, whose threads it does
  // not have, and valgrind counts what they held as lost.
  if (under_valgrind())
    GTEST_SKIP() << "a forked child's ending is no leak, but valgrind counts it as one";
  EXPECT_EXIT(session_after_fork(), ::testing::ExitedWithCode(0), "");
}

// Needs its own process like the others, as the hook and the failed socket start would otherwise
// stay in force for later tests.
TEST(Lifecycle, SocketStartFailureIsReportedAsFault) {
  EXPECT_EXIT(socket_start_failure(), ::testing::ExitedWithCode(0), "");
}

} // namespace
