// SPDX-License-Identifier: MIT
#include "test_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

namespace {

// Builds scripts and plays them over real sockets. The acceptor thread pairs each new descriptor
// with a queued or default script, reserves a slot for its record and starts a worker, which sends
// early bytes, reads the request, records it, waits and then acts. One mutex guards the queue,
// records, descriptors and stop flag; one condition variable announces both new records and the
// stop. Stopping sets the flag, wakes whatever blocks, and joins the acceptor before the workers.
const char kXmlType[] = "text/xml; charset=\"iso-8859-1\"";

Script sending(const std::string &bytes) {
  Script script;
  script.action = Script::Action::Send;
  script.bytes = bytes;
  return script;
}

} // namespace

Script Script::reply(const std::string &document) { return sending(wire::soap_answer(document)); }

Script Script::reply_data(const std::string &format, const std::string &content) {
  return reply(wire::reply_document(format, content));
}

Script Script::fault(const std::string &text, int code) {
  return reply(wire::fault_document(text, code));
}

Script Script::raw(const std::string &bytes) { return sending(bytes); }

Script Script::status(int code, const std::string &reason, const std::string &body,
                      const std::string &content_type) {
  return sending(wire::http_answer(code, reason, content_type, body));
}

Script Script::http10(const std::string &document) {
  std::string answer = wire::soap_answer(document);
  // Overwrites eight characters, the length of a version such as HTTP/1.1, so the status code and
  // reason keep their place.
  answer.replace(0, 8, "HTTP/1.0");
  return sending(answer);
}

Script Script::crlf(const std::string &document) {
  return sending(wire::http_answer(200, "OK", kXmlType, wire::envelope(document), "\r\n"));
}

Script Script::header_only() { return sending(wire::http_answer(200, "OK", kXmlType, "")); }

Script Script::close_at_once() {
  Script script;
  script.action = Action::Close;
  script.read_request = false;
  return script;
}

Script Script::partial_then_stall(const std::string &bytes) {
  Script script = sending(bytes);
  script.action = Action::SendAndHold;
  return script;
}

Script Script::stall() { return partial_then_stall(""); }

Script Script::large(size_t size) {
  return reply(wire::html_reply_document("plain", {large_text(size)}));
}

Script Script::echo() {
  return respond_with([](const Connection &c) {
    const std::string &document = c.enveloped ? c.document : c.received;
    return wire::soap_answer(wire::html_reply_document("plain", {document}));
  });
}

Script Script::respond_with(std::function<std::string(const Connection &)> make) {
  Script script;
  script.action = Action::Respond;
  script.respond = std::move(make);
  return script;
}

Script Script::trickle(const std::string &bytes, int interval_ms) {
  Script script = sending(bytes);
  script.action = Action::Trickle;
  script.interval_ms = interval_ms;
  return script;
}

Script Script::endless(const std::string &prefix, const std::string &filler) {
  Script script = sending(prefix);
  script.action = Action::Endless;
  // An empty filler would never advance the byte count that bounds the Endless loop in serve, so
  // one character stands in for it.
  script.filler = filler.empty() ? std::string(1, 'x') : filler;
  return script;
}

Script Script::reset_after(const std::string &bytes) {
  Script script = sending(bytes);
  script.action = Action::Reset;
  return script;
}

Script Script::never_read() {
  Script script = stall();
  script.read_request = false;
  return script;
}

Script Script::answer_unread(const std::string &bytes) {
  Script script = partial_then_stall(bytes);
  script.read_request = false;
  return script;
}

// The modifiers change a copy, so they can be chained and the script they are called on stays as
// it was.
Script Script::sending_first(const std::string &bytes) const {
  Script script = *this;
  script.early = bytes;
  return script;
}

Script Script::watching_half_close() const {
  Script script = *this;
  script.watch_half_close = true;
  return script;
}

Script Script::after(int ms) const {
  Script script = *this;
  script.delay_ms = ms;
  return script;
}

std::string large_text(size_t size) {
  // Lines of 64 bytes that begin with their own offset.
  std::string text;
  // The loop overshoots by less than one line, hence the 64 spare bytes. For size 100 it writes
  // two lines, 128 bytes, the second beginning 0000000064, and the resize cuts the text to 100.
  text.reserve(size + 64);
  char line[80];
  for (size_t offset = 0; text.size() < size; offset += 64) {
    std::snprintf(line, sizeof line,
                  "%010zu abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXY\n", offset);
    text += line;
  }
  text.resize(size);
  return text;
}

// A body of 5 bytes with piece 2 gives chunks of 2, 2 and 1 and then the zero chunk. piece must be
// above 0 or the loop never advances, and a trailer that is not empty must bring its own final
// line end.
std::string chunked(const std::string &body, size_t piece, const std::string &eol,
                    const std::string &ext, const std::string &trailer) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as 1a.
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += size + ext + eol + part + eol;
  }
  return out + "0" + ext + eol + trailer + eol;
}

TestManager::TestManager(Loopback where) : where_(where), default_(Script::echo()) {
  listener_.reset(new wire::Listener(64, where == Loopback::kIpv4 ? wire::Listener::kIpv4
                                                                  : wire::Listener::kIpv6));
  const int error = listener_->error();
  if (!listening()) {
    ADD_FAILURE() << "test manager cannot listen: errno " << error;
    return;
  }
  // Started last, when the listener and the members the thread uses are ready. After a failed
  // listen no thread exists, which is why the destructor asks joinable first.
  acceptor_ = std::thread(&TestManager::accept_loop, this);
}

