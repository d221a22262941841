// SPDX-License-Identifier: MIT
// quorix-demo-manager: a small Manager for developing against the client library without a real
// one. It answers status requests in every reply format, echoes the data of any other request,
// and answers what it cannot read with a fault. Each connection has a thread to itself while it is
// served, so that a delayed answer holds up no other connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "answers.h"
#include "tls_front.h"
#include "wire.h"

namespace {

const char kProgram[] = "quorix-demo-manager";
// A client gets this long to send its whole request.
const int kReadTimeoutMs = 30000;

int wake_pipe[2] = {-1, -1};

void on_signal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(wake_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void usage(FILE *out) {
  std::fprintf(out,
               "usage: %s [--listen HOST:PORT] [--delay MS] [--tls-cert FILE --tls-key FILE]\n"
               "\n"
               "A demo Manager for the quorix client library. It answers status requests\n"
               "(service entrypoint \"status\") in the reply format asked for (xml, html,\n"
               "vnd.wap.wml, plain), echoes the request data of any other request, and answers\n"
               "requests it cannot read with a fault.\n"
               "\n"
               "  -l, --listen HOST:PORT  address to listen on (default 127.0.0.1:3380): every\n"
               "                          address of a name, [V6]:PORT for IPv6; port 0\n"
               "                          picks a free port\n"
               "  -d, --delay MS          answer each request MS milliseconds after reading it\n"
               "                          (default 0), as a Manager that does real work; other\n"
               "                          connections are served meanwhile\n"
               "      --tls-cert FILE     serve TLS on the port, with this certificate chain\n"
               "      --tls-key FILE      and this key (PEM files, both needed)\n"
               "  -h, --help              show this help\n"
               "  -V, --version           show the name and version and exit\n"
               "\n"
               "It answers POST on /quorix/manager/soap/ only, as an HTTP/1.1 server.\n"
               "The first line of standard output is the port listened on. Every request is\n"
               "logged as one line on standard error. SIGINT or SIGTERM stops the Manager.\n",
               kProgram);
}

[[noreturn]] void usage_error(const std::string &message) {
  std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, message.c_str());
  std::exit(2);
}

// "HOST:PORT", "[V6]:PORT" or "PORT"; false for anything else.
bool split_address(const std::string &text, std::string *host, std::string *port) {
  std::string h = "127.0.0.1", p = text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != p.npos ||
      std::stoul(p) > 65535)
    return false;
  *host = h;
  *port = p;
  return true;
}

// "host:port" of a socket address, an IPv6 host in brackets.
std::string address_name(const sockaddr *addr, socklen_t length) {
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  getnameinfo(addr, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return addr->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                     : std::string(host) + ":" + port;
}

std::mutex log_mutex;

void log_line(const std::string &text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The largest backlog the system grants: its configured limit, or SOMAXCONN when that cannot
// be read. A smaller backlog drops connects when many clients arrive at once, and each dropped
// connect costs its client a second or more before it retries.
int largest_backlog() {
  long configured = 0;
  if (FILE *in = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(in, "%ld", &configured) != 1)
      configured = 0;
    std::fclose(in);
  }
  return static_cast<int>(std::min<long>(INT_MAX, std::max<long>(SOMAXCONN, configured)));
}

class Server {
public:
  Server(std::vector<int> fds, std::string listen, int delay_ms, const demo::TlsFront *tls)
      : fds_(std::move(fds)), listen_(std::move(listen)), delay_(delay_ms), tls_(tls) {}

  // Serves until the wake pipe is written; then ends every connection and returns.
  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    bool ready = epoll_ >= 0;
    for (size_t i = 0; ready && i <= fds_.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = i < fds_.size() ? fds_[i] : wake_pipe[0];
      ready = epoll_ctl(epoll_, EPOLL_CTL_ADD, event.data.fd, &event) == 0;
    }
    if (!ready) {
      log_line(std::string("cannot wait for connections: ") + std::strerror(errno));
      on_signal(0);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!add_thread())
        on_signal(0);
    }
    pollfd wake{wake_pipe[0], POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR)
      ;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true; // no thread is added from here on
      for (int fd : serving_)
        shutdown(fd, SHUT_RDWR); // wakes its read or send
    }
    // The wake pipe, readable from now on, ends every thread's wait for a connection.
    for (std::thread &t : threads_)
      t.join();
    if (epoll_ >= 0)
      close(epoll_);
  }

