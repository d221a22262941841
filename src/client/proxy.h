// SPDX-License-Identifier: MIT
// The forward proxies a caller's requests go through: read from a URL or from the environment's
// http_proxy, https_proxy and no_proxy, and chosen for each Manager.
#pragma once
#include <cstdint>

#include "util/memory.h"

// One proxy: its host (an IPv6 address keeps its brackets) and port; no host: none.
struct QrxProxy {
  QrxText host;
  uint16_t port = 0;
};

// What a caller's requests go through.
struct QrxProxySettings {
  QrxProxy plain;      // for a Manager spoken to in plain HTTP
  QrxProxy tls;        // for a Manager spoken to over TLS (through a tunnel always)
  QrxText noProxy;     // the hosts reached without a proxy: a list of names, "*" for every host
  bool tunnel = false; // plain requests, too, go through a CONNECT tunnel
};

// Reads "http://host[:port][/]" or "host[:port]" (port 80 without one) into *proxy; null or "":
// no proxy. -1, with *proxy as it was, for another scheme, user information, a path or a bad
// port; -2 when memory runs out.
int qrx_client_proxy_parse(const char *url, QrxProxy *proxy);

// Sets both proxies to url (as qrx_client_proxy_parse reads it) and forgets any no_proxy list;
// -1 or -2 as qrx_client_proxy_parse answers, with the settings as they were.
int qrx_client_proxy_set(QrxProxySettings *settings, const char *url);

// Takes the proxies from the environment: http_proxy (else HTTP_PROXY) for plain Managers,
// https_proxy (else HTTPS_PROXY) for TLS, and no_proxy (else NO_PROXY). -1, with the settings as
// they were, when a proxy named there cannot be read; -2 when memory runs out.
int qrx_client_proxy_from_environment(QrxProxySettings *settings);

// The proxy for a Manager on host (over TLS or not), or null for none: a host that the no_proxy
// list names (itself, or a domain it lies in, case-blind; a port in the list is ignored) is
// reached directly.
const QrxProxy *qrx_client_proxy_for(const QrxProxySettings &settings, const char *host, bool tls);
