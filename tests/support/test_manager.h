// SPDX-License-Identifier: MIT
// A scripted Manager for the tests: a real TCP server on 127.0.0.1 with an ephemeral port, run by
// a thread of the test process, that records what each connection sent and answers it as the test
// scripted it.
//
//   TestManager manager;                        // listening once constructed
//   manager.push(Script::reply(wire::reply_document("xml", "<a/>")));
//   manager.push(Script::stall());              // the second connection gets no answer
//   ... connect to 127.0.0.1:manager.port() and talk ...
//   ASSERT_TRUE(manager.wait_for(2));
//   EXPECT_EQ(manager.connection(0).document, request);
//
// Each accepted connection takes the next script from the queue, or the default script (echo,
// unless set_default changed it) when the queue is empty, and is served by a thread of its own,
// so a stalled connection never holds up the next one. A connection first reads the request (up
// to the end of its Content-Length body, or until the client closes its side), unless the script
// says not to, then waits its delay, then acts. The destructor stops everything at once: stalls,
// delays and blocked reads and sends all end, and every thread is joined.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"
#include "wire.h"

// What one connection received.
struct Connection {
  std::string received;   // the exact bytes read for the request ("" when the script read none)
  bool complete = false;  // received is one whole, well-formed request
  wire::Request request;  // parsed, when complete
  bool enveloped = false; // the body was a SOAP envelope, and document holds its content
  std::string document;   // the un-escaped document of the envelope
  // With Script::watching_half_close: the client shut its sending side after the request.
  bool half_closed = false;
};

// How to answer one connection.
struct Script {
  enum class Action {
    Send,        // send bytes, then close
    SendAndHold, // send bytes, then hold the connection open without closing (a stall)
    Respond,     // send respond(connection), then close
    Close,       // close
    Trickle,     // send bytes one at a time, interval_ms apart, then close
    Endless,     // send bytes, then filler over and over (see Script::endless)
    Reset,       // send bytes, then close with a reset (SO_LINGER 0) instead of an orderly close
  };
  Action action = Action::Send;
  std::string bytes;
  std::function<std::string(const Connection &)> respond;
  std::string early;             // sent before the request is read
  bool read_request = true;      // read the request before acting
  bool watch_half_close = false; // see watching_half_close
  int delay_ms = 0;              // wait this long (or until the manager stops) before acting
  int interval_ms = 0;           // Trickle: the pause after each byte
  std::string filler;            // Endless: what is sent over and over

  // Status 200 with the envelope around document.
  static Script reply(const std::string &document);
  // A reply whose replydata holds content as markup (see wire::reply_document).
  static Script reply_data(const std::string &format, const std::string &content);
  // A Manager fault document with text and code.
  static Script fault(const std::string &text, int code);
  // Exactly these bytes.
  static Script raw(const std::string &bytes);
  // An answer of another status with body (an XML document, an HTML page or nothing).
  static Script status(int code, const std::string &reason, const std::string &body,
                       const std::string &content_type = "text/html");
  // A well-formed answer around document under the status line "HTTP/1.0 200 OK".
  static Script http10(const std::string &document);
  // The answer around document with every header line ended by CR LF.
  static Script crlf(const std::string &document);
  // Status 200, the header block and its empty line, and no body.
  static Script header_only();
  // Accepts and closes at once, reading nothing.
  static Script close_at_once();
  // Reads the request, sends the first bytes of an answer, then stalls.
  static Script partial_then_stall(const std::string &bytes);
  // Reads the request and never answers: the connection stays open until the manager stops
  // (a client that half-closes after its request looks the same as one that has gone).
  static Script stall();
  // A plain-format reply whose single htmldata holds large_text(size).
  static Script large(size_t size);
  // A plain-format reply whose single htmldata holds the request document (or, when the request
  // carried no envelope, its raw bytes): in raw mode the client gets its own request back.
  static Script echo();
  // Answers with whatever make returns for the connection (sent as it is, then closed).
  static Script respond_with(std::function<std::string(const Connection &)> make);
  // Reads the request, then sends bytes one byte every interval_ms (until the client goes).
  static Script trickle(const std::string &bytes, int interval_ms);
  // Reads the request, sends prefix, then filler without end (until the client goes, or, so that
  // a client without a bound cannot exhaust the test machine, after 2 GiB).
  static Script endless(const std::string &prefix, const std::string &filler);
  // Reads the request, sends bytes, then resets the connection.
  static Script reset_after(const std::string &bytes);
  // Accepts and never reads: a request larger than the socket buffers cannot be sent whole. The
  // connection stays open until the manager stops.
  static Script never_read();
  // Sends bytes at once without reading the request, then holds the connection open: a Manager
  // or proxy that answers early and reads no more.
  static Script answer_unread(const std::string &bytes);

  // Modifier: send bytes at once, before the request is read.
  Script sending_first(const std::string &bytes) const;
  // Modifier: wait ms milliseconds before acting.
  Script after(int ms) const;
  // Modifier: after the request, wait up to 300 ms for the client to shut its sending side, and
  // record whether it did (Connection::half_closed).
  Script watching_half_close() const;
};

// size bytes of printable text with a pattern that shows misplaced or missing parts.
std::string large_text(size_t size);

// body in the chunked transfer coding: chunks of piece bytes with the line end eol, the extension
// ext on every size line, and the trailer lines trailer before the final empty line.
std::string chunked(const std::string &body, size_t piece, const std::string &eol = "\r\n",
                    const std::string &ext = "", const std::string &trailer = "");

// Where a test Manager listens.
enum class Loopback { kIpv4, kIpv6 }; // 127.0.0.1 or [::1]

class TestManager {
public:
  // Listens on 127.0.0.1 (or [::1]) with a port that the system picks. A test whose manager
  // cannot listen fails in the constructor (ADD_FAILURE) and port() is 0.
  explicit TestManager(Loopback where = Loopback::kIpv4);
  ~TestManager();
  TestManager(const TestManager &) = delete;
  TestManager &operator=(const TestManager &) = delete;

  uint16_t port() const;
  // "127.0.0.1:<port>" (or "[::1]:<port>"), as a request's server host names it.
  std::string address() const;

  // Scripts the next connection not yet scripted (first pushed, first used).
  void push(Script script);
  // The script for connections beyond the queue.
  void set_default(Script script);

  // Waits until n connections have been accepted and have finished reading their request (or
  // skipped it); false when timeout_ms passes first.
  bool wait_for(size_t n, int timeout_ms = 10000);
  // The number of connections whose reading has finished.
  size_t count() const;
  // A copy of a connection's record, by accept order (empty while it is still reading).
  Connection connection(size_t index) const;

private:
  void accept_loop();
  void serve(size_t index, int fd, Script script);
  void record(size_t index, Connection connection);
  // Waits ms milliseconds (-1: until the manager stops); false when the manager stopped.
  bool pause(int ms);
  bool stopping() const;
  void forget(int fd);

  bool listening() const;
  int accept_next();
  void wake_listener();

  Loopback where_;
  std::unique_ptr<wire::Listener> listener_;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Script> queue_;
  Script default_;
  std::vector<Connection> connections_; // by accept order
  std::vector<bool> recorded_;          // connections_[i] is final
  size_t recorded_count_ = 0;
  std::vector<int> open_fds_; // connections being served; shut down on stop to wake their I/O
  std::vector<std::thread> workers_;
};
