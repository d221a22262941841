#include "xml/runtime.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/memory.h"
#include "util/mutex.h"
#include "util/torture.h"
#include "xml/memory_manager.h"

using namespace xercesc;

namespace {

const XMLSize_t kBlock = 8192;
// Targets beyond kSmallMax bytes grow to kMapped at once (both multiples of kBlock).
const uint64_t kSmallMax = 1024 * 1024;
const uint64_t kMapped = 32 * 1024 * 1024;

qrx_mutex *xml_mutex = nullptr;
XMLTranscoder *transcoder = nullptr;
uint32_t id_counter = 0;
int process_id = 0;
bool init_failure_for_tests = false;

// The objects kept across scans; each registers itself once, at its first lending.
const int kKeptMax = 8;
KeptBase *kept_objects[kKeptMax] = {};
int kept_count = 0;

void release_kept() {
  for (int i = 0; i < kept_count; ++i)
    kept_objects[i]->destroy();
}

void release_runtime() {
  qrx_mutex_close(xml_mutex);
  xml_mutex = nullptr;
  delete transcoder;
  transcoder = nullptr;
}

} // namespace

void qrx_xml_set_init_failure(bool fail) { init_failure_for_tests = fail; }

namespace {
thread_local bool ran_out_of_memory = false;
} // namespace

bool qrx_xml_out_of_memory_caught() {
  try {
    throw;
  } catch (const OutOfMemoryException &) {
    return true;
  } catch (const std::bad_alloc &) {
    return true;
  } catch (const char *text) {
    return text && std::strcmp(text, "out of memory") == 0;
  } catch (...) {
    return false;
  }
}

void qrx_xml_note_out_of_memory(bool ranOut) { ran_out_of_memory = ranOut; }

bool qrx_xml_noted_out_of_memory() { return ran_out_of_memory; }

