// SPDX-License-Identifier: MIT
// The TCP channel against real peers on 127.0.0.1: each test starts a listening socket on an
// ephemeral port and a thread that accepts one connection and acts out what the test needs
// (answer and close, close at once, stall, never read).
#include "socket/channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"
#include "socket_calls.h"
#include "util/clock.h"
#include "util/memory.h"
#include "util/test_hooks.h"

namespace {

using std::chrono::milliseconds;

// One listening socket and a thread that accepts a single connection, runs act on it and
// closes it. The destructor waits for the thread.
class Peer {
public:
  explicit Peer(std::function<void(int)> act) : listener_(4) {
    if (!listener_.ok()) {
      ADD_FAILURE() << "no listening socket: " << std::strerror(listener_.error());
      return;
    }
    thread_ = std::thread([this, act] {
      // Bounded, so that a test whose client never connects still ends.
      int fd = listener_.accept(10000);
      if (fd < 0)
        return;
      act(fd);
      close(fd);
    });
  }
  ~Peer() {
    if (thread_.joinable())
      thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

private:
  wire::Listener listener_;
  std::thread thread_;
};

void send_all(int fd, const std::string &data, size_t piece, int pause_ms) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = send(fd, data.data() + at, std::min(piece, data.size() - at), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    at += static_cast<size_t>(n);
    if (pause_ms > 0)
      std::this_thread::sleep_for(milliseconds(pause_ms));
  }
}

// Reads nothing, until the client closes or ms pass. Data that arrives does not end the stall.
void stall(int fd, int ms) {
  pollfd entry{fd, POLLRDHUP, 0};
  poll(&entry, 1, ms);
}

// Reads and counts everything until the client shuts its sending side.
size_t drain(int fd) {
  size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return total;
    total += static_cast<size_t>(n);
  }
}

// Bytes of every value, NUL included, so that nothing in the channel may treat them as text.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 7 + (i >> 9)) & 0xFF);
  return data;
}

double seconds_since(uint64_t start_ms) { return (qrx_clock_ms() - start_ms) / 1000.0; }

struct Client {
  qrx_socket sock = QRX_INVALID_SOCKET;
  int connected = -1;
  explicit Client(uint16_t port) {
    sock = qrx_sock_create();
    if (sock != QRX_INVALID_SOCKET)
      connected = qrx_sock_connect(sock, "127.0.0.1", port, 5);
  }
  ~Client() { qrx_sock_close(sock); }
};

// A text the test owns, from the channel's calls and from those of the test support alike.
struct HeapText {
  explicit HeapText(QrxText given) : owned(std::move(given)), text(owned.get()) {}
  explicit HeapText(char *given) : HeapText(QrxText(given)) {}
  QrxText owned;
  char *text;
};

class ChannelTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qrx_sock_startup(), 0); }
  void TearDown() override { qrx_sock_cleanup(); }
};

