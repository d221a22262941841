// SPDX-License-Identifier: MIT
#include "client/proxy.h"

#include <cstdlib>
#include <cstring>

#include "client/transfer.h"
#include "util/cursor.h"

namespace {

const uint16_t kHttpPort = 80;

const char *environment(const char *lower, const char *upper) {
  const char *value = std::getenv(lower);
  if (!value || !*value)
    value = std::getenv(upper);
  return value && *value ? value : nullptr;
}

// Whether host is name, or lies in the domain name (a leading dot in name is optional).
bool names_host(const char *name, size_t length, const char *host) {
  while (length > 0 && *name == '.') {
    ++name;
    --length;
  }
  // A port written after the name does not change which host it names.
  const char *colon = static_cast<const char *>(std::memchr(name, ':', length));
  if (colon && name[0] != '[')
    length = static_cast<size_t>(colon - name);
  if (length == 0)
    return false;
  const size_t hostLength = std::strlen(host);
  if (hostLength < length)
    return false;
  const char *tail = host + hostLength - length;
  for (size_t i = 0; i < length; ++i)
    if (qrx_char_lower(tail[i]) != qrx_char_lower(name[i]))
      return false;
  return hostLength == length || tail[-1] == '.';
}

} // namespace

int qrx_client_proxy_parse(const char *url, QrxProxy *proxy) {
  if (!url || !*url) {
    *proxy = QrxProxy();
    return 0;
  }
  const char *rest = url;
  if (const char *scheme = std::strstr(url, "://")) {
    if (!qrx_same_word(url, static_cast<size_t>(scheme - url), "http"))
      return -1;
    rest = scheme + 3;
  }
  size_t length = std::strcspn(rest, "/");
  // Anything after the authority but a slash is not a proxy's address.
  if (rest[length] != '\0' && std::strcmp(rest + length, "/") != 0)
    return -1;
  if (length == 0 || std::memchr(rest, '@', length))
    return -1;
  QrxText host = qrx_str_dup(rest);
  if (!host)
    return -2;
  host.get()[length] = '\0';
  const bool hasPort = rest[0] == '[' ? std::strstr(host.get(), "]:") != nullptr
                                      : std::strchr(host.get(), ':') != nullptr;
  const uint16_t port = qrx_client_manager_port(host.get());
  if (port == 0 || host.get()[0] == '\0')
    return -1;
  proxy->host = std::move(host);
  proxy->port = hasPort ? port : kHttpPort;
  return 0;
}

int qrx_client_proxy_set(QrxProxySettings *settings, const char *url) {
  QrxProxy plain, tls;
  if (int rc = qrx_client_proxy_parse(url, &plain))
    return rc;
  if (int rc = qrx_client_proxy_parse(url, &tls))
    return rc;
  settings->plain = std::move(plain);
  settings->tls = std::move(tls);
  settings->noProxy.reset();
  return 0;
}

int qrx_client_proxy_from_environment(QrxProxySettings *settings) {
  QrxProxy plain, tls;
  if (int rc = qrx_client_proxy_parse(environment("http_proxy", "HTTP_PROXY"), &plain))
    return rc;
  if (int rc = qrx_client_proxy_parse(environment("https_proxy", "HTTPS_PROXY"), &tls))
    return rc;
  const char *list = environment("no_proxy", "NO_PROXY");
  QrxText noProxy = list ? qrx_str_dup(list) : QrxText();
  if (list && !noProxy)
    return -2;
  settings->plain = std::move(plain);
  settings->tls = std::move(tls);
  settings->noProxy = std::move(noProxy);
  return 0;
}

const QrxProxy *qrx_client_proxy_for(const QrxProxySettings &settings, const char *host, bool tls) {
  const QrxProxy &proxy = tls ? settings.tls : settings.plain;
  if (!proxy.host || !host)
    return nullptr;
  for (const char *entry = settings.noProxy.get(); entry && *entry;) {
    entry += std::strspn(entry, ", \t");
    const size_t length = std::strcspn(entry, ", \t");
    if (length == 1 && entry[0] == '*')
      return nullptr;
    if (length > 0 && names_host(entry, length, host))
      return nullptr;
    entry += length;
  }
  return &proxy;
}