private:
  // Under the lock: one more thread to accept and serve; false when none could be made.
  bool add_thread() {
    try {
      threads_.emplace_back([this] { work(); });
      return true;
    } catch (const std::system_error &e) {
      log_line(std::string("no thread more to serve connections: ") + e.what());
      return false;
    }
  }

  // One thread: waits for a connection on any listening socket (none blocks), takes it and serves
  // it, until the Manager stops. The threads accept in parallel, so that a burst of connections
  // waits for no single acceptor. A thread that takes the last idle one's place first adds one,
  // so that a thread is always waiting; threads stay for the connections to come, as many as were
  // ever busy at once: making a thread costs more than serving a request.
  void work() {
    for (;;) {
      epoll_event event{};
      ++idle_;
      const int got = epoll_wait(epoll_, &event, 1, -1);
      --idle_;
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0 || event.data.fd == wake_pipe[0])
        return;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int client =
          accept4(event.data.fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
      if (client < 0)
        continue; // another thread took it, the peer went away, or descriptors ran out for now
      const std::string name = address_name(reinterpret_cast<const sockaddr *>(&peer), length);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          close(client);
          return;
        }
        serving_.insert(client);
        // When no thread can be added, this one comes back to accept after its connection.
        if (idle_ == 0)
          add_thread();
      }
      serve_connection(client, name);
      std::lock_guard<std::mutex> lock(mutex_);
      // Closed under the lock, so that the stop never shuts down a number already reused.
      serving_.erase(client);
      close(client);
    }
  }

  // A connection served as it is, or behind TLS.
  void serve_connection(int fd, const std::string &peer) {
    if (!tls_) {
      serve(fd, peer);
      return;
    }
    std::string why;
    if (!tls_->serve(
            fd, kReadTimeoutMs, [&](int plain) { serve(plain, peer); }, &why))
      log_line(peer + " " + why);
  }

  // Waits out the delay before an answer; false when the Manager stops first. The wait is on the
  // wake pipe, which stays readable from the stop on, so that hundreds of delayed answers share
  // no lock.
  bool delay() {
    if (delay_ <= 0)
      return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(delay_);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
      if (left.count() <= 0)
        return true;
      timespec wait{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
      pollfd wake{wake_pipe[0], POLLIN, 0};
      const int ready = ppoll(&wake, 1, &wait, nullptr);
      if (ready > 0)
        return false;
      if (ready == 0 || errno != EINTR)
        return true;
    }
  }

  void serve(int fd, const std::string &peer) {
    const auto started = std::chrono::steady_clock::now();
    active_++;
    wire::Request request;
    wire::RequestReader reader(fd, kReadTimeoutMs);
    wire::Read read = reader.head(&request);
    const bool head_read = read == wire::Read::Complete;
    demo::Answer answer;
    bool answered = false, early = false;
    if (head_read) {
      const bool expect = wire::expects_continue(request);
      const wire::Framing framing = wire::request_framing(request);
      if (demo::answer_head(request, &answer)) {
        // A client that does not wait for 100 Continue sends its body anyway: it is read, so
        // that closing with it unread cannot reset the connection before the answer arrives.
        if (!expect && (framing == wire::Framing::Length || framing == wire::Framing::Chunked))
          read = reader.body(&request);
        answered = true;
        early = expect;
      } else if (expect && !wire::send_all(fd, wire::continue_answer())) {
        read = wire::Read::Failed;
      } else {
        read = reader.body(&request);
      }
    }
    std::string summary;
    if (answered || read == wire::Read::Complete || read == wire::Read::Malformed) {
      demo::Status status;
      status.listen = listen_;
      status.uptime_s =
          std::chrono::duration_cast<std::chrono::seconds>(started - started_).count();
      status.active = active_;
      status.requests = ++requests_;
      if (!answered)
        answer = read == wire::Read::Complete
                     ? demo::answer_request(request, status)
                     : demo::answer_unreadable(
                           head_read ? "a malformed request body" : "not an HTTP request", status);
      bool sent = false;
      if (answered || delay()) {
        sent = wire::send_all(fd, answer.bytes);
        summary = answer.summary + (sent ? "" : " (not delivered: the client has gone)");
      } else {
        summary = answer.summary + " (not sent: the Manager stopped)";
      }
      early = early && sent;
    } else if (read == wire::Read::Truncated) {
      summary = "no answer: the client closed in the middle of its request";
    } else if (read == wire::Read::TimedOut) {
      summary = "no answer: the request did not come within 30 s";
    } else if (read == wire::Read::Failed) {
      summary = std::string("no answer: ") + std::strerror(errno);
    }
    // A connection closed before sending anything (a port probe) is no request: nothing to log.
    if (!summary.empty()) {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      char took[32];
      std::snprintf(took, sizeof took, " in %.1f ms", ms);
      log_line(peer + " " + summary + took);
    }
    if (early)
      drain(fd);
    active_--;
  }

  // After an answer sent before the body was read: the Manager's side is closed, and what the
  // client still sends is read and dropped for a moment, so that the close does not reset the
  // answer away.
  static void drain(int fd) {
    shutdown(fd, SHUT_WR);
    char sink[16384];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0 && recv(fd, sink, sizeof sink, 0) > 0)
      ;
  }

  std::vector<int> fds_;
  std::string listen_;
  const int delay_;           // ms before each answer to a request read whole
  const demo::TlsFront *tls_; // null: plain TCP
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<unsigned long long> requests_{0};
  std::atomic<unsigned> active_{0};
  int epoll_ = -1;                // the listening sockets and the wake pipe
  std::atomic<unsigned> idle_{0}; // threads waiting for a connection
  std::mutex mutex_;              // guards what follows
  bool stopping_ = false;
  std::set<int> serving_; // connections a thread is serving now
  std::vector<std::thread> threads_;
};