TEST(ChannelParseHost, FollowsShortDecimalRules) {
  struct Case {
    const char *text;
    uint16_t port;
    const char *left;
  } cases[] = {
      {"manager", 3380, "manager"},
      {"", 3380, ""},
      {"manager:4000", 4000, "manager"},
      {":80", 80, ""},
      {"manager:", 0, "manager:"},
      {"manager:http", 0, "manager:http"},
      {"manager:-", 0, "manager:-"},
      {"manager:- 5", 0, "manager:- 5"},
      {"manager:  ", 0, "manager:  "},
      {"manager:0", 0, "manager"},
      {"manager:-0", 0, "manager"},
      {"manager:-25536", 40000, "manager"},
      {"manager:-1", 65535, "manager"},
      {"manager:+443", 443, "manager"},
      {"manager: 80", 80, "manager"},
      {"manager:\t\n\v\f\r 81", 81, "manager"},
      {"manager:80abc", 80, "manager"},
      {"manager:65536", 0, "manager"},
      {"manager:70000", 4464, "manager"},
      {"manager:123456789012345678901", 27701, "manager"},
      {"a:b:80", 0, "a:b:80"},
      {"a:80:90", 80, "a"},
      // An IPv6 address in brackets keeps its colons and its brackets.
      {"[::1]", 3380, "[::1]"},
      {"[::1]:4000", 4000, "[::1]"},
      {"[fe80::1%lo]: 81", 81, "[fe80::1%lo]"},
      {"[::1]:", 0, "[::1]:"},
      {"[::1]:x", 0, "[::1]:x"},
      {"[]:80", 80, "[]"},
      // Anything else after the bracket is read from the first colon, as any other text.
      {"[::1]x:80", 0, "[::1]x:80"},
      {"[::1", 0, "[::1"},
      {"[a]b:80", 80, "[a]b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(qrx_sock_parse_host(text.data()), c.port);
    EXPECT_STREQ(text.c_str(), c.left);
  }
  EXPECT_EQ(qrx_sock_parse_host(nullptr), 0);
}

TEST_F(ChannelTest, ReturnsTheWholeAnswerWhateverItsLength) {
  struct Case {
    size_t size;
    size_t piece; // the peer sends in pieces of this size...
    int pause_ms; // ...with this pause after each, so that the receiver has to wait
    int limit;
  } cases[] = {
      {1, 1, 0, 10},         {3000, 3000, 0, 10},     {3001, 3001, 0, 10},
      {65536, 65536, 0, 10}, {65537, 65537, 0, 10},   {5u << 20, 5u << 20, 0, 10},
      {3001, 1000, 30, 10},  {150000, 50000, 30, 10}, {3001, 1000, 30, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " bytes in pieces of " << c.piece << ", limit " << c.limit);
    const std::string data = pattern(c.size);
    Peer peer([&](int fd) { send_all(fd, data, c.piece, c.pause_ms); });
    Client client(peer.port());
    ASSERT_EQ(client.connected, 0);
    int timedOut = -1;
    size_t length = 0;
    HeapText answer{qrx_sock_recv(client.sock, c.limit, &timedOut, &length)};
    ASSERT_NE(answer.text, nullptr);
    EXPECT_EQ(timedOut, 0);
    ASSERT_EQ(length, c.size);
    EXPECT_EQ(std::memcmp(answer.text, data.data(), c.size), 0);
    EXPECT_EQ(answer.text[c.size], '\0');
  }
}

TEST_F(ChannelTest, AnswerBeyondTheLargestIsRefused) {
  // A peer that never stops sending must not fill the memory; the largest answer still comes.
  for (size_t size : {QRX_MAX_ANSWER, QRX_MAX_ANSWER + 1}) {
    SCOPED_TRACE(size);
    const std::string data(size, 'a');
    Peer peer([&](int fd) { send_all(fd, data, 1u << 20, 0); });
    Client client(peer.port());
    ASSERT_EQ(client.connected, 0);
    int timedOut = -1;
    size_t length = 0;
    HeapText answer{qrx_sock_recv(client.sock, 60, &timedOut, &length)};
    EXPECT_EQ(timedOut, 0);
    if (size == QRX_MAX_ANSWER) {
      ASSERT_NE(answer.text, nullptr);
      EXPECT_EQ(length, size);
    } else {
      EXPECT_EQ(answer.text, nullptr);
      EXPECT_EQ(qrx_sock_errno(), EMSGSIZE);
      // The peer is left sending into a closed connection.
      qrx_sock_close(client.sock);
      client.sock = QRX_INVALID_SOCKET;
    }
  }
}

TEST_F(ChannelTest, PeerThatClosesAtOnceGivesNullWithoutTimeout) {
  Peer peer([](int) {});
  Client client(peer.port());
  ASSERT_EQ(client.connected, 0);
  int timedOut = 1;
  EXPECT_EQ(qrx_sock_recv(client.sock, 5, &timedOut), nullptr);
  EXPECT_EQ(timedOut, 0);
}

TEST_F(ChannelTest, PeerThatStallsPastTheLimitTimesOut) {
  // Nothing at all, and a part of an answer that is then discarded.
  for (size_t before : {size_t(0), size_t(5000)}) {
    SCOPED_TRACE(testing::Message() << before << " bytes before the stall");
    const std::string data = pattern(before);
    Peer peer([&](int fd) {
      send_all(fd, data, data.size(), 0);
      stall(fd, 8000);
    });
    Client client(peer.port());
    ASSERT_EQ(client.connected, 0);
    int timedOut = 0;
    uint64_t start = qrx_clock_ms();
    EXPECT_EQ(qrx_sock_recv(client.sock, 2, &timedOut), nullptr);
    double elapsed = seconds_since(start);
    EXPECT_EQ(timedOut, 1);
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LE(elapsed, 4.0);
  }
}

TEST_F(ChannelTest, ConnectsToAListeningPeerAndNamesIt) {
  Peer peer([](int fd) { stall(fd, 5000); });
  Client client(peer.port());
  ASSERT_EQ(client.connected, 0);
  HeapText address{qrx_sock_peer_addr(client.sock)};
  ASSERT_NE(address.text, nullptr);
  EXPECT_STREQ(address.text, "127.0.0.1");
}

TEST_F(ChannelTest, ConnectsToAnIpv6PeerAndNamesItInBrackets) {
  wire::Listener listener(4, wire::Listener::kIpv6);
  ASSERT_TRUE(listener.ok()) << std::strerror(listener.error());
  std::thread peer([&] {
    int fd = listener.accept(10000);
    if (fd >= 0) {
      stall(fd, 5000);
      close(fd);
    }
  });
  qrx_socket sock = qrx_sock_create();
  ASSERT_NE(sock, QRX_INVALID_SOCKET);
  EXPECT_EQ(qrx_sock_connect(sock, "[::1]", listener.port(), 5), 0);
  HeapText address{qrx_sock_peer_addr(sock)};
  ASSERT_NE(address.text, nullptr);
  EXPECT_STREQ(address.text, "[::1]");
  qrx_sock_close(sock);
  peer.join();

  // Nothing listens on 127.0.0.1 at that port, nor on [::1] once the listener is gone; an
  // address in brackets that is no IPv6 address does not resolve.
  sock = qrx_sock_create();
  EXPECT_EQ(qrx_sock_connect(sock, "127.0.0.1", listener.port(), 5), -1);
  EXPECT_EQ(qrx_sock_errno(), ECONNREFUSED);
  for (const char *host : {"[127.0.0.1]", "[::1", "[]", "[localhost]"})
    EXPECT_EQ(qrx_sock_connect(sock, host, listener.port(), 5), -1) << host;
  qrx_sock_close(sock);
}

TEST_F(ChannelTest, ConnectFailsWhenNothingListensOrTheNameIsUnknown) {
  // A port that was free a moment ago and has no listener.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), size), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size), 0);
  close(probe);

  qrx_socket sock = qrx_sock_create();
  ASSERT_NE(sock, QRX_INVALID_SOCKET);
  EXPECT_EQ(qrx_sock_connect(sock, "127.0.0.1", ntohs(address.sin_port), 5), -1);
  EXPECT_EQ(qrx_sock_errno(), ECONNREFUSED);
  qrx_sock_close(sock);

  sock = qrx_sock_create();
  EXPECT_EQ(qrx_sock_connect(sock, "no-such-host.invalid", 80, 5), -1);
  EXPECT_EQ(qrx_sock_connect(sock, nullptr, 80, 5), -1);
  qrx_sock_close(sock);
}

// A peer that accepts, answers and resets before the client has looked at its connect has been
// reached all the same: the connect succeeds and the answer is read.
TEST_F(ChannelTest, ConnectToAPeerThatAnsweredAndResetAlreadySucceeds) {
  const std::string answer = "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n";
  auto peer = std::make_unique<Peer>([&](int fd) {
    send_all(fd, answer, answer.size(), 0);
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  qrx_socket sock = qrx_sock_create();
  ASSERT_NE(sock, QRX_INVALID_SOCKET);
  QrxConnect *connect = qrx_connect_start(sock, "127.0.0.1", peer->port(), qrx_clock_ms() + 5000);
  ASSERT_NE(connect, nullptr);
  pollfd fds[QRX_CONNECT_MAX_FDS];
  int count = 0, timeout = -1;
  ASSERT_EQ(qrx_connect_wait_set(connect, fds, &count, &timeout), 0);
  peer.reset(); // its thread has answered and reset the connection
  ASSERT_GT(poll(fds, static_cast<nfds_t>(count), 5000), 0);
  EXPECT_EQ(qrx_connect_step(connect, fds, count), 1) << std::strerror(qrx_sock_errno());
  qrx_connect_free(connect);
  int timedOut = 1;
  HeapText got{qrx_sock_recv(sock, 5, &timedOut)};
  ASSERT_NE(got.text, nullptr);
  EXPECT_EQ(std::string(got.text), answer);
  EXPECT_EQ(timedOut, 0);
  qrx_sock_close(sock);
}

// The first bytes go out on each attempt right after its connect, asked for with its address as
// the Host header writes it; the bytes that go out show it connected. A listener on every address
// takes loopback addresses of every length of number.
TEST_F(ChannelTest, FirstBytesGoOutWithTheAttempt) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof any;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&any), size), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&any), &size), 0);
  // Runs a connect to its end, as the blocking call does.
  auto run = [](QrxConnect *connect) {
    pollfd fds[QRX_CONNECT_MAX_FDS];
    int count = 0, timeout = -1, rc = 0;
    while ((rc = qrx_connect_wait_set(connect, fds, &count, &timeout)) == 0) {
      poll(fds, static_cast<nfds_t>(count), timeout);
      rc = qrx_connect_step(connect, fds, count);
    }
    return rc;
  };
  std::vector<std::string> asked;
  QrxFirstBytes first;
  first.context = &asked;
  first.bytes = [](void *context, const char *address, size_t *length) -> const char * {
    static_cast<std::vector<std::string> *>(context)->push_back(address);
    *length = 7;
    return "request";
  };
  for (const char *host : {"127.0.0.1", "127.10.200.3", "127.255.99.100"}) {
    asked.clear();
    qrx_socket sock = qrx_sock_create();
    ASSERT_NE(sock, QRX_INVALID_SOCKET);
    QrxConnect *connect =
        qrx_connect_start(sock, host, ntohs(any.sin_port), qrx_clock_ms() + 5000, first);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(asked, std::vector<std::string>{host});
    EXPECT_EQ(run(connect), 1) << host;
    size_t sent = 99;
    EXPECT_TRUE(qrx_connect_first_sent(connect, &sent));
    // A socket that took nothing at once is written to as any connected one.
    if (sent == 0)
      sent = static_cast<size_t>(qrx_sock_send_now(sock, "request", 7));
    EXPECT_EQ(sent, 7u);
    qrx_connect_free(connect);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    char got[8] = {};
    EXPECT_EQ(recv(accepted, got, 7, MSG_WAITALL), 7);
    EXPECT_STREQ(got, "request");
    close(accepted);
    qrx_sock_close(sock);
  }
  close(listener);

  // Where nothing listens the refusal ends the connect, the first bytes sent nowhere.
  qrx_socket sock = qrx_sock_create();
  QrxConnect *refused =
      qrx_connect_start(sock, "127.0.0.1", ntohs(any.sin_port), qrx_clock_ms() + 5000, first);
  EXPECT_EQ(run(refused), -1);
  size_t sent = 1;
  EXPECT_FALSE(qrx_connect_first_sent(refused, &sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(qrx_connect_end(refused).error, ECONNREFUSED);
  qrx_connect_free(refused);
  qrx_sock_close(sock);
}

TEST_F(ChannelTest, ConnectKeepsItsLimit) {
  // A listener whose queue of unaccepted connections is full drops further attempts, like a host
  // that drops packets; without a limit of its own the connect would wait for minutes.
  wire::Listener listener(0);
  ASSERT_TRUE(listener.ok());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port());
  std::vector<int> fillers;
  bool full = false;
  while (!full && fillers.size() < 16) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers.push_back(filler);
    connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
    pollfd entry{filler, POLLOUT, 0};
    full = poll(&entry, 1, 300) == 0;
  }

  if (full) {
    qrx_socket sock = qrx_sock_create();
    ASSERT_NE(sock, QRX_INVALID_SOCKET);
    uint64_t start = qrx_clock_ms();
    EXPECT_EQ(qrx_sock_connect(sock, "127.0.0.1", ntohs(address.sin_port), 1), -1);
    double elapsed = seconds_since(start);
    EXPECT_EQ(qrx_sock_errno(), ETIMEDOUT);
    EXPECT_GE(elapsed, 0.5);
    EXPECT_LE(elapsed, 3.0);
    qrx_sock_close(sock);
  }
  for (int filler : fillers)
    close(filler);
  if (!full)
    GTEST_SKIP() << "the listen queue never filled up";
}

