// SPDX-License-Identifier: MIT
// What a user would write instead of the library, for the benchmark to run beside it: libcurl
// with a reused handle and a fresh connection per call, posting the same envelope, then a DOM
// parser to unwrap the SOAP body's text and to look for a quorixfault element in it. Each peer is
// built only when its libraries were found.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Peer {
public:
  virtual ~Peer() = default;
  virtual const char *name() const = 0;
  // Posts document in the envelope and unwraps the answer into *reply; false when the exchange
  // failed, the answer could not be read or it is a fault.
  virtual bool call(const std::string &document, std::string *reply) = 0;
};

// The peers this benchmark was built with, against the Manager on 127.0.0.1:port; none without
// libcurl. Call after the XML runtimes have started.
std::vector<std::unique_ptr<Peer>> make_peers(uint16_t port);
// A peer of its own for one calling thread, the first kind that make_peers builds (libcurl with
// the libxml2 DOM where built); null without libcurl. Call after make_peers, which starts the
// libraries' shared state.
std::unique_ptr<Peer> make_thread_peer(uint16_t port);
// Why a peer is missing, for the report ("" when every peer is there).
const char *peers_missing();
