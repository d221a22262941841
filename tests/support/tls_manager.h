// SPDX-License-Identifier: MIT
// The demo Manager serving TLS on a free port of 127.0.0.1, with a certificate for a name (by
// default localhost) that an authority of the test's own signs; both are made with openssl in a
// folder of the test's.
#pragma once
#include <sys/types.h>

#include <string>

class TlsManager {
public:
  // Starts program (the demo Manager) with the certificate made in folder for names, as the
  // certificate's subjectAltName writes them.
  TlsManager(const char *program, const std::string &folder,
             const std::string &names = "DNS:localhost");
  // Stops the Manager.
  ~TlsManager();
  TlsManager(const TlsManager &) = delete;
  TlsManager &operator=(const TlsManager &) = delete;
  bool ok() const { return ok_ && port > 0; }
  std::string caFile; // the authority's certificate (PEM)
  int port = 0;

private:
  bool ok_ = false;
  pid_t pid_ = -1;
};
