// SPDX-License-Identifier: MIT
#include "xml/envelope.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/memory.h"
#include "xml/output.h"
#include "xml/parser.h"
#include "xml/plain_body.h"
#include "xml/runtime.h"

using namespace xercesc;

namespace {

const XMLCh kDeclaration[] = u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const XMLCh kEnvelopeStart[] =
    u"<SOAP-ENV:Envelope"
    u" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
    u" xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    u" xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/encoding/\""
    u" xmlns:xsd=\"http://www.w3.org/1999/XMLSchema/\""
    u" xmlns:xsi=\"http://www.w3.org/1999/XMLSchema/instance/\">";
const XMLCh kBodyName[] = u"SOAP-ENV:Body";
const XMLCh kEnvelopeName[] = u"SOAP-ENV:Envelope";

// Writes back what lies inside the inner elements that are inside an outer element, through its
// own formatter; broken nesting of the two names makes the document malformed for it.
class EnvelopeHandler : public QrxReadHandler {
public:
  EnvelopeHandler(const char *outer, const char *inner)
      : outerName_(qrx_xml_transcode_or_throw(outer)),
        innerName_(qrx_xml_transcode_or_throw(inner)) {}
  // Writing into target, which it takes over.
  EnvelopeHandler(const char *outer, const char *inner, std::unique_ptr<BufferFormatTarget> target)
      : output_(std::move(target)), outerName_(qrx_xml_transcode_or_throw(outer)),
        innerName_(qrx_xml_transcode_or_throw(inner)) {}
  ~EnvelopeHandler() override = default;
  EnvelopeHandler(const EnvelopeHandler &) = delete;
  EnvelopeHandler &operator=(const EnvelopeHandler &) = delete;

  // The content gathered, after a read that ended kDone. Called once, at the end: a long text is
  // handed over rather than copied. Throws QrxOutOfMemory.
  QrxText bodyText() {
    QrxText text(output_.target->takeText());
    if (!text)
      throw QrxOutOfMemory();
    return text;
  }

  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    if (innerDepth_ == 0)
      return;
    // Nearly always all of them; the writer takes what remains.
    const XMLSize_t taken = output_.target->writeLatin1Prefix(chars, length);
    if (taken < length)
      qrx_xml_write_text(*output_.formatter, *output_.target, chars + taken, length - taken);
  }

  void endDocument() override {
    if (outerDepth_ != 0 || innerDepth_ != 0)
      markMalformed();
  }

  void endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname) override {
    if (XMLString::compareString(qname, outerName_.get()) == 0) {
      if (outerDepth_ == 0)
        markMalformed();
      else
        --outerDepth_;
    } else if (XMLString::compareString(qname, innerName_.get()) == 0) {
      if (outerDepth_ == 0 || innerDepth_ == 0)
        markMalformed();
      else
        --innerDepth_;
    }
    if (innerDepth_ != 0)
      write(u"</").write(qname).write(u">");
  }

  void processingInstruction(const XMLCh *const target, const XMLCh *const data) override {
    if (innerDepth_ == 0)
      return;
    write(u"<?").write(target);
    if (data)
      write(u" ").write(data);
    write(u"?>");
  }

  void startElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname,
                    const Attributes &attrs) override {
    if (XMLString::compareString(qname, outerName_.get()) == 0)
      ++outerDepth_;
    if (innerDepth_ != 0) {
      write(u"<").write(qname);
      XMLFormatter &formatter = *output_.formatter;
      for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
        write(u" ").write(attrs.getQName(i)).write(u"=\"");
        const XMLCh *value = attrs.getValue(i);
        qrx_xml_write_escaped(formatter, *output_.target, value, XMLString::stringLen(value),
                              XMLFormatter::AttrEscapes);
        write(u"\"");
      }
      write(u">");
    }
    if (XMLString::compareString(qname, innerName_.get()) == 0)
      ++innerDepth_;
  }

private:
  EnvelopeHandler &write(const XMLCh *text) {
    output_.write(text);
    return *this;
  }

  XmlOutput output_;
  int32_t outerDepth_ = 0;
  int32_t innerDepth_ = 0;
  XmlText outerName_;
  XmlText innerName_;
};

// The bytes of a heap block from an offset on up to its terminator, read in place, which knows
// how far into the block its stream has taken them in (the bytes before the offset it never
// reads).
class InPlaceSource : public InputSource, public ConsumedBytes {
public:
  InPlaceSource(const char *block, size_t offset, const XMLCh *id)
      : InputSource(id), bytes_(reinterpret_cast<const XMLByte *>(block + offset)),
        length_(std::strlen(block + offset)), offset_(offset) {}

