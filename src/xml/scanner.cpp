// SPDX-License-Identifier: MIT
#include "xml/scanner.h"

#include "util/buffer.h"
#include "util/memory.h"
#include "xml/element_finder.h"
#include "xml/parser.h"
#include "xml/runtime.h"

#include <algorithm>
#include <memory>
#include <vector>

using namespace xercesc;

namespace {

// The collector's growing list of texts in a buffer, terminated at every moment; released with
// everything it holds unless it was handed over.
class TextList {
public:
  // Room for the first ten texts and the terminator at once, then by the buffer's rule.
  TextList() { qrx_buf_init(&items_, SIZE_MAX, 11 * sizeof(char *)); }
  ~TextList() { static_cast<void>(release()); }
  TextList(const TextList &) = delete;
  TextList &operator=(const TextList &) = delete;

  // Takes text over, also when it throws.
  void append(QrxText text) {
    if (!qrx_buf_room(&items_, 2 * sizeof(char *)))
      throw QrxOutOfMemory();
    char **end = reinterpret_cast<char **>(qrx_buf_tail(&items_));
    end[0] = text.release();
    end[1] = nullptr;
    qrx_buf_wrote(&items_, sizeof(char *));
  }

  QrxList release() { return QrxList(reinterpret_cast<char **>(qrx_buf_take(&items_).release())); }

private:
  QrxBuffer items_;
};

// One query of a combined scan: its finder, fed until a scan for it alone would stop, and its
// answer.
class QueryRun {
public:
  explicit QueryRun(QrxScanQuery &query) : query_(query), finder_(query) {}
  QueryRun(const QueryRun &) = delete;
  QueryRun &operator=(const QueryRun &) = delete;

  bool active() const { return !query_.answered && !query_.dropped; }
  // Whether onAnswered has been told of the answer.
  bool reported = false;
  ElementFinder &finder() { return finder_; }

  // After one step of the parse (more: whether the document goes on), what a scan for the query
  // alone does at that point: go on, or stop with its answer.
  void afterStep(bool more) {
    if (!active())
      return;
    try {
      if (query_.kind == QrxScanQuery::kCollect) {
        // The collector looks at its finder only after a step that left more to read.
        if (!more)
          return answerList();
        if (finder_.matchComplete()) {
          QrxText text = finder_.foundText();
          if (!text)
            return answerList();
          list_.append(std::move(text));
          finder_.matchTaken();
        }
        return;
      }
      if (finder_.matchComplete()) {
        if (query_.kind == QrxScanQuery::kPresence)
          query_.found = true;
        else
          query_.text = finder_.foundText();
        query_.answered = true;
        return;
      }
      if (!more)
        query_.answered = true; // the element does not occur
    } catch (...) {
      fail(qrx_xml_parse_end_caught());
    }
  }

  // A scan for the query alone ended at this point, as end says: no answer.
  void fail(QrxParseEnd end) {
    query_.answered = true;
    query_.end = end;
  }

private:
  void answerList() {
    query_.list = list_.release();
    query_.answered = true;
  }

  QrxScanQuery &query_;
  ElementFinder finder_;
  TextList list_;
};

// The document handler of a combined scan: every event goes to the finder of every query still
// running. An exception of one finder ends that query alone, as it would end a scan for it alone.
class FinderFanOut : public HandlerBase {
public:
  explicit FinderFanOut(std::vector<std::unique_ptr<QueryRun>> &runs) : runs_(runs) {}

  void startElement(const XMLCh *const name, AttributeList &attributes) override {
    each([&](ElementFinder &finder) { finder.startElement(name, attributes); });
  }
  void endElement(const XMLCh *const name) override {
    each([&](ElementFinder &finder) { finder.endElement(name); });
  }
  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    each([&](ElementFinder &finder) { finder.characters(chars, length); });
  }
  void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length) override {
    each([&](ElementFinder &finder) { finder.ignorableWhitespace(chars, length); });
  }
  void processingInstruction(const XMLCh *const instructionTarget,
                             const XMLCh *const data) override {
    each([&](ElementFinder &finder) { finder.processingInstruction(instructionTarget, data); });
  }

private:
  template <class Event> void each(Event event) {
    for (auto &run : runs_) {
      if (!run || !run->active())
        continue;
      try {
        event(run->finder());
      } catch (...) {
        run->fail(qrx_xml_parse_end_caught());
      }
    }
  }

  std::vector<std::unique_ptr<QueryRun>> &runs_;
};

} // namespace

QrxPresence qrx_xml_element_starts(const char *name, const InputSource &source, uint64_t deadline) {
  XmlText watched(qrx_xml_transcode(name));
  if (!watched)
    return {false, QrxParseEnd::kOutOfMemory};
  HandlerBase nothing;
  QrxScanParse parse(nothing, deadline);
  bool seen = false;
  const QrxParseEnd end = parse.parse(source, watched.get(), &seen);
  return {seen, end};
}

QrxParseEnd qrx_xml_scan_all(const InputSource &source, QrxScanQuery *queries, size_t count,
                             const std::function<void(size_t)> &onAnswered, uint64_t deadline) {
  for (size_t i = 0; i < count; ++i) {
    queries[i].answered = false;
    queries[i].found = false;
    queries[i].end = QrxParseEnd::kDone;
    queries[i].text.reset();
    queries[i].list.reset();
  }
  auto answered = [&](size_t i) {
    if (onAnswered)
      onAnswered(i);
  };
  QrxParseEnd end = QrxParseEnd::kDone;
  try {
    std::vector<std::unique_ptr<QueryRun>> runs(count);
    bool running = false;
    for (size_t i = 0; i < count; ++i) {
      if (queries[i].dropped)
        continue;
      try {
        runs[i].reset(new QueryRun(queries[i]));
        running = true;
      } catch (...) {
        queries[i].answered = true;
        queries[i].end = qrx_xml_parse_end_caught();
        answered(i);
      }
    }
    if (!running)
      return qrx_xml_end_by(deadline);
    FinderFanOut fanOut(runs);
    QrxScanParse scan(fanOut, deadline);
    bool more = scan.first(source);
    // Until the parse itself ends early (a fatal error, a failing stream, memory, a bound): every
    // query still running then ends with it, as a scan for it alone would.
    while (scan.end() == QrxParseEnd::kDone) {
      for (size_t i = 0; i < count; ++i) {
        if (runs[i])
          runs[i]->afterStep(more);
      }
      // Reported after the whole step, also the queries whose finder failed during it.
      running = false;
      for (size_t i = 0; i < count; ++i) {
        if (!runs[i] || runs[i]->reported)
          continue;
        if (queries[i].answered) {
          runs[i]->reported = true;
          answered(i);
        }
      }
      for (size_t i = 0; i < count; ++i)
        running = running || (runs[i] && runs[i]->active());
      if (!more || !running)
        break;
      more = scan.next();
    }
    end = scan.finish();
    for (size_t i = 0; i < count; ++i) {
      if (runs[i] && runs[i]->active())
        runs[i]->fail(end);
    }
    for (size_t i = 0; i < count; ++i) {
      if (runs[i] && !runs[i]->reported && queries[i].answered) {
        runs[i]->reported = true;
        answered(i);
      }
    }
  } catch (...) {
    end = qrx_xml_parse_end_caught();
    for (size_t i = 0; i < count; ++i) {
      if (!queries[i].answered && !queries[i].dropped) {
        queries[i].answered = true;
        queries[i].end = end;
      }
    }
  }
  return end;
}
