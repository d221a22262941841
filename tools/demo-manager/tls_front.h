// SPDX-License-Identifier: MIT
// TLS in front of the demo Manager's plain serving, as a TLS-terminating proxy stands in front of
// a Manager: the handshake on the accepted connection, then its bytes relayed both ways to the
// plain side over a socket pair. The end of the client's stream (its close_notify or its
// half-close) reaches the plain side as a half-close, so a request is read to its end as before.
#pragma once
#include <functional>
#include <string>

namespace demo {

class TlsFront {
public:
  // Loads the certificate chain and its key (PEM files); ok() tells whether they could be, and
  // error() why not.
  TlsFront(const std::string &cert_file, const std::string &key_file);
  ~TlsFront();
  TlsFront(const TlsFront &) = delete;
  TlsFront &operator=(const TlsFront &) = delete;
  bool ok() const { return ctx_ != nullptr; }
  const std::string &error() const { return error_; }

  // Takes the TLS connection on fd, with timeout_ms for the handshake and for every later wait,
  // and runs serve_plain on the plain end of the relay until it returns and the relay is done.
  // False, with the reason in *why, when the handshake fails; fd stays open either way.
  bool serve(int fd, int timeout_ms, const std::function<void(int)> &serve_plain,
             std::string *why) const;

private:
  void *ctx_ = nullptr; // the SSL_CTX
  std::string error_;
};

} // namespace demo
