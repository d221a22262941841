// SPDX-License-Identifier: MIT
// The proxies of a caller: read from a URL or the environment, and chosen for each Manager.
#include "client/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Proxy, ReadFromUrl) {
  const struct {
    const char *url;
    int rc;
    const char *host; // null: no proxy
    uint16_t port;
  } cases[] = {
      {"http://proxy.example:8080", 0, "proxy.example", 8080},
      {"HTTP://proxy.example:8080/", 0, "proxy.example", 8080},
      {"proxy.example:3128", 0, "proxy.example", 3128},
      {"http://proxy.example", 0, "proxy.example", 80},
      {"http://[::1]:8888", 0, "[::1]", 8888},
      {"http://[::1]", 0, "[::1]", 80},
      {"", 0, nullptr, 0},
      {"https://proxy.example:8080", -1, "old", 1},
      {"socks5://proxy.example:1080", -1, "old", 1},
      {"http://user:secret@proxy.example:8080", -1, "old", 1},
      {"http://proxy.example:", -1, "old", 1},
      {"http://proxy.example:8080/path", -1, "old", 1},
      {"http://", -1, "old", 1},
      {"http://:8080", -1, "old", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    QrxProxy proxy{qrx_str_dup("old"), 1};
    EXPECT_EQ(qrx_client_proxy_parse(c.url, &proxy), c.rc);
    EXPECT_EQ(proxy.host ? std::string(proxy.host.get()) : "<none>", c.host ? c.host : "<none>");
    EXPECT_EQ(proxy.port, c.port);
  }
  QrxProxy none{qrx_str_dup("old"), 1};
  EXPECT_EQ(qrx_client_proxy_parse(nullptr, &none), 0);
  EXPECT_FALSE(none.host);
}

// The environment's names, lower case first; no_proxy keeps hosts and their domains direct.
TEST(Proxy, FromTheEnvironmentAndNoProxy) {
  const char *names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
  for (const char *name : names)
    unsetenv(name);
  QrxProxySettings settings;
  ASSERT_EQ(qrx_client_proxy_set(&settings, "http://given:1"), 0);
  setenv("HTTP_PROXY", "http://upper:3128", 1);
  setenv("http_proxy", "http://lower:3128", 1);
  setenv("HTTPS_PROXY", "tls.example:443", 1);
  setenv("NO_PROXY", "localhost, .internal.example,10.0.0.1:80", 1);
  ASSERT_EQ(qrx_client_proxy_from_environment(&settings), 0);
  EXPECT_STREQ(settings.plain.host.get(), "lower");
  EXPECT_STREQ(settings.tls.host.get(), "tls.example");
  const struct {
    const char *host;
    bool tls;
    const char *proxy; // null: direct
  } cases[] = {
      {"manager.example", false, "lower"},  {"manager.example", true, "tls.example"},
      {"LOCALHOST", false, nullptr},        {"a.internal.example", false, nullptr},
      {"internal.example", false, nullptr}, {"xinternal.example", false, "lower"},
      {"10.0.0.1", false, nullptr},         {"10.0.0.10", false, "lower"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    const QrxProxy *proxy = qrx_client_proxy_for(settings, c.host, c.tls);
    EXPECT_STREQ(proxy ? proxy->host.get() : nullptr, c.proxy);
  }
  setenv("no_proxy", "*", 1);
  ASSERT_EQ(qrx_client_proxy_from_environment(&settings), 0);
  EXPECT_EQ(qrx_client_proxy_for(settings, "manager.example", false), nullptr);

  // A proxy there that cannot be read leaves the settings as they were.
  setenv("http_proxy", "ftp://nowhere", 1);
  EXPECT_EQ(qrx_client_proxy_from_environment(&settings), -1);
  EXPECT_STREQ(settings.plain.host.get(), "lower");
  // A proxy set by its URL forgets the environment's list of hosts reached directly.
  ASSERT_EQ(qrx_client_proxy_set(&settings, "http://given:1"), 0);
  EXPECT_NE(qrx_client_proxy_for(settings, "localhost", false), nullptr);
  ASSERT_EQ(qrx_client_proxy_set(&settings, nullptr), 0);
  EXPECT_EQ(qrx_client_proxy_for(settings, "manager.example", true), nullptr);
  for (const char *name : names)
    unsetenv(name);
}

} // namespace