int qrx_xml_init() {
  try {
    if (init_failure_for_tests)
      throw "XML start-up refused";
    {
      // Xerces-C's own start does not survive a failing allocation (its panic handler ends the
      // process), so the torture build leaves it alone.
      QrxTorturePause pause;
      XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, nullptr,
                                   qrx_xml_memory_manager());
    }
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

bool qrx_xml_keep(KeptBase *kept) {
  if (kept_count >= kKeptMax)
    return false;
  kept_objects[kept_count++] = kept;
  return true;
}

void qrx_xml_terminate() {
  release_kept();
  release_runtime();
  try {
    // Nor does its stop: a destructor there allocates, and a failure ends the process.
    QrxTorturePause pause;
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
        XMLSize_t made = transcoder->transcodeFrom(
            reinterpret_cast<const XMLByte *>(text) + consumed, chunk, out + consumed,
            n - produced, eaten, sizes);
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

BufferFormatTarget::BufferFormatTarget() : buffer_(nullptr), capacity_(kBlock), length_(0) {
  buffer_ = qrx_str_alloc(kBlock);
  if (!buffer_)
    throw "out of memory";
}

BufferFormatTarget::BufferFormatTarget(char *block, const ConsumedBytes &reader)
    : buffer_(block), capacity_(0), length_(0), reader_(&reader), givenBlock_(block) {}

BufferFormatTarget::~BufferFormatTarget() {
  if (buffer_ != givenBlock_)
    qrx_mem_free(buffer_);
  qrx_mem_free(givenBlock_);
}

uint64_t BufferFormatTarget::grownCapacity(uint64_t need, uint64_t capacity) {
  // The smallest multiple of the block above need, but at least double the capacity, so that
  // large texts are gathered in linear time; doubling stops at the largest block the 32-bit
  // capacity can count.
  const uint64_t largest = (static_cast<uint64_t>(UINT32_MAX) / kBlock) * kBlock;
  if (need >= largest)
    throw "out of memory";
  uint64_t grown = (need / kBlock + 1) * kBlock;
  uint64_t doubled = capacity * 2;
  if (doubled > grown)
    grown = doubled < largest ? doubled : largest;
  // A text that outgrows a small block jumps to a block that the system maps of its own, which
  // later doublings resize in place and whose pages count only once written.
  if (grown > kSmallMax && grown < kMapped)
    grown = kMapped;
  return grown;
}

void BufferFormatTarget::reserve(uint64_t need) {
  if (!buffer_)
    throw "out of memory";
  // Only a target in place can be without room even for the terminator.
  if (need <= capacity_ && capacity_ != 0)
    return;
  if (reader_)
    return reserveInPlace(need);
  const uint64_t grown = grownCapacity(need, capacity_);
  char *bigger = static_cast<char *>(qrx_mem_realloc(buffer_, grown + 1));
  if (!bigger)
    throw "out of memory";
  buffer_ = bigger;
  capacity_ = static_cast<uint32_t>(grown);
}

void BufferFormatTarget::reserveInPlace(uint64_t need) {
  // The text and its terminator stay within what the reader has consumed.
  const uint64_t consumed = reader_->consumed();
  if (consumed > need) {
    const uint64_t room = consumed - 1;
    capacity_ = static_cast<uint32_t>(room < UINT32_MAX ? room : UINT32_MAX);
    return;
  }
  const uint64_t grown = grownCapacity(need, length_);
  char *own = static_cast<char *>(qrx_mem_alloc(grown + 1));
  if (!own)
    throw "out of memory";
  std::memcpy(own, buffer_, length_);
  own[length_] = '\0';
  buffer_ = own;
  capacity_ = static_cast<uint32_t>(grown);
  reader_ = nullptr;
}

void BufferFormatTarget::writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                                    XMLFormatter *const) {
  uint64_t need = static_cast<uint64_t>(length_) + count;
  reserve(need);
  std::memcpy(buffer_ + length_, toWrite, count);
  length_ = static_cast<uint32_t>(need);
  buffer_[length_] = '\0';
}

void BufferFormatTarget::writeLatin1(const XMLCh *chars, XMLSize_t count) {
  uint64_t need = static_cast<uint64_t>(length_) + count;
  reserve(need);
  char *out = buffer_ + length_;
  for (XMLSize_t i = 0; i < count; ++i)
    out[i] = static_cast<char>(chars[i]);
  length_ = static_cast<uint32_t>(need);
  buffer_[length_] = '\0';
}

XMLSize_t BufferFormatTarget::writeLatin1Prefix(const XMLCh *chars, XMLSize_t count) {
  if (count == 0)
    return 0;
  // Room for all of them, which a character beyond ISO-8859-1 needs anyway (its reference is
  // longer than one byte); the check is made here, since most calls fit.
  uint64_t room = static_cast<uint64_t>(length_) + count;
  if (room > capacity_ || !buffer_)
    reserve(room);
  char *out = buffer_ + length_;
  // Blocks of a fixed size first, each tested as a whole and then narrowed many characters at a
  // time; the rest one by one.
  const XMLSize_t kStep = 16;
  XMLSize_t taken = 0;
#if defined(__SSE2__)
  // Sixteen characters in two loads: none has a high byte, and the saturating pack keeps every
  // value below 256 as it is.
  const __m128i zero = _mm_setzero_si128();
  for (; taken + kStep <= count; taken += kStep) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + taken));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + taken + 8));
    const __m128i highBytes = _mm_srli_epi16(_mm_or_si128(low, high), 8);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(highBytes, zero)) != 0xFFFF)
      break;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + taken), _mm_packus_epi16(low, high));
  }
#endif
  for (; taken + kStep <= count; taken += kStep) {
    XMLCh high = 0;
    for (XMLSize_t k = 0; k < kStep; ++k)
      high |= chars[taken + k];
    if (high >= 0x100)
      break;
    // Narrowed into a block of its own, which cannot overlap the characters, then copied.
    char narrow[kStep];
    for (XMLSize_t k = 0; k < kStep; ++k)
      narrow[k] = static_cast<char>(chars[taken + k]);
    std::memcpy(out + taken, narrow, kStep);
  }
  for (; taken < count && chars[taken] < 0x100; ++taken)
    out[taken] = static_cast<char>(chars[taken]);
  length_ += static_cast<uint32_t>(taken);
  buffer_[length_] = '\0';
  return taken;
}

char *BufferFormatTarget::release() {
  char *text = buffer_;
  if (!text)
    return nullptr;
  if (reader_) {
    // The reader is done with the block by now: the text is cut there and the block goes with it.
    text[length_] = '\0';
    givenBlock_ = nullptr;
    reader_ = nullptr;
    buffer_ = nullptr;
    capacity_ = 0;
    const uint32_t length = length_;
    length_ = 0;
    char *cut = static_cast<char *>(qrx_mem_realloc(text, static_cast<size_t>(length) + 1));
    return cut ? cut : text;
  }
  const uint32_t length = length_;
  const uint32_t capacity = capacity_;
  buffer_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  // Cutting a block to its text gives back what the doubling reserved ahead; should that fail,
  // the block as it is still holds the text.
  if (capacity - length > kBlock) {
    char *cut = static_cast<char *>(qrx_mem_realloc(text, static_cast<size_t>(length) + 1));
    if (cut)
      text = cut;
  }
  return text;
}

