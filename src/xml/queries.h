// Queries on a whole document held in memory. Each call parses afresh, keeps nothing, never
// throws, and hands back heap strings (or heap arrays of them) that the caller releases.
#pragma once
#include <cstddef>
#include <functional>

// The first element's text (attributeName null) or its attribute's value; null when absent.
char *qrx_xml_find(const char *document, const char *elementName, const char *attributeName);
char *qrx_xml_element_text(const char *document, const char *elementName);
char *qrx_xml_attribute(const char *document, const char *elementName, const char *attributeName);
// The texts of the consecutive elements of the name; null-terminated heap array or null.
char **qrx_xml_all_texts(const char *document, const char *elementName);
// Releases every string of a list and the list; null is ignored.
void qrx_xml_free_list(char **list);
// 1 when a quorixfault start tag occurs before any fatal error, 0 when none does, -1 when memory
// ran out before that could be told.
int qrx_xml_is_fault(const char *document);
// Whether the last query of the calling thread ran out of memory: its null then says nothing
// about the document.
bool qrx_xml_query_ran_out();

// One query of a combined scan, and its answer once the scan has given it.
struct QrxScanQuery {
  enum Kind { kText, kAttribute, kPresence, kCollect };
  Kind kind;
  const char *name;
  const char *attributeName = nullptr; // kAttribute only
  // Set when the answer below is final; it is then exactly what the query's own scan
  // (qrx_xml_scan_first, qrx_xml_collect) gives for the same document.
  bool answered = false;
  // Set by the caller (from onAnswered) when the answer is no longer wanted: the query is no
  // longer fed and holds back no early stop. Text and list are released by the caller all the
  // same (a query answered before it was dropped keeps its answer).
  bool dropped = false;
  bool found = false;     // kPresence
  bool ranOut = false;    // memory ran out before the answer could be had
  char *text = nullptr;   // kText, kAttribute: heap string or null; the caller releases it
  char **list = nullptr;  // kCollect: heap list or null; the caller releases it
};

// The queries answered together in one scan of document, each exactly as its own query function
// above would answer it (a presence query as qrx_xml_is_fault's scan for its element).
// See qrx_xml_scan_all for onAnswered and dropping. Never throws.
void qrx_xml_query_all(const char *document, QrxScanQuery *queries, size_t count,
                       const std::function<void(size_t)> &onAnswered = {});
