// SPDX-License-Identifier: MIT
// The output side of the XML runtime: the growing buffer behind every formatter, the formatter
// that every writer of the library uses, and the writes that spare the formatter its per-character
// work where the text allows.
#pragma once
#include <cstdint>
#include <memory>
#include <xercesc/framework/XMLFormatter.hpp>

#include "util/buffer.h"
#include "util/memory.h"

// How many leading bytes of a block a reader has taken in already, so that they may be written
// over; it only ever grows.
class ConsumedBytes {
public:
  virtual uint64_t consumed() const = 0;

protected:
  ~ConsumedBytes() = default;
};

// Collects what one XMLFormatter writes, as a NUL-terminated text in a heap block that grows in
// steps of 8192 bytes (by the library's one growth rule). Throws QrxOutOfMemory when it cannot
// grow.
class BufferFormatTarget : public xercesc::XMLFormatTarget {
public:
  BufferFormatTarget();
  // A target that writes its text into the heap block, which it takes over, over the bytes that
  // reader has consumed, while the reader goes on reading the rest: the text of a large document
  // written back from it then needs no memory of its own. Should a write reach what the reader
  // has not consumed yet, the text moves into a block of the target's own and goes on there; the
  // block is released with the target, or handed over with the text while that is still in it.
  BufferFormatTarget(char *block, const ConsumedBytes &reader);
  ~BufferFormatTarget() override;
  BufferFormatTarget(const BufferFormatTarget &) = delete;
  BufferFormatTarget &operator=(const BufferFormatTarget &) = delete;

  void writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                  xercesc::XMLFormatter *const formatter) override;
  // Empties the text and keeps the block.
  void reset();
  // The text so far, owned by the target.
  const char *text() const { return reader_ ? given_.get() : qrx_buf_ptr(&own_); }
  size_t length() const { return reader_ ? placed_ : qrx_buf_len(&own_); }
  // What its own block holds (0 while the text is in place and after release).
  size_t capacity() const { return qrx_buf_capacity(&own_); }
  // Hands the text over as a heap string cut to its length, so that a large text is not copied;
  // the target is left without a block and takes no more writes. Null when it has none.
  QrxText release();
  // The text as a heap string for the target's last use: a copy of a short text, the block
  // itself (release) for a long one. Null when memory runs out.
  QrxText takeText();
  // Appends characters that are all within ISO-8859-1 (each below 256) as the bytes of the same
  // value: what the formatter writes for them without escapes, without going through it.
  void writeLatin1(const XMLCh *chars, XMLSize_t count);
  // Appends the leading characters of chars that are within ISO-8859-1 as writeLatin1 does, up
  // to the first one beyond it; how many it took (all count when there is none beyond).
  XMLSize_t writeLatin1Prefix(const XMLCh *chars, XMLSize_t count);

  // Whether the text is still in the block that the target was given.
  bool inPlace() const { return reader_ != nullptr; }

private:
  // Where count more bytes go, with room for them and the terminator after them.
  char *room(size_t count);
  // The same when they do not fit as things stand: its own buffer grows; a text in place takes
  // what the reader has consumed since, or moves into the target's own buffer.
  char *grow(size_t count);
  // Counts count bytes written where room() said, and terminates the text.
  void wrote(size_t count);

  // The target's own text, and the block given to it, each held until it is handed over or
  // released with the target; the text is in one of them.
  QrxBuffer own_;
  QrxText given_;
  // A target in place: the reader whose consumed bytes it may write over, the text's length in
  // the given block, and how many of its bytes (the terminator's included) are known consumed.
  const ConsumedBytes *reader_ = nullptr;
  size_t placed_ = 0;
  size_t consumed_ = 0;
  bool released_ = false;
};

// Makes an XMLFormatter over target as every formatter of the library is made: ISO-8859-1
// output, no escapes, character references for what ISO-8859-1 cannot hold. Caller deletes it.
xercesc::XMLFormatter *qrx_xml_new_formatter(BufferFormatTarget *target);

// Writes character data through formatter into its target as formatter.formatBuf(chars, count,
// NoEscapes, DefaultUnRep) would: runs of ISO-8859-1 characters go straight into the target, and
// only characters beyond it go through the formatter, which writes them as character references.
void qrx_xml_write_text(xercesc::XMLFormatter &formatter, BufferFormatTarget &target,
                        const XMLCh *chars, XMLSize_t count);

// Writes chars with the escapes of style through formatter into its target, exactly as
// formatter.formatBuf(chars, count, style, DefaultUnRep) would. For StdEscapes and AttrEscapes
// and a text within ISO-8859-1, the runs between the characters to escape go straight into the
// target and those characters as the references of the library's escaper (the XML text and XML
// attribute sets); any other style or text goes through the formatter whole.
void qrx_xml_write_escaped(xercesc::XMLFormatter &formatter, BufferFormatTarget &target,
                           const XMLCh *chars, XMLSize_t count,
                           xercesc::XMLFormatter::EscapeFlags style);

// A target with the formatter that writes into it; declared in this order, the formatter goes
// before its target. Throws what making them throws.
struct XmlOutput {
  std::unique_ptr<BufferFormatTarget> target;
  std::unique_ptr<xercesc::XMLFormatter> formatter;

  XmlOutput();
  // Over a target of the caller's, which it takes over.
  explicit XmlOutput(std::unique_ptr<BufferFormatTarget> given);
  XmlOutput(const XmlOutput &) = delete;
  XmlOutput &operator=(const XmlOutput &) = delete;

  // Writes a zero-terminated text without escapes, as the formatter would.
  void write(const XMLCh *text);
};
