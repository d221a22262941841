// SPDX-License-Identifier: MIT
#include "xml/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/test_hooks.h"
#include "util/torture.h"
#include "xml/memory_manager.h"
#include "xml/parser.h"

using namespace xercesc;

namespace {

// The most bytes handed to the transcoder at once, and its block size.
const XMLSize_t kBlock = 8192;

XMLTranscoder *transcoder = nullptr;
// Taken by every parse of every session; a lock here would line the parses up.
std::atomic<uint32_t> id_counter{0};
// Read by the calls of many sessions at once; 0 until the first id, and again in a child.
std::atomic<int> process_id{0};
bool init_failure_for_tests = false;

void release_runtime() {
  delete transcoder;
  transcoder = nullptr;
}

} // namespace

void qrx_test_fail_xml_init(bool fail) { init_failure_for_tests = fail; }

int qrx_xml_init() {
  if (init_failure_for_tests)
    return -1;
  try {
    {
      // Xerces-C's own start does not survive a failing allocation (its panic handler ends the
      // process), so the torture build leaves it alone.
      QrxTorturePause pause;
      XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, nullptr,
                                   qrx_xml_memory_manager());
    }
    XMLTransService::Codes code = XMLTransService::Ok;
    transcoder = XMLPlatformUtils::fgTransService->makeNewTranscoderFor(
        XMLUni::fgISO88591EncodingString2, code, kBlock);
    if (transcoder && code == XMLTransService::Ok)
      return 0;
  } catch (...) {
  }
  release_runtime();
  return -1;
}

void qrx_xml_terminate() {
  qrx_xml_release_all_parsers();
  release_runtime();
  try {
    // Nor does its stop: a destructor there allocates, and a failure ends the process.
    QrxTorturePause pause;
    XMLPlatformUtils::Terminate();
  } catch (...) {
  }
}

void qrx_xml_before_fork() { qrx_xml_parsers_before_fork(); }

void qrx_xml_after_fork(bool child) {
  qrx_xml_parsers_after_fork(child);
  if (child)
    process_id = 0;
}

char *qrx_xml_buffer_id() {
  if (process_id == 0)
    process_id = static_cast<int>(getpid());
  char *id = new (std::nothrow) char[23];
  if (!id)
    return nullptr;
  uint32_t value = id_counter++;
  snprintf(id, 23, "%d_%lu", process_id.load(), static_cast<unsigned long>(value));
  return id;
}

XMLCh *qrx_xml_wide_buffer_id() {
  char *id = qrx_xml_buffer_id();
  if (!id)
    return nullptr;
  const size_t length = std::strlen(id);
  XMLCh *wide = new (std::nothrow) XMLCh[length + 1];
  if (wide) {
    // Digits and '_' only.
    for (size_t i = 0; i <= length; ++i)
      wide[i] = static_cast<XMLCh>(id[i]);
  }
  delete[] id;
  return wide;
}

XMLCh *qrx_xml_transcode(const char *text) {
  if (!text)
    return nullptr;
  size_t n = std::strlen(text);
  XMLCh *out = new (std::nothrow) XMLCh[n + 1];
  if (!out)
    return nullptr;
  if (n > 0) {
    // The sizes of one chunk, which the transcoder reports and nobody reads.
    unsigned char sizes[kBlock];
    // With ISO-8859-1 every byte becomes one character, so consumed and produced stay equal.
    XMLSize_t consumed = 0;
    XMLSize_t produced = 0;
    try {
      while (consumed < n) {
        XMLSize_t eaten = 0;
        XMLSize_t chunk = n - consumed < kBlock ? n - consumed : kBlock;
        XMLSize_t made =
            transcoder->transcodeFrom(reinterpret_cast<const XMLByte *>(text) + consumed, chunk,
                                      out + consumed, n - produced, eaten, sizes);
        if (eaten == 0)
          break;
        consumed += eaten;
        produced += made;
      }
    } catch (...) {
      delete[] out;
      throw;
    }
  }
  out[n] = 0;
  return out;
}

XmlText qrx_xml_transcode_or_throw(const char *text) {
  XmlText converted(qrx_xml_transcode(text));
  if (!converted)
    throw QrxOutOfMemory();
  return converted;
}
