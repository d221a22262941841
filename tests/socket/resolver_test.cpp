// SPDX-License-Identifier: MIT
// Look-ups within a deadline: addresses and hosts-file names without a wait, a silent DNS server
// never waited for past the deadline, and the same look-up driven from a caller's own poll.
#include "socket/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "private_files.h"
#include "tempdir.h"
#include "util/clock.h"

namespace {

struct LookupFree {
  void operator()(QrxLookup *lookup) const { qrx_lookup_free(lookup); }
};
using Lookup = std::unique_ptr<QrxLookup, LookupFree>;

// The addresses found, as text.
std::vector<std::string> addresses(const QrxLookup *lookup) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < qrx_lookup_count(lookup); ++i) {
    socklen_t length = 0;
    const sockaddr *address = qrx_lookup_address(lookup, i, &length);
    char text[INET6_ADDRSTRLEN] = "";
    const void *raw =
        address->sa_family == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr)
            : static_cast<const void *>(
                  &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    inet_ntop(address->sa_family, raw, text, sizeof text);
    texts.push_back(text);
  }
  return texts;
}

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

struct AtOnceCase {
  const char *host;
  int family;
  unsigned flags;
  QrxLookupEnd end;
  const char *first;     // the first address found
  const char *canonical; // when asked for
};

// Each is answered before qrx_lookup_start returns: there is nothing to wait for.
TEST(Resolver, AddressesAndLocalNamesAreAnsweredAtOnce) {
  const AtOnceCase cases[] = {
      {"127.0.0.1", AF_INET, QRX_LOOKUP_CANONICAL, QrxLookupEnd::kFound, "127.0.0.1", "127.0.0.1"},
      // The short forms the system reads.
      {"127.1", AF_INET, 0, QrxLookupEnd::kFound, "127.0.0.1", nullptr},
      {"::1", AF_INET6, QRX_LOOKUP_CANONICAL | QRX_LOOKUP_NUMERIC, QrxLookupEnd::kFound, "::1",
       "::1"},
      {"localhost", AF_INET, QRX_LOOKUP_CANONICAL, QrxLookupEnd::kFound, "127.0.0.1", "localhost"},
      // An address of the other family is no name to ask a server about.
      {"::1", AF_INET, 0, QrxLookupEnd::kNoName, nullptr, nullptr},
      {"127.0.0.1", AF_INET6, 0, QrxLookupEnd::kNoName, nullptr, nullptr},
      {"localhost", AF_INET6, QRX_LOOKUP_NUMERIC, QrxLookupEnd::kNoName, nullptr, nullptr},
      {"", AF_INET, 0, QrxLookupEnd::kNoName, nullptr, nullptr},
      {nullptr, AF_INET, 0, QrxLookupEnd::kNoName, nullptr, nullptr},
  };
  for (const AtOnceCase &tc : cases) {
    SCOPED_TRACE(std::string(tc.host ? tc.host : "(null)") + (tc.family == AF_INET ? " 4" : " 6"));
    Lookup lookup(qrx_lookup_start(tc.host, tc.family, tc.flags));
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(qrx_lookup_end(lookup.get()), tc.end);
    pollfd fds[4];
    int timeout = 0;
    EXPECT_EQ(qrx_lookup_wait_set(lookup.get(), fds, 4, &timeout), 0);
    // A deadline that has passed changes nothing for an answer that is there.
    EXPECT_EQ(qrx_lookup_run(lookup.get(), 1), tc.end);
    const std::vector<std::string> found = addresses(lookup.get());
    if (tc.first) {
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found[0], tc.first);
    } else {
      EXPECT_TRUE(found.empty());
    }
    if (tc.canonical) {
      EXPECT_STREQ(qrx_lookup_canonical(lookup.get()), tc.canonical);
    } else {
      EXPECT_EQ(qrx_lookup_canonical(lookup.get()), nullptr);
    }
  }
}

