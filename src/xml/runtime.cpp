#include "xml/runtime.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/memory.h"
#include "util/mutex.h"
#include "xml/memory_manager.h"

using namespace xercesc;

namespace {

const XMLSize_t kBlock = 8192;

qrx_mutex *xml_mutex = nullptr;
XMLTranscoder *transcoder = nullptr;
uint32_t id_counter = 0;
int process_id = 0;
bool init_failure_for_tests = false;

void release_runtime() {
  qrx_mutex_close(xml_mutex);
  xml_mutex = nullptr;
  delete transcoder;
  transcoder = nullptr;
}

} // namespace

void qrx_xml_set_init_failure(bool fail) { init_failure_for_tests = fail; }

int qrx_xml_init() {
  try {
    if (init_failure_for_tests)
      throw "XML start-up refused";
    XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, nullptr,
                                 qrx_xml_memory_manager());
    xml_mutex = qrx_mutex_create();
    if (!xml_mutex)
      throw "out of memory";
    XMLTransService::Codes code = XMLTransService::Ok;
    transcoder = XMLPlatformUtils::fgTransService->makeNewTranscoderFor(
        XMLUni::fgISO88591EncodingString2, code, kBlock);
    if (code != XMLTransService::Ok || !transcoder)
      throw "no transcoder";
    return 0;
  } catch (...) {
    release_runtime();
    return -1;
  }
}

void qrx_xml_terminate() {
  release_runtime();
  try {
    XMLPlatformUtils::Terminate();
  } catch (...) {
  }
}

char *qrx_xml_buffer_id() {
  if (process_id == 0)
    process_id = static_cast<int>(getpid());
  char *id = new (std::nothrow) char[23];
  if (!id)
    return nullptr;
  qrx_mutex_lock(xml_mutex);
  uint32_t value = id_counter++;
  qrx_mutex_unlock(xml_mutex);
  snprintf(id, 23, "%d_%lu", process_id, static_cast<unsigned long>(value));
  return id;
}

XMLCh *qrx_xml_transcode(const char *text) {
  if (!text)
    return nullptr;
  size_t n = std::strlen(text);
  XMLCh *out = new (std::nothrow) XMLCh[n + 1];
  if (!out)
    return nullptr;
  if (n > 0) {
    unsigned char *sizes = new (std::nothrow) unsigned char[n];
    if (!sizes) {
      delete[] out;
      return nullptr;
    }
    // With ISO-8859-1 every byte becomes one character, so consumed and produced stay equal.
    XMLSize_t consumed = 0;
    XMLSize_t produced = 0;
    try {
      while (consumed < n) {
        XMLSize_t eaten = 0;
        XMLSize_t chunk = n - consumed < kBlock ? n - consumed : kBlock;
        XMLSize_t made = transcoder->transcodeFrom(
            reinterpret_cast<const XMLByte *>(text) + consumed, chunk, out + consumed,
            n - produced, eaten, sizes);
        if (eaten == 0)
          break;
        consumed += eaten;
        produced += made;
      }
    } catch (...) {
      delete[] sizes;
      delete[] out;
      throw;
    }
    delete[] sizes;
  }
  out[n] = 0;
  return out;
}

BufferFormatTarget::BufferFormatTarget() : buffer_(nullptr), capacity_(kBlock), length_(0) {
  buffer_ = qrx_str_alloc(kBlock);
  if (!buffer_)
    throw "out of memory";
}

BufferFormatTarget::~BufferFormatTarget() { qrx_mem_free(buffer_); }

void BufferFormatTarget::writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                                    XMLFormatter *const) {
  uint64_t need = static_cast<uint64_t>(length_) + count;
  if (need > capacity_) {
    // The smallest multiple of the block above need, but at least double the capacity, so that
    // large texts are gathered in linear time.
    uint64_t grown = (need / kBlock + 1) * kBlock;
    uint64_t doubled = static_cast<uint64_t>(capacity_) * 2;
    if (doubled > grown)
      grown = doubled;
    if (grown >= UINT32_MAX)
      throw "out of memory";
    char *bigger = static_cast<char *>(qrx_mem_realloc(buffer_, grown + 1));
    if (!bigger)
      throw "out of memory";
    buffer_ = bigger;
    capacity_ = static_cast<uint32_t>(grown);
  }
  std::memcpy(buffer_ + length_, toWrite, count);
  length_ = static_cast<uint32_t>(need);
  buffer_[length_] = '\0';
}

void BufferFormatTarget::reset() {
  if (capacity_ != 0)
    buffer_[0] = '\0';
  length_ = 0;
}

XMLFormatter *qrx_xml_new_formatter(BufferFormatTarget *target) {
  return new XMLFormatter(XMLUni::fgISO88591EncodingString2, target, XMLFormatter::NoEscapes,
                          XMLFormatter::UnRep_CharRef);
}
