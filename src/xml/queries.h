// SPDX-License-Identifier: MIT
// Queries on a whole document held in memory. Each call parses afresh, keeps nothing, never
// throws, and hands back heap strings (or heap arrays of them) that the caller releases. Every
// query is a use of one engine, the combined scan of qrx_xml_query_all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/memory.h"
#include "xml/parse_end.h"

// Releases every string of a list and the list; null is ignored.
void qrx_xml_free_list(char **list);
// Whether an element occurs, and how the reading that looked for it ended.
struct QrxPresence {
  bool found;
  QrxParseEnd end;
};
// Whether a quorixfault start tag occurs before any fatal error (found), read by deadline (0:
// none). A document that ends otherwise than kDone may hold one where its reading stopped; a null
// document is kMalformed.
QrxPresence qrx_xml_is_fault(const char *document, uint64_t deadline = 0);

// The deleter that releases a list with qrx_xml_free_list.
struct QrxFreeList {
  void operator()(char **list) const { qrx_xml_free_list(list); }
};
// An owned list of heap strings.
using QrxList = std::unique_ptr<char *, QrxFreeList>;

// One query of a combined scan, and its answer once the scan has given it.
struct QrxScanQuery {
  enum Kind { kText, kAttribute, kPresence, kCollect };
  Kind kind;
  const char *name;
  const char *attributeName = nullptr; // kAttribute only
  // Set when the answer below is final; it is then exactly what a scan of this query alone gives
  // for the same document.
  bool answered = false;
  // Set by the caller (from onAnswered) when the answer is no longer wanted: the query is no
  // longer fed and holds back no early stop. A query answered before it was dropped keeps its
  // answer.
  bool dropped = false;
  bool found = false; // kPresence
  // How the query's part of the scan ended: kDone with its answer, or how it ended without one.
  QrxParseEnd end = QrxParseEnd::kDone;
  QrxText text = nullptr; // kText, kAttribute: the text, or null
  QrxList list = nullptr; // kCollect: the list, or null
};

// The queries answered together in one scan of document, each as a scan of it alone would
// answer it (a presence query as qrx_xml_is_fault answers for its element). onAnswered (may be
// empty) is called with a query's index as soon as it is answered, and may drop queries: a
// dropped query is no longer fed and holds back no early stop. A document nested deeper than
// kQrxMaxDepth (xml/parser.h), or one whose parse runs past deadline (0: none), ends the parse at
// that point, and every query still running ends with it. How the parse ended (kLate also when
// the deadline passed as it finished; a null document is kMalformed). Never throws.
QrxParseEnd qrx_xml_query_all(const char *document, QrxScanQuery *queries, size_t count,
                              const std::function<void(size_t)> &onAnswered = {},
                              uint64_t deadline = 0);