// In a child with a hosts file and a resolver configuration of its own: names of the hosts file
// come in its order with their official name, and a name asked of a silent server is given up at
// the deadline, whether the library waits or the caller's own loop does.
TEST(Resolver, HostsFileAtOnceAndSilentServerUntilTheDeadline) {
  SilentDnsServer dns;
  if (!dns.ok())
    GTEST_SKIP() << "no DNS port of its own on loopback (needs root)";
  TempDir dir;
  const std::string hosts = "127.0.0.1 localhost\n"
                            "192.0.2.7 quorix-official quorix-alias\n"
                            "127.0.0.5 quorix-many\n127.0.0.3 quorix-many\n10.9.8.7 quorix-many\n";
  const int status = in_child_with_files(
      {{"/etc/hosts", hosts}, {"/etc/resolv.conf", dns.resolv_conf()}}, dir, [] {
        Lookup many(qrx_lookup_start("quorix-many", AF_INET, 0));
        EXPECT_EQ(qrx_lookup_end(many.get()), QrxLookupEnd::kFound);
        EXPECT_EQ(addresses(many.get()),
                  (std::vector<std::string>{"127.0.0.5", "127.0.0.3", "10.9.8.7"}));
        Lookup alias(qrx_lookup_start("quorix-alias", AF_INET, QRX_LOOKUP_CANONICAL));
        EXPECT_EQ(qrx_lookup_end(alias.get()), QrxLookupEnd::kFound);
        EXPECT_STREQ(qrx_lookup_canonical(alias.get()), "quorix-official");
        // localhost without an IPv6 line is still the loopback address, named as asked (and the
        // look-up loses nothing: the sanitizer build's leak check holds that).
        Lookup loopback(qrx_lookup_start("localhost", AF_INET6, QRX_LOOKUP_CANONICAL));
        EXPECT_EQ(qrx_lookup_end(loopback.get()), QrxLookupEnd::kFound);
        EXPECT_EQ(addresses(loopback.get()), (std::vector<std::string>{"::1"}));
        EXPECT_STREQ(qrx_lookup_canonical(loopback.get()), "localhost");

        // The library's own wait, to the deadline and no longer; a deadline that has passed gets
        // one look.
        for (int limit : {300, -1}) {
          SCOPED_TRACE(limit);
          Lookup silent(qrx_lookup_start("quorix-silent.example", AF_INET, 0));
          EXPECT_EQ(qrx_lookup_end(silent.get()), QrxLookupEnd::kPending);
          auto start = std::chrono::steady_clock::now();
          const uint64_t deadline = limit > 0 ? qrx_clock_ms() + static_cast<uint64_t>(limit) : 1;
          EXPECT_EQ(qrx_lookup_run(silent.get(), deadline), QrxLookupEnd::kLate);
          const long took = ms_since(start);
          EXPECT_GE(took, limit > 0 ? limit - 10 : 0);
          EXPECT_LT(took, (limit > 0 ? limit : 0) + 300);
        }

        // A caller's loop: the look-up's sockets to poll and a time to come back, then a step.
        Lookup driven(qrx_lookup_start("quorix-silent.example", AF_INET, 0));
        pollfd fds[8];
        int timeout = -1;
        const int count = qrx_lookup_wait_set(driven.get(), fds, 8, &timeout);
        ASSERT_GE(count, 1);
        EXPECT_TRUE(fds[0].events & POLLIN);
        EXPECT_GT(timeout, 0);
        EXPECT_EQ(poll(fds, static_cast<nfds_t>(count), 100), 0);
        qrx_lookup_step(driven.get(), fds, 0);
        EXPECT_EQ(qrx_lookup_end(driven.get()), QrxLookupEnd::kPending);
        qrx_lookup_give_up(driven.get());
        EXPECT_EQ(qrx_lookup_end(driven.get()), QrxLookupEnd::kLate);
        EXPECT_EQ(qrx_lookup_wait_set(driven.get(), fds, 8, &timeout), 0);
      });
  if (status < 0)
    GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

} // namespace
