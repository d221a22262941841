// SPDX-License-Identifier: MIT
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
const size_t kBlock = 8192;
// The largest text a target holds: what a 32-bit count of whole blocks reaches.
const size_t kLargest = (static_cast<size_t>(UINT32_MAX) / kBlock) * kBlock;

} // namespace

BufferFormatTarget::BufferFormatTarget() {
  qrx_buf_init(&own_, kLargest, kBlock);
  if (!qrx_buf_room(&own_, 0))
    throw QrxOutOfMemory();
}

BufferFormatTarget::BufferFormatTarget(char *block, const ConsumedBytes &reader)
    : given_(block), reader_(&reader) {
  qrx_buf_init(&own_, kLargest, kBlock);
}

BufferFormatTarget::~BufferFormatTarget() = default;

inline char *BufferFormatTarget::room(size_t count) {
  if (reader_) {
    if (count < consumed_ - placed_)
      return given_.get() + placed_;
  } else if (qrx_buf_ptr(&own_) && count <= qrx_buf_capacity(&own_) - qrx_buf_len(&own_)) {
    return qrx_buf_tail(&own_);
  }
  return grow(count);
}

char *BufferFormatTarget::grow(size_t count) {
  if (released_)
    throw QrxOutOfMemory();
  if (reader_) {
    // The text and its terminator stay within what the reader has consumed.
    const uint64_t consumed = reader_->consumed();
    consumed_ = consumed < SIZE_MAX ? static_cast<size_t>(consumed) : SIZE_MAX;
    if (count < consumed_ - placed_)
      return given_.get() + placed_;
  }
  // Whole blocks: at least the smallest multiple of the block above what the text needs.
  const size_t held = length();
  if (count > kLargest || held > kLargest - count)
    throw QrxOutOfMemory();
  const size_t need = ((held + count) / kBlock + 1) * kBlock;
  if (!qrx_buf_room(&own_, need - qrx_buf_len(&own_)))
    throw QrxOutOfMemory();
  if (reader_) {
    qrx_buf_addn(&own_, given_.get(), placed_);
    reader_ = nullptr;
    placed_ = 0;
  }
  return qrx_buf_tail(&own_);
}

inline void BufferFormatTarget::wrote(size_t count) {
  if (reader_) {
    placed_ += count;
    given_.get()[placed_] = '\0';
  } else {
    qrx_buf_wrote(&own_, count);
  }
}

void BufferFormatTarget::writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                                    XMLFormatter *const) {
  std::memcpy(room(count), toWrite, count);
  wrote(count);
}

void BufferFormatTarget::writeLatin1(const XMLCh *chars, XMLSize_t count) {
  char *out = room(count);
  for (XMLSize_t i = 0; i < count; ++i)
    out[i] = static_cast<char>(chars[i]);
  wrote(count);
}

XMLSize_t BufferFormatTarget::writeLatin1Prefix(const XMLCh *chars, XMLSize_t count) {
  if (count == 0)
    return 0;
  // Room for all of them, which a character beyond ISO-8859-1 needs anyway (its reference is
  // longer than one byte).
  char *out = room(count);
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
  wrote(taken);
  return taken;
}

QrxText BufferFormatTarget::release() {
  if (released_)
    return nullptr;
  released_ = true;
  // The reader is done with a given block by now: the text is cut there and the block goes with
  // it. Cutting an own block to its text gives back what the doubling reserved ahead. Should
  // either cut fail, the block as it is still holds the text.
  if (reader_) {
    reader_ = nullptr;
    return qrx_str_cut(std::move(given_), placed_);
  }
  const size_t length = qrx_buf_len(&own_);
  const bool slack = qrx_buf_capacity(&own_) - length > kBlock;
  QrxText text = qrx_buf_take(&own_);
  return slack ? qrx_str_cut(std::move(text), length) : std::move(text);
}

QrxText BufferFormatTarget::takeText() {
  // Below this a copy costs less than the block it would hand over; a text in place goes with
  // its block, which is cut to it.
  const size_t kHandOver = 64 * 1024;
  if (released_)
    return nullptr;
  if (length() >= kHandOver || reader_)
    return release();
  return qrx_str_ndup(text(), length());
}

void BufferFormatTarget::reset() {
  if (!reader_) {
    qrx_buf_reset(&own_);
    return;
  }
  // A text in place has written over consumed bytes only once it holds one.
  if (placed_ != 0)
    given_.get()[0] = '\0';
  placed_ = 0;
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
