#include "xml/output.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/escape.h"
#include "util/memory.h"
#include "xml/runtime.h"

using namespace xercesc;

namespace {

// The first block of a target and the step of its growth.
const uint32_t kBlock = 8192;

} // namespace

BufferFormatTarget::BufferFormatTarget()
    : own_(qrx_str_alloc(kBlock)), buffer_(own_.get()), capacity_(kBlock), length_(0) {
  if (!buffer_)
    throw QrxOutOfMemory();
}

BufferFormatTarget::BufferFormatTarget(char *block, const ConsumedBytes &reader)
    : given_(block), buffer_(block), capacity_(0), length_(0), reader_(&reader) {}

BufferFormatTarget::~BufferFormatTarget() = default;

uint32_t BufferFormatTarget::grownCapacity(uint64_t need, uint64_t capacity) {
  // The library's growth rule on whole blocks: at least the smallest multiple of the block above
  // need, and no more than the largest block that the 32-bit capacity can count.
  const uint64_t largest = (static_cast<uint64_t>(UINT32_MAX) / kBlock) * kBlock;
  if (need >= largest)
    throw QrxOutOfMemory();
  const size_t grown = qrx_mem_grown(static_cast<size_t>((need / kBlock + 1) * kBlock),
                                     static_cast<size_t>(capacity), static_cast<size_t>(largest));
  return static_cast<uint32_t>(grown);
}

void BufferFormatTarget::reserve(uint64_t need) {
  if (!buffer_)
    throw QrxOutOfMemory();
  // Only a target in place can be without room even for the terminator.
  if (need <= capacity_ && capacity_ != 0)
    return;
  if (reader_)
    return reserveInPlace(need);
  const uint32_t grown = grownCapacity(need, capacity_);
  if (!qrx_text_resize(own_, static_cast<size_t>(grown) + 1))
    throw QrxOutOfMemory();
  buffer_ = own_.get();
  capacity_ = grown;
}

void BufferFormatTarget::reserveInPlace(uint64_t need) {
  // The text and its terminator stay within what the reader has consumed.
  const uint64_t consumed = reader_->consumed();
  if (consumed > need) {
    const uint64_t room = consumed - 1;
    capacity_ = static_cast<uint32_t>(room < UINT32_MAX ? room : UINT32_MAX);
    return;
  }
  const uint32_t grown = grownCapacity(need, length_);
  char *own = static_cast<char *>(qrx_mem_alloc(static_cast<size_t>(grown) + 1));
  if (!own)
    throw QrxOutOfMemory();
  std::memcpy(own, buffer_, length_);
  own[length_] = '\0';
  own_.reset(own);
  buffer_ = own;
  capacity_ = grown;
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
  if (!buffer_)
    return nullptr;
  const bool inPlace = reader_ != nullptr;
  char *text = inPlace ? given_.release() : own_.release();
  const uint32_t length = length_;
  const uint32_t capacity = capacity_;
  reader_ = nullptr;
  buffer_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  // The reader is done with a given block by now: the text is cut there and the block goes with
  // it. Cutting an own block to its text gives back what the doubling reserved ahead. Should
  // either cut fail, the block as it is still holds the text.
  if (inPlace || capacity - length > kBlock)
    return qrx_str_cut(text, length);
  text[length] = '\0';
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

// One character's escape in one set: the escaper's reference, or null when it stands for itself.
struct Escape {
  const char *reference = nullptr;
  XMLSize_t length = 0;
};

// The escaper's references for every character of ISO-8859-1 in the sets of the two styles that
// are written here, looked up for each character of a text without a call.
struct EscapeTable {
  Escape text[256];
  Escape attribute[256];
  EscapeTable() {
    for (unsigned c = 0; c < 256; ++c) {
      fill(text[c], QRX_ESCAPE_XML_TEXT, c);
      fill(attribute[c], QRX_ESCAPE_XML_ATTR, c);
    }
  }
  static void fill(Escape &escape, QrxEscapeSet set, unsigned c) {
    escape.reference = qrx_escape_ref(set, static_cast<unsigned char>(c));
    escape.length = escape.reference ? std::strlen(escape.reference) : 0;
  }
};

// The escapes of style, or null for a style whose text is left to the formatter whole. The table
// is made at its first use: the escaper's own is made at start-up too, in an order not known.
const Escape *escapes_of(XMLFormatter::EscapeFlags style) {
  static const EscapeTable table;
  switch (style) {
  case XMLFormatter::StdEscapes:
    return table.text;
  case XMLFormatter::AttrEscapes:
    return table.attribute;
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
  const Escape *escapes = escapes_of(style);
  // The formatter's output for such a text is the output for each character in turn; a
  // character beyond ISO-8859-1 (a surrogate pair among them) is left to it with all the rest.
  if (high >= 0x100 || !escapes) {
    formatter.formatBuf(chars, count, style, XMLFormatter::DefaultUnRep);
    return;
  }
  const XMLCh *end = chars + count;
  while (chars < end) {
    const XMLCh *run = chars;
    while (run < end && !escapes[*run].reference)
      ++run;
    if (run > chars)
      target.writeLatin1(chars, static_cast<XMLSize_t>(run - chars));
    if (run < end) {
      const Escape &escape = escapes[*run];
      target.writeChars(reinterpret_cast<const XMLByte *>(escape.reference), escape.length,
                        &formatter);
      ++run;
    }
    chars = run;
  }
}

XmlOutput::XmlOutput() {
  target.reset(new BufferFormatTarget());
  formatter.reset(qrx_xml_new_formatter(target.get()));
}

XmlOutput::XmlOutput(std::unique_ptr<BufferFormatTarget> given) : target(std::move(given)) {
  formatter.reset(qrx_xml_new_formatter(target.get()));
}

void XmlOutput::write(const XMLCh *text) {
  qrx_xml_write_text(*formatter, *target, text, XMLString::stringLen(text));
}
