// SPDX-License-Identifier: MIT
// What every fuzz target shares: the XML runtime and the socket layer started once per process,
// the input as a NUL-terminated text, and a check that stops the run on a broken promise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "socket/channel.h"
#include "xml/queries.h"
#include "xml/runtime.h"

// Starts the layers the readers need; a process that cannot start them cannot fuzz.
inline void fuzz_start() {
  if (qrx_xml_init() != 0 || qrx_sock_startup() != 0) {
    std::fprintf(stderr, "fuzz: the XML runtime or the socket layer did not start\n");
    std::abort();
  }
}

// The input as the readers take text: the bytes up to the first NUL.
inline std::string fuzz_text(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  return text.substr(0, text.find('\0'));
}

// A promise of a header that the input broke: reported like a crash, so the input is kept.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "fuzz: check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition);   \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// The progressive presence scan alone: 1 found, 0 not, -1 out of memory.
inline int presence(const char *doc, const char *name) {
  QrxScanQuery query = {QrxScanQuery::kPresence, name};
  qrx_xml_query_all(doc, &query, 1);
  FUZZ_CHECK(query.answered && !query.text && !query.list);
  return query.found ? 1 : query.end == QrxParseEnd::kOutOfMemory ? -1 : 0;
}