void set_port(sockaddr *addr, uint16_t port) {
  if (addr->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
}

// Listens on every address of host, all on one port: with port 0 the first address bound picks
// it. An address that cannot be bound is left out with a line in the log, as long as one is
// bound; when none is, prints one line and returns nothing. *bound names each address taken.
std::vector<int> listen_on(const std::string &host, const std::string &port,
                           std::vector<std::string> *bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%s: %s\n", kProgram, host.c_str(), port.c_str(),
                 gai_strerror(rc));
    return {};
  }
  std::vector<int> fds;
  std::vector<std::string> tried, skipped;
  uint16_t chosen = static_cast<uint16_t>(std::stoul(port));
  int error = 0;
  // IPv4 first, as the client library connects, so that the port is picked where it looks.
  std::vector<addrinfo *> order;
  for (addrinfo *a = found; a; a = a->ai_next)
    order.push_back(a);
  std::stable_partition(order.begin(), order.end(),
                        [](const addrinfo *a) { return a->ai_family == AF_INET; });
  for (addrinfo *a : order) {
    set_port(a->ai_addr, chosen);
    std::string name = address_name(a->ai_addr, a->ai_addrlen);
    if (std::find(tried.begin(), tried.end(), name) != tried.end())
      continue; // a name may list one address twice
    tried.push_back(name);
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    int on = 1;
    // An IPv6 socket takes only IPv6, so that "::" and "0.0.0.0" can both be bound.
    if (fd >= 0 &&
        (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
         (a->ai_family == AF_INET6 &&
          setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
         bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, largest_backlog()) != 0)) {
      error = errno;
      close(fd);
      fd = -1;
    } else if (fd < 0) {
      error = errno;
    }
    if (fd < 0) {
      skipped.push_back(name + ": " + std::strerror(error));
      continue;
    }
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    if (chosen == 0) {
      chosen = addr.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    }
    fds.push_back(fd);
    bound->push_back(address_name(reinterpret_cast<sockaddr *>(&addr), length));
  }
  freeaddrinfo(found);
  if (fds.empty()) {
    std::fprintf(stderr, "%s: cannot listen on %s:%s: %s\n", kProgram, host.c_str(), port.c_str(),
                 std::strerror(error));
    return {};
  }
  for (const std::string &why : skipped)
    log_line(std::string("not listening on ") + why);
  return fds;
}

} // namespace

int main(int argc, char **argv) {
  std::string address = "127.0.0.1:3380";
  int delay_ms = 0;
  std::string cert_file, key_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::printf("%s\n", demo::name_and_version().c_str());
      return 0;
    } else if (arg == "-l" || arg == "--listen") {
      if (i + 1 >= argc)
        usage_error("option " + arg + " needs HOST:PORT");
      address = argv[++i];
    } else if (arg.compare(0, 9, "--listen=") == 0) {
      address = arg.substr(9);
    } else if (arg == "-d" || arg == "--delay" || arg.compare(0, 8, "--delay=") == 0) {
      std::string ms;
      if (arg.size() > 7 && arg[7] == '=')
        ms = arg.substr(8);
      else if (i + 1 < argc)
        ms = argv[++i];
      else
        usage_error("option " + arg + " needs MS");
      if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != ms.npos)
        usage_error("'" + ms + "' is not a delay in milliseconds from 0 to 9999999");
      delay_ms = std::stoi(ms);
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      if (i + 1 >= argc)
        usage_error("option " + arg + " needs FILE");
      (arg == "--tls-cert" ? cert_file : key_file) = argv[++i];
    } else {
      usage_error("unknown argument '" + arg + "'");
    }
  }
  if (cert_file.empty() != key_file.empty())
    usage_error("--tls-cert and --tls-key go together");
  std::unique_ptr<demo::TlsFront> tls;
  if (!cert_file.empty()) {
    tls = std::make_unique<demo::TlsFront>(cert_file, key_file);
    if (!tls->ok()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, tls->error().c_str());
      return 1;
    }
  }
  std::string host, port;
  if (!split_address(address, &host, &port))
    usage_error("'" + address + "' is not HOST:PORT with a port from 0 to 65535");

  if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s: %s\n", kProgram, std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> bound;
  std::vector<int> fds = listen_on(host, port, &bound);
  if (fds.empty())
    return 1;
  const std::string &first = bound.front();
  std::printf("%s\n", first.substr(first.rfind(':') + 1).c_str());
  std::fflush(stdout);
  std::string names;
  for (const std::string &name : bound)
    names += (names.empty() ? "" : ", ") + name;
  log_line(std::string(kProgram) + " listening on " + names + (tls ? " (TLS)" : ""));

  // The status shows the first address: the IPv4 one when the name has one, which is the one
  // the client library tries first.
  Server server(fds, first, delay_ms, tls.get());
  server.run();
  for (int fd : fds)
    close(fd);
  log_line(std::string(kProgram) + " stopped");
  return 0;
}