TEST_F(ChannelTest, SendsALargeTextToAReadingPeer) {
  const std::string data(8u << 20, 'x');
  size_t received = 0;
  {
    Peer peer([&](int fd) { received = drain(fd); });
    Client client(peer.port());
    ASSERT_EQ(client.connected, 0);
    EXPECT_EQ(qrx_sock_send(client.sock, data.c_str(), 10), static_cast<long>(data.size()));
    EXPECT_EQ(qrx_sock_shutdown_send(client.sock), 0);
  }
  EXPECT_EQ(received, data.size());
}

TEST_F(ChannelTest, SendToAPeerThatDoesNotReadStopsInTime) {
  // More than the socket buffers of both ends can hold.
  const std::string data(64u << 20, 'x');
  struct Case {
    int limit;
    double min_s, max_s;
  } cases[] = {{0, 0.0, 1.0}, {-5, 0.0, 1.0}, {1, 0.5, 3.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit);
    Peer peer([](int fd) { stall(fd, 8000); });
    Client client(peer.port());
    ASSERT_EQ(client.connected, 0);
    uint64_t start = qrx_clock_ms();
    long sent = qrx_sock_send(client.sock, data.c_str(), c.limit);
    double elapsed = seconds_since(start);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<long>(data.size()));
    EXPECT_GE(elapsed, c.min_s);
    EXPECT_LE(elapsed, c.max_s);
    // The close could not get past the unread text; a reset ends the peer's stall at once.
    linger abort{1, 0};
    setsockopt(client.sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
}

TEST_F(ChannelTest, SendWatchingForAnAnswerStopsWhenThePeerAnswersAndReadsNoMore) {
  const std::string data(64u << 20, 'x');
  const std::string answer = "an early answer";
  Peer peer([&](int fd) {
    send_all(fd, answer, answer.size(), 0);
    stall(fd, 8000);
  });
  Client client(peer.port());
  ASSERT_EQ(client.connected, 0);
  uint64_t start = qrx_clock_ms();
  bool answered = false;
  long sent = qrx_sock_send_until(client.sock, data.data(), data.size(),
                                  qrx_deadline(qrx_clock_ms(), 20), &answered);
  EXPECT_LE(seconds_since(start), 10.0);
  EXPECT_TRUE(answered);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<long>(data.size()));

  // What has come is taken without waiting, and the connection is still open.
  QrxInbox inbox;
  int timedOut = -1;
  EXPECT_EQ(qrx_sock_recv_into(client.sock, &inbox, 0, false, &timedOut), 0);
  EXPECT_EQ(timedOut, 0);
  ASSERT_EQ(inbox.held(), answer.size());
  EXPECT_EQ(std::string(inbox.text()), answer);
  EXPECT_FALSE(inbox.closed);
  EXPECT_EQ(qrx_sock_abort(client.sock), 0);
  client.sock = QRX_INVALID_SOCKET;
}

