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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "answers.h"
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
               "usage: %s [--listen HOST:PORT] [--delay MS]\n"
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
  Server(std::vector<int> fds, std::string listen, int delay_ms)
      : fds_(std::move(fds)), listen_(std::move(listen)), delay_(delay_ms) {}

  // Accepts and serves until the wake pipe is written; then ends every connection and returns.
  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      for (int fd : fds_)
        fds.push_back({fd, POLLIN, 0});
      fds.push_back({wake_pipe[0], POLLIN, 0});
      int ready = poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready < 0) {
        log_line(std::string("poll failed: ") + std::strerror(errno));
        break;
      }
      if (fds.back().revents)
        break;
      for (size_t i = 0; i + 1 < fds.size(); ++i)
        if (fds[i].revents & POLLIN)
          take(fds[i].fd);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (int fd : serving_)
        shutdown(fd, SHUT_RDWR); // wakes its read or send
      for (const Waiting &c : waiting_)
        close(c.fd);
      waiting_.clear();
    }
    work_.notify_all(); // ends the idle threads
    stop_.notify_all(); // and the delays
    for (std::thread &t : threads_)
      t.join();
  }

private:
  // An accepted connection that no thread serves yet.
  struct Waiting {
    int fd;
    std::string peer;
  };

  // Accepts every connection waiting on a listening socket (which does not block) and hands it
  // to an idle thread, or to a new one when none is idle. Threads stay for the connections to
  // come, as many as were ever busy at once: making a thread costs more than serving a request.
  void take(int listening) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int client = accept4(listening, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
      if (client < 0)
        return; // none left, the peer went away, or descriptors ran out for now
      std::string name = address_name(reinterpret_cast<const sockaddr *>(&peer), length);
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back({client, name});
      if (waiting_.size() > idle_) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &e) {
          if (threads_.empty()) { // no thread will ever take it
            waiting_.pop_back();
            close(client);
            log_line(name + " no answer: no thread to serve it: " + e.what());
            return;
          }
        }
      }
      work_.notify_one();
    }
  }

  // One thread: serves waiting connections one after another until the Manager stops.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      --idle_;
      if (stopping_)
        return;
      Waiting c = std::move(waiting_.front());
      waiting_.pop_front();
      serving_.insert(c.fd);
      lock.unlock();
      serve(c.fd, c.peer);
      lock.lock();
      // Closed under the lock, so that the stop never shuts down a number already reused.
      serving_.erase(c.fd);
      close(c.fd);
    }
  }

  // Waits out the delay before an answer; false when the Manager stops first.
  bool delay() {
    if (delay_ <= 0)
      return true;
    std::unique_lock<std::mutex> lock(mutex_);
    return !stop_.wait_for(lock, std::chrono::milliseconds(delay_), [this] { return stopping_; });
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
  const int delay_; // ms before each answer to a request read whole
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<unsigned long long> requests_{0};
  std::atomic<unsigned> active_{0};
  std::mutex mutex_;             // guards what follows
  std::condition_variable work_; // a connection waits, or the Manager stops
  std::condition_variable stop_; // the Manager stops
  bool stopping_ = false;
  std::deque<Waiting> waiting_;
  std::set<int> serving_; // connections a thread is serving now
  size_t idle_ = 0;       // threads waiting for a connection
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
    } else {
      usage_error("unknown argument '" + arg + "'");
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
  log_line(std::string(kProgram) + " listening on " + names);

  // The status shows the first address: the IPv4 one when the name has one, which is the one
  // the client library tries first.
  Server server(fds, first, delay_ms);
  server.run();
  for (int fd : fds)
    close(fd);
  log_line(std::string(kProgram) + " stopped");
  return 0;
}
