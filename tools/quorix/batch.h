// SPDX-License-Identifier: MIT
// Sending many request files at once: worker threads, each with a session of the library of its
// own, and the outcomes handed back in the order of the files.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cli {

// What one call left: its result code, and the reply (after success) or the fault when there is
// one.
struct Outcome {
  int rc = 0;
  bool has_text = false;
  std::string text;
  std::string reason; // the library's last error line of the call, or ""
};

// One request: the file, sent as it is, or its edited text.
struct Request {
  std::string path;
  bool edited = false;
  std::string text;
};

// What every session of a batch is set to, and how each request is sent.
struct BatchSettings {
  std::string log; // "" for none
  int log_level = 5;
  std::string dump; // "" for none
  int timeout = 30;
  bool raw = false;
  std::string proxy;           // "" for none
  bool proxy_from_env = false; // the environment's proxies, where proxy is ""
  bool tunnel = false;         // plain requests through a CONNECT tunnel
  bool verbose = false;        // each step of the calls on standard error, where log is ""
};

// Whether a session takes the proxy settings: 0, or the result code of the setter that refused
// them (QUORIXEFAULT for a proxy that cannot be read).
int check_proxy(const BatchSettings &settings);

// Sends the requests, at most parallel at once, after quorixStartup. Calls report(index, outcome)
// for each request in their order, one call at a time, as soon as that request and all before it
// have ended.
void send_all(const std::vector<Request> &requests, int parallel, const BatchSettings &settings,
              const std::function<void(size_t, const Outcome &)> &report);

} // namespace cli