TEST_F(ChannelTest, ReceivingGoesOnFromWhatCameBefore) {
  Peer peer([](int fd) {
    send_all(fd, "early", 5, 0);
    drain(fd);
    send_all(fd, " and late", 9, 0);
  });
  Client client(peer.port());
  ASSERT_EQ(client.connected, 0);
  bool answered = true;
  EXPECT_EQ(
      qrx_sock_send_until(client.sock, "request", 7, qrx_deadline(qrx_clock_ms(), 10), &answered),
      7);
  EXPECT_FALSE(answered);
  // Whatever has come of the answer by now stays its start.
  QrxInbox inbox;
  EXPECT_EQ(qrx_sock_recv_into(client.sock, &inbox, 0, false, nullptr), 0);
  EXPECT_EQ(qrx_sock_shutdown_send(client.sock), 0);
  int timedOut = -1;
  EXPECT_EQ(
      qrx_sock_recv_into(client.sock, &inbox, qrx_deadline(qrx_clock_ms(), 10), true, &timedOut),
      1);
  EXPECT_EQ(timedOut, 0);
  EXPECT_TRUE(inbox.closed);
  ASSERT_EQ(inbox.held(), 14u);
  EXPECT_STREQ(inbox.text(), "early and late");
}

// An answer whose length its first bytes tell is received into one block of that size, which
// never moves; one whose length they do not tell leaps to a block as large as any answer may be.
TEST_F(ChannelTest, AnswerOfKnownLengthIsReceivedIntoABlockOfItsSize) {
  const std::string answer = "LEN 300000\n" + std::string(300000 - 11, 'a');
  for (const bool told : {true, false}) {
    Peer peer([&](int fd) {
      drain(fd);
      send_all(fd, answer.data(), answer.size(), 0);
    });
    Client client(peer.port());
    ASSERT_EQ(client.connected, 0);
    ASSERT_EQ(qrx_sock_shutdown_send(client.sock), 0);
    QrxInbox inbox;
    size_t asked = 0;
    inbox.sizer = [](const char *bytes, size_t length, void *context) -> size_t {
      ++*static_cast<size_t *>(context);
      return length >= 11 && std::strncmp(bytes, "LEN ", 4) == 0
                 ? std::strtoul(bytes + 4, nullptr, 10)
                 : 0;
    };
    inbox.sizerContext = &asked;
    if (!told)
      inbox.sizer = [](const char *, size_t, void *) -> size_t { return 0; };
    ASSERT_EQ(
        qrx_sock_recv_into(client.sock, &inbox, qrx_deadline(qrx_clock_ms(), 10), true, nullptr),
        1);
    ASSERT_EQ(inbox.held(), answer.size());
    EXPECT_EQ(std::string(inbox.text()), answer);
    if (told) {
      EXPECT_EQ(asked, 1u); // once, when the first block is full
      EXPECT_LT(qrx_buf_capacity(&inbox.bytes), answer.size() + 8192);
    } else {
      EXPECT_GE(qrx_buf_capacity(&inbox.bytes), QRX_MAX_ANSWER);
    }
  }
}