bool TestManager::listening() const { return listener_->ok(); }

uint16_t TestManager::port() const { return listening() ? listener_->port() : 0; }

int TestManager::accept_next() { return listener_->accept(); }

void TestManager::wake_listener() { listener_->wake(); }

TestManager::~TestManager() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex that accept_loop holds while it registers a connection: a descriptor is
    // either already listed and shut down here, or accept_loop sees the flag and closes it.
    stopping_ = true;
    // shutdown wakes a worker blocked in a read or send but leaves the descriptor open, so the
    // worker still closes it itself.
    for (int fd : open_fds_)
      shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  wake_listener();
  if (acceptor_.joinable())
    acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (auto &worker : workers_)
    worker.join();
}

std::string TestManager::address() const {
  return (where_ == Loopback::kIpv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port());
}

void TestManager::push(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(script));
}

void TestManager::set_default(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(script);
}

bool TestManager::wait_for(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts finished records in whatever order they come: with n = 2, the second and third
  // connections satisfy it while the first is still reading.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return recorded_count_ >= n; });
}

size_t TestManager::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorded_count_;
}

Connection TestManager::connection(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A slot exists from the accept on but is final only once recorded, so an unfinished or unknown
  // index gives an empty record.
  if (index >= connections_.size() || !recorded_[index])
    return Connection();
  return connections_[index];
}

void TestManager::accept_loop() {
  for (;;) {
    int fd = accept_next();
    if (fd < 0)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    Script script = default_;
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    }
    // Workers keep this index rather than a reference, because the vector may move its elements as
    // later connections are added. Both vectors grow together under the lock, so one index fits
    // both.
    size_t index = connections_.size();
    connections_.emplace_back();
    recorded_.push_back(false);
    // Listed before the worker starts, so a stop can reach the descriptor from the worker's first
    // read or send.
    open_fds_.push_back(fd);
    workers_.emplace_back(&TestManager::serve, this, index, fd, std::move(script));
  }
}

void TestManager::serve(size_t index, int fd, Script script) {
  Connection connection;
  if (!script.early.empty())
    wire::send_all(fd, script.early);
  if (script.read_request) {
    wire::Request request;
    connection.complete = wire::read_request(fd, &request) == wire::Read::Complete;
    // The raw bytes are kept even when the request is incomplete, so a test can see how much
    // arrived.
    connection.received = request.raw;
    if (connection.complete) {
      connection.enveloped = wire::envelope_document(request.body, &connection.document);
      connection.request = std::move(request);
    }
    if (script.watch_half_close) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      // Readable with a peek of 0 bytes means the client ended its side. Further data gives 1 and
      // silence times out, and both count as not half-closed; the peek leaves the data in place.
      connection.half_closed = poll(&p, 1, 300) == 1 && recv(fd, &byte, 1, MSG_PEEK) == 0;
    }
  }
  // Recorded before the delay and the action, so wait_for can return while the answer is still to
  // come. A copy is passed because Respond needs the connection afterwards.
  record(index, connection);

  bool going = pause(script.delay_ms);
  if (going) {
    switch (script.action) {
    case Script::Action::Close:
      break;
    case Script::Action::Send:
    case Script::Action::Respond: {
      const std::string answer =
          script.action == Script::Action::Send ? script.bytes : script.respond(connection);
      wire::send_all(fd, answer);
      // Close only once the client has read everything: closing with its bytes unread would
      // reset the connection and could discard the answer on its way.
      shutdown(fd, SHUT_WR);
      char sink[4096];
      while (recv(fd, sink, sizeof sink, 0) > 0) {
      }
      break;
    }
    case Script::Action::SendAndHold:
      wire::send_all(fd, script.bytes);
      pause(-1);
      break;
    case Script::Action::Trickle:
      // The inner break leaves only this loop, when the client has gone or the manager stops.
      for (char byte : script.bytes)
        if (!wire::send_all(fd, &byte, 1) || !pause(script.interval_ms))
          break;
      break;
    case Script::Action::Endless: {
      const size_t safety_stop = size_t(2) << 30;
      // The prefix counts towards the 2 GiB limit, which is tested before each filler, so the last
      // one may run past it by less than its own length.
      size_t sent = script.bytes.size();
      if (wire::send_all(fd, script.bytes))
        for (; sent < safety_stop && !stopping() && wire::send_all(fd, script.filler);
             sent += script.filler.size()) {
        }
      break;
    }
    case Script::Action::Reset: {
      wire::send_all(fd, script.bytes);
      linger reset{};
      // Lingering switched on with a time of zero makes the close below send a reset.
      reset.l_onoff = 1;
      reset.l_linger = 0;
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    }
  }
  // Must precede the close: a closed number can be reused at once, and the destructor would then
  // shut down a descriptor that belongs to something else.
  forget(fd);
  close(fd);
}

void TestManager::record(size_t index, Connection connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[index] = std::move(connection);
    recorded_[index] = true;
    ++recorded_count_;
  }
  changed_.notify_all();
}

bool TestManager::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    changed_.wait(lock, [&] { return stopping_; });
    return false;
  }
  // wait_for returns the predicate's value, true meaning stopped, hence the negation. With ms 0 it
  // returns at once, true unless the manager is stopping.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

bool TestManager::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void TestManager::forget(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}