char *BufferFormatTarget::takeText() {
  // Below this a copy costs less than the block it would hand over; a text in place goes with
  // its block, which is cut to it.
  const uint32_t kHandOver = 64 * 1024;
  if (buffer_ && (length_ >= kHandOver || reader_))
    return release();
  return buffer_ ? qrx_str_ndup(buffer_, length_) : nullptr;
}

void BufferFormatTarget::reset() {
  if (capacity_ != 0)
    buffer_[0] = '\0';
  length_ = 0;
}

void qrx_xml_write_text(XMLFormatter &formatter, BufferFormatTarget &target, const XMLCh *chars,
                        XMLSize_t count) {
  const XMLCh *end = chars + count;
  while (chars < end) {
    chars += target.writeLatin1Prefix(chars, static_cast<XMLSize_t>(end - chars));
    const XMLCh *run = chars;
    while (run < end && *run >= 0x100)
      ++run;
    if (run > chars) {
      formatter.formatBuf(chars, static_cast<XMLSize_t>(run - chars), XMLFormatter::NoEscapes,
                          XMLFormatter::DefaultUnRep);
      chars = run;
    }
  }
}

XMLFormatter *qrx_xml_new_formatter(BufferFormatTarget *target) {
  return new XMLFormatter(XMLUni::fgISO88591EncodingString2, target, XMLFormatter::NoEscapes,
                          XMLFormatter::UnRep_CharRef);
}

namespace {

// The characters that the formatter escapes in each style, as its own tables list them: one bit
// per style for each character of ISO-8859-1.
enum : unsigned char { kStd = 1, kAttr = 2, kChar = 4 };

struct EscapeTable {
  unsigned char bits[256] = {};
  EscapeTable() {
    for (unsigned char c : {'&', '<', '>', '"', '\''})
      bits[c] |= kStd;
    for (unsigned char c : {'&', '<', '"', '\n', '\r', '\t'})
      bits[c] |= kAttr;
    for (unsigned char c : {'&', '<', '>', '\r'})
      bits[c] |= kChar;
  }
};
const EscapeTable escape_table;

unsigned char style_bit(XMLFormatter::EscapeFlags style) {
  switch (style) {
  case XMLFormatter::StdEscapes:
    return kStd;
  case XMLFormatter::AttrEscapes:
    return kAttr;
  case XMLFormatter::CharEscapes:
    return kChar;
  default:
    return 0;
  }
}

const char *predefined_reference(XMLCh c) {
  switch (c) {
  case '&':
    return "&amp;";
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  case '"':
    return "&quot;";
  case '\'':
    return "&apos;";
  default:
    return nullptr;
  }
}

} // namespace

void qrx_xml_write_escaped(XMLFormatter &formatter, BufferFormatTarget &target, const XMLCh *chars,
                           XMLSize_t count, XMLFormatter::EscapeFlags style) {
  XMLCh high = 0;
  for (XMLSize_t i = 0; i < count; ++i)
    high |= chars[i];
  // The formatter's output for such a text is the output for each character in turn; a
  // character beyond ISO-8859-1 (a surrogate pair among them) is left to it with all the rest.
  if (high >= 0x100) {
    formatter.formatBuf(chars, count, style, XMLFormatter::DefaultUnRep);
    return;
  }
  const unsigned char bit = style_bit(style);
  const XMLCh *end = chars + count;
  while (chars < end) {
    const XMLCh *run = chars;
    while (run < end && !(escape_table.bits[*run] & bit))
      ++run;
    if (run > chars)
      target.writeLatin1(chars, static_cast<XMLSize_t>(run - chars));
    if (run < end) {
      // The five predefined references as the formatter writes them; the controls that some
      // styles escape become character references, which the formatter writes itself.
      const char *reference = predefined_reference(*run);
      if (reference)
        target.writeChars(reinterpret_cast<const XMLByte *>(reference), std::strlen(reference),
                          &formatter);
      else
        formatter.formatBuf(run, 1, style, XMLFormatter::DefaultUnRep);
      ++run;
    }
    chars = run;
  }
}
