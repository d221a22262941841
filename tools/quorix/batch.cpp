// SPDX-License-Identifier: MIT
#include "batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "library_log.h"
#include "quorix.h"

namespace cli {
namespace {

struct SessionFree {
  void operator()(QuorixSession *s) const { quorixSessionFree(s); }
};
using SessionHandle = std::unique_ptr<QuorixSession, SessionFree>;

// What the call of session left in its slots.
Outcome taken(QuorixSession *session, int rc) {
  Outcome out;
  out.rc = rc;
  const char *text = nullptr;
  size_t length = 0;
  int got = out.rc == 0 ? quorixSessionLastReply(session, &text, &length)
                        : quorixSessionLastFault(session, &text, &length);
  if (got == 0) {
    out.has_text = true;
    out.text.assign(text ? text : "", length);
  }
  return out;
}

// The proxy settings on session: 0, or the result code of the setter that refused them.
int set_proxy(QuorixSession *session, const BatchSettings &settings) {
  int rc = 0;
  if (!settings.proxy.empty())
    rc = quorixSessionSetProxy(session, settings.proxy.c_str());
  else if (settings.proxy_from_env)
    rc = quorixSessionSetProxyFromEnvironment(session);
  if (rc == 0 && settings.tunnel)
    rc = quorixSessionSetProxyTunnel(session, 1);
  return rc;
}

// A session set up as the settings say, or the result code that kept it from being made.
int open_session(const BatchSettings &settings, SessionHandle *out) {
  QuorixSession *session = nullptr;
  int rc = quorixSessionCreate(&session);
  if (rc != 0)
    return rc;
  out->reset(session);
  if (!settings.log.empty() && (rc = quorixSessionSetLogFile(session, settings.log.c_str())) == 0)
    rc = quorixSessionSetLogLevel(session, settings.log_level);
  if (rc == 0 && !settings.dump.empty() &&
      (rc = quorixSessionSetRequestPath(session, settings.dump.c_str())) == 0)
    rc = quorixSessionSetFileDump(session, 1);
  if (rc == 0)
    rc = set_proxy(session, settings);
  return rc;
}

Outcome send_one(QuorixSession *session, const Request &request, const BatchSettings &s) {
  int rc;
  if (request.edited)
    rc = s.raw ? quorixSessionMemRequestRaw(session, request.text.c_str(), s.timeout)
               : quorixSessionMemRequest(session, request.text.c_str(), s.timeout);
  else
    rc = s.raw ? quorixSessionFileRequestRaw(session, request.path.c_str(), s.timeout)
               : quorixSessionFileRequest(session, request.path.c_str(), s.timeout);
  return taken(session, rc);
}

// Without a log of the user's, a session logs its errors into a file of its own in a private
// folder, read and emptied after each call for the reason of a failure.
class ReasonLog {
public:
  void open(QuorixSession *session) {
    const char *base = std::getenv("TMPDIR");
    dir_ = std::string(base && *base ? base : "/tmp") + "/quorix.XXXXXX";
    if (!mkdtemp(&dir_[0])) {
      dir_.clear();
      return;
    }
    path_ = dir_ + "/log";
    if (quorixSessionSetLogFile(session, path_.c_str()) != 0 ||
        quorixSessionSetLogLevel(session, 1) != 0)
      path_.clear();
  }
  std::string take() {
    if (path_.empty())
      return "";
    std::string text;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
      close(fd);
    }
    unlink(path_.c_str());
    return last_error(text);
  }
  ~ReasonLog() {
    if (!path_.empty())
      unlink(path_.c_str());
    if (!dir_.empty())
      rmdir(dir_.c_str());
  }

private:
  std::string dir_, path_;
};

} // namespace

int check_proxy(const BatchSettings &settings) {
  SessionHandle session;
  QuorixSession *made = nullptr;
  int rc = quorixSessionCreate(&made);
  session.reset(made);
  return rc != 0 ? rc : set_proxy(made, settings);
}

void send_all(const std::vector<Request> &requests, int parallel, const BatchSettings &settings,
              const std::function<void(size_t, const Outcome &)> &report) {
  std::atomic<size_t> next_request{0};
  std::mutex order;
  std::vector<Outcome> outcomes(requests.size());
  std::vector<bool> ended(requests.size(), false);
  size_t next_report = 0;

  auto work = [&] {
    SessionHandle session;
    int rc = open_session(settings, &session);
    ReasonLog reasons;
    LibraryLog steps;
    const bool following = settings.verbose && settings.log.empty();
    if (rc == 0 && following)
      steps.open("", settings.log_level, true, session.get());
    else if (rc == 0 && settings.log.empty())
      reasons.open(session.get());
    for (size_t i; (i = next_request++) < requests.size();) {
      Outcome out;
      if (rc == 0) {
        out = send_one(session.get(), requests[i], settings);
        if (following)
          steps.close();
        out.reason = following ? steps.reason() : reasons.take();
      } else {
        out.rc = rc; // a worker without a session fails each request it takes
      }
      std::lock_guard<std::mutex> lock(order);
      outcomes[i] = std::move(out);
      ended[i] = true;
      for (; next_report < requests.size() && ended[next_report]; next_report++) {
        report(next_report, outcomes[next_report]);
        outcomes[next_report] = Outcome(); // the text is no longer needed
      }
    }
  };

  size_t workers = std::min(requests.size(), static_cast<size_t>(std::max(parallel, 1)));
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < workers; i++)
      threads.emplace_back(work);
  } catch (const std::system_error &) {
    // Fewer threads than asked for: those that started share the requests.
  }
  work();
  for (std::thread &t : threads)
    t.join();
}

} // namespace cli