  BinInputStream *makeStream() const override {
    stream_ = new (getMemoryManager())
        BinMemInputStream(bytes_, length_, BinMemInputStream::BufOpt_Reference, getMemoryManager());
    return stream_;
  }

  // Asked only while the parse that owns the stream runs: a write of its handler.
  uint64_t consumed() const override {
    return offset_ + (stream_ ? static_cast<uint64_t>(stream_->curPos()) : 0);
  }

private:
  const XMLByte *bytes_;
  XMLSize_t length_;
  uint64_t offset_;
  mutable BinMemInputStream *stream_ = nullptr;
};

// The content that handler gathers from source, read by deadline; null unless the read ends kDone.
QrxParsedText content_of(EnvelopeHandler &handler, const InputSource &source, uint64_t deadline) {
  QrxParsedText parsed{nullptr, qrx_xml_read(source, handler, deadline)};
  if (parsed.end != QrxParseEnd::kDone)
    return parsed;
  try {
    parsed.text = handler.bodyText();
  } catch (...) {
    parsed.end = qrx_xml_parse_end_caught();
  }
  return parsed;
}

} // namespace

QrxText qrx_xml_soap_wrap(const char *document) {
  if (!document)
    return nullptr;
  try {
    XmlOutput output;
    for (const XMLCh *part : {kDeclaration, kEnvelopeStart, u"<", kBodyName, u">"})
      output.write(part);
    // A document that cannot be written whole still travels in a complete envelope.
    try {
      XmlText text(qrx_xml_transcode(document));
      if (text)
        qrx_xml_write_escaped(*output.formatter, *output.target, text.get(), std::strlen(document),
                              XMLFormatter::StdEscapes);
    } catch (...) {
    }
    for (const XMLCh *part : {u"</", kBodyName, u">", u"</", kEnvelopeName, u">"})
      output.write(part);
    return output.target->takeText();
  } catch (...) {
    return nullptr;
  }
}

QrxParsedText qrx_xml_extract(const char *text, const char *outer, const char *inner,
                              uint64_t deadline) {
  if (!text)
    return {nullptr, QrxParseEnd::kMalformed};
  try {
    XmlText id(qrx_xml_wide_buffer_id());
    if (!id)
      throw QrxOutOfMemory();
    EnvelopeHandler handler(outer, inner);
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(text), std::strlen(text), id.get(),
                             false);
    // The text outlives the parse, so the reader reads it in place: a copy would double the
    // memory of a large answer and cost a pass over it.
    source.setCopyBufToStream(false);
    source.setEncoding(XMLUni::fgISO88591EncodingString2);
    return content_of(handler, source, deadline);
  } catch (...) {
    return {nullptr, qrx_xml_parse_end_caught()};
  }
}

QrxParsedText qrx_xml_soap_body_in_place(char *block, size_t offset, const char *outer,
                                         const char *inner, uint64_t deadline) {
  QrxText held(block);
  if (!held)
    return {nullptr, QrxParseEnd::kMalformed};
  // Most answers carry their reply as escaped text, which their bytes can tell without a parse.
  size_t length = 0;
  if (kQrxXmlFromBytes && qrx_xml_plain_body(block, offset, outer, inner, &length)) {
    const QrxParseEnd end = qrx_xml_end_by(deadline);
    if (end != QrxParseEnd::kDone)
      return {nullptr, end};
    return {qrx_str_cut(std::move(held), length), end};
  }
  try {
    XmlText id(qrx_xml_wide_buffer_id());
    if (!id)
      throw QrxOutOfMemory();
    // Declared before the handler, which goes first, and with it the target that reads the
    // source's limit.
    InPlaceSource source(block, offset, id.get());
    source.setEncoding(XMLUni::fgISO88591EncodingString2);
    std::unique_ptr<BufferFormatTarget> target(new BufferFormatTarget(block, source));
    // From here on the target holds the block and releases it, unless it hands it over with the
    // text.
    static_cast<void>(held.release());
    EnvelopeHandler handler(outer, inner, std::move(target));
    return content_of(handler, source, deadline);
  } catch (...) {
    return {nullptr, qrx_xml_parse_end_caught()};
  }
}

QrxParsedText qrx_xml_reply_data(const char *reply, uint64_t deadline) {
  return qrx_xml_extract(reply, "vorel", "replydata", deadline);
}