// Signals that interrupt the waits again and again never hold a call past its deadline.
TEST_F(ChannelTest, WaitsKeepTheirDeadlineUnderSignals) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no restart: every wait that a signal meets is interrupted
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  Peer peer([](int fd) { stall(fd, 8000); });
  Client client(peer.port());
  ASSERT_EQ(client.connected, 0);
  std::atomic<bool> done{false};
  const pthread_t target = pthread_self();
  std::thread storm([&] {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string data(64u << 20, 'x');
  uint64_t start = qrx_clock_ms();
  long sent = qrx_sock_send(client.sock, data.c_str(), 1);
  double sendSeconds = seconds_since(start);
  start = qrx_clock_ms();
  int timedOut = 0;
  HeapText answer{qrx_sock_recv(client.sock, 1, &timedOut)};
  double recvSeconds = seconds_since(start);
  done = true;
  storm.join();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_LT(sent, static_cast<long>(data.size()));
  EXPECT_LE(sendSeconds, 3.0);
  EXPECT_EQ(answer.text, nullptr);
  EXPECT_EQ(timedOut, 1);
  EXPECT_LE(recvSeconds, 3.0);
  linger abort{1, 0};
  setsockopt(client.sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

TEST_F(ChannelTest, SendToAClosedPeerReturnsWithoutSignal) {
  Peer peer([](int) {});
  Client client(peer.port());
  ASSERT_EQ(client.connected, 0);
  ASSERT_EQ(qrx_sock_recv(client.sock, 5, nullptr), nullptr);
  // The first byte may still go out and draw a reset; a later send then meets the broken
  // connection, which must come back as a result, not as a signal that ends the process.
  long sent = 1;
  for (int i = 0; i < 20 && sent != 0; ++i) {
    sent = qrx_sock_send(client.sock, "x", 1);
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(qrx_sock_errno() == EPIPE || qrx_sock_errno() == ECONNRESET) << qrx_sock_errno();
}

TEST_F(ChannelTest, InvalidSocketAndNullText) {
  EXPECT_EQ(qrx_sock_shutdown_recv(QRX_INVALID_SOCKET), 9);
  EXPECT_EQ(qrx_sock_shutdown_send(QRX_INVALID_SOCKET), 9);
  EXPECT_EQ(qrx_sock_close(QRX_INVALID_SOCKET), 9);
  EXPECT_EQ(qrx_sock_abort(QRX_INVALID_SOCKET), 9);
  EXPECT_EQ(qrx_sock_send(QRX_INVALID_SOCKET, "text", 1), -1);
  EXPECT_EQ(qrx_sock_connect(QRX_INVALID_SOCKET, "127.0.0.1", 80, 1), -1);
  EXPECT_EQ(qrx_sock_peer_addr(QRX_INVALID_SOCKET), nullptr);
  int timedOut = 1;
  EXPECT_EQ(qrx_sock_recv(QRX_INVALID_SOCKET, 1, &timedOut), nullptr);
  EXPECT_EQ(timedOut, 0);

  qrx_socket sock = qrx_sock_create();
  ASSERT_NE(sock, QRX_INVALID_SOCKET);
  EXPECT_EQ(qrx_sock_send(sock, nullptr, 1), -1);
  qrx_sock_close(sock);
}

// Runs with nothing started: every other test balances its start-ups.
TEST(ChannelStartup, CountsStartupsAndKeepsErrors) {
  EXPECT_EQ(qrx_sock_cleanup(), 0);
  EXPECT_EQ(qrx_sock_create(), QRX_INVALID_SOCKET);

  qrx_test_fail_socket_startup(ENETDOWN);
  EXPECT_EQ(qrx_sock_startup(), -1);
  qrx_test_fail_socket_startup(0);
  EXPECT_EQ(qrx_sock_errno(), ENETDOWN);
  EXPECT_EQ(qrx_sock_create(), QRX_INVALID_SOCKET);
  EXPECT_EQ(qrx_sock_errno(), ENETDOWN);

  ASSERT_EQ(qrx_sock_startup(), 0);
  ASSERT_EQ(qrx_sock_startup(), 0);
  // The error of a failed call survives later changes of errno.
  EXPECT_EQ(qrx_sock_close(-2), -1);
  errno = 0;
  EXPECT_EQ(qrx_sock_errno(), EBADF);

  EXPECT_EQ(qrx_sock_cleanup(), 0);
  qrx_socket sock = qrx_sock_create();
  EXPECT_NE(sock, QRX_INVALID_SOCKET) << "one start-up is still open";
  qrx_sock_close(sock);
  EXPECT_EQ(qrx_sock_cleanup(), 0);
  EXPECT_EQ(qrx_sock_create(), QRX_INVALID_SOCKET);
  EXPECT_EQ(qrx_sock_errno(), 0) << "the last start-up succeeded";
  EXPECT_EQ(qrx_sock_cleanup(), 0);
}

TEST(ChannelNames, ResolvesIPv4Names) {
  HeapText numeric{qrx_sock_canonical_name("127.0.0.1")};
  ASSERT_NE(numeric.text, nullptr);
  EXPECT_STREQ(numeric.text, "127.0.0.1");
  // An IPv6 address is named as it is written.
  HeapText six{qrx_sock_canonical_name("[::1]")};
  ASSERT_NE(six.text, nullptr);
  EXPECT_STREQ(six.text, "[::1]");
  EXPECT_EQ(qrx_sock_canonical_name("[no-address]"), nullptr);
  EXPECT_EQ(qrx_sock_canonical_name("[::1"), nullptr);
  HeapText local{qrx_sock_canonical_name("localhost")};
  ASSERT_NE(local.text, nullptr);
  EXPECT_NE(local.text[0], '\0');
  EXPECT_EQ(qrx_sock_canonical_name("no-such-host.invalid"), nullptr);
  EXPECT_EQ(qrx_sock_canonical_name(nullptr), nullptr);

  char name[128] = "";
  gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0)
    GTEST_SKIP() << "this machine cannot resolve its own name " << name;
  freeaddrinfo(found);
  HeapText host{qrx_sock_local_host(qrx_deadline(qrx_clock_ms(), 5))};
  ASSERT_NE(host.text, nullptr);
  EXPECT_NE(host.text[0], '\0');
}

TEST(ChannelErrors, GivesTheSystemText) {
  for (int error : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH}) {
    SCOPED_TRACE(error);
    HeapText text{qrx_sock_strerror(error)};
    ASSERT_NE(text.text, nullptr);
    EXPECT_STREQ(text.text, std::strerror(error));
    EXPECT_EQ(std::strpbrk(text.text, "\r\n"), nullptr);
  }
  // A number the system does not know must not crash; whether it gets a text is the system's.
  static_cast<void>(qrx_sock_strerror(123456));
}

} // namespace
