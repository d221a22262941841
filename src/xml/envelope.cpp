#include "xml/envelope.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/memory.h"
#include "xml/limits.h"
#include "xml/output.h"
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
// own formatter, and notes any error the reader reports or any broken nesting of the two names.
class EnvelopeHandler : public DefaultHandler {
public:
  // The parse keeps to the nesting bound and to deadline (0: none).
  EnvelopeHandler(const char *outer, const char *inner, uint64_t deadline)
      : output_(), failed_(false), outerDepth_(0), innerDepth_(0),
        outerName_(qrx_xml_transcode_or_throw(outer)),
        innerName_(qrx_xml_transcode_or_throw(inner)), guard_(deadline) {}
  // Writing into target, which it takes over.
  EnvelopeHandler(const char *outer, const char *inner, std::unique_ptr<BufferFormatTarget> target,
                  uint64_t deadline)
      : output_(std::move(target)), failed_(false), outerDepth_(0), innerDepth_(0),
        outerName_(qrx_xml_transcode_or_throw(outer)),
        innerName_(qrx_xml_transcode_or_throw(inner)), guard_(deadline) {}
  ~EnvelopeHandler() override = default;
  EnvelopeHandler(const EnvelopeHandler &) = delete;
  EnvelopeHandler &operator=(const EnvelopeHandler &) = delete;

  bool failed() const { return failed_; }

  // The content gathered, as a heap string; null after a failure or with names left open. Called
  // once, at the end: a long text is handed over rather than copied.
  char *bodyText() {
    if (failed_ || outerDepth_ != 0 || innerDepth_ != 0)
      return nullptr;
    return output_.target->takeText();
  }

  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    guard_.text(length);
    if (innerDepth_ == 0)
      return;
    // Nearly always all of them; the writer takes what remains.
    const XMLSize_t taken = output_.target->writeLatin1Prefix(chars, length);
    if (taken < length)
      qrx_xml_write_text(*output_.formatter, *output_.target, chars + taken, length - taken);
  }

  void endDocument() override {}

  void endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname) override {
    guard_.leave();
    if (XMLString::compareString(qname, outerName_.get()) == 0) {
      if (outerDepth_ == 0)
        failed_ = true;
      else
        --outerDepth_;
    } else if (XMLString::compareString(qname, innerName_.get()) == 0) {
      if (outerDepth_ == 0 || innerDepth_ == 0)
        failed_ = true;
      else
        --innerDepth_;
    }
    if (innerDepth_ != 0)
      write(u"</").write(qname).write(u">");
  }

  void processingInstruction(const XMLCh *const target, const XMLCh *const data) override {
    guard_.step(1);
    if (innerDepth_ == 0)
      return;
    write(u"<?").write(target);
    if (data)
      write(u" ").write(data);
    write(u"?>");
  }

  void startElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname,
                    const Attributes &attrs) override {
    guard_.enter();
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

  void error(const SAXParseException &) override { failed_ = true; }
  void fatalError(const SAXParseException &) override { failed_ = true; }

  void internalEntityDecl(const XMLCh *const, const XMLCh *const value) override {
    guard_.step(1);
    if (value)
      qrx_xml_check_entity_value(XMLString::stringLen(value));
  }
  void attributeDecl(const XMLCh *const, const XMLCh *const, const XMLCh *const, const XMLCh *const,
                     const XMLCh *const value) override {
    guard_.step(1);
    qrx_xml_check_attribute_default(value);
  }

private:
  EnvelopeHandler &write(const XMLCh *text) {
    output_.write(text);
    return *this;
  }

  XmlOutput output_;
  bool failed_;
  int32_t outerDepth_;
  int32_t innerDepth_;
  XmlText outerName_;
  XmlText innerName_;
  QrxParseGuard guard_;
};

// Refuses every external entity a document asks for. The reader is already set never to fetch
// one, so it fails on such a reference either way; this keeps it so should a setting be lost.
class RefusingResolver : public EntityResolver {
public:
  InputSource *resolveEntity(const XMLCh *const, const XMLCh *const) override {
    throw QrxDeclarationRefused();
  }
};

// A reader that keeps to the text it is given: the external DTD subset is skipped, no external
// entity or schema is fetched, and the library's bounds apply.
struct EnvelopeReader {
  QrxParseLimits limits;
  RefusingResolver resolver;
  std::unique_ptr<SAX2XMLReader> reader;

  EnvelopeReader() : reader(XMLReaderFactory::createXMLReader()) {
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
    reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setFeature(XMLUni::fgXercesLoadSchema, false);
    reader->setProperty(XMLUni::fgXercesSecurityManager, &limits);
    reader->setEntityResolver(&resolver);
  }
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

// The one reader kept for the extractions; every parse starts the document afresh.
Kept<EnvelopeReader> kept_reader;

// Parses source with handler on the kept reader or, while that one is lent out, on one of its own:
// false when an exception ended the parse (a handler out of memory, Xerces-C failing), and the
// reader it left is not kept.
bool parse_with(EnvelopeHandler &handler, const InputSource &source) {
  std::unique_ptr<EnvelopeReader> own;
  EnvelopeReader *reader = kept_reader.lend([] { return new EnvelopeReader(); });
  const bool kept = reader != nullptr;
  if (!kept) {
    own.reset(new EnvelopeReader());
    reader = own.get();
  }
  bool broken = false;
  try {
    reader->reader->setContentHandler(&handler);
    reader->reader->setErrorHandler(&handler);
    reader->reader->setDeclarationHandler(&handler);
    reader->reader->parse(source);
  } catch (...) {
    broken = true;
  }
  reader->reader->setContentHandler(nullptr);
  reader->reader->setErrorHandler(nullptr);
  reader->reader->setDeclarationHandler(nullptr);
  if (kept)
    kept_reader.giveBack(broken);
  return !broken;
}

// The content that handler gathers from source as a heap string; null when the parse fails or
// the names are left open.
char *content_of(EnvelopeHandler &handler, const InputSource &source) {
  if (!parse_with(handler, source) || handler.failed())
    return nullptr;
  return handler.bodyText();
}

} // namespace

char *qrx_xml_soap_wrap(const char *document) {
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

char *qrx_xml_extract(const char *text, const char *outer, const char *inner, uint64_t deadline) {
  if (!text)
    return nullptr;
  XmlText id(qrx_xml_wide_buffer_id());
  if (!id)
    return nullptr;
  try {
    EnvelopeHandler handler(outer, inner, deadline);
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(text), std::strlen(text), id.get(),
                             false);
    // The text outlives the parse, so the reader reads it in place: a copy would double the
    // memory of a large answer and cost a pass over it.
    source.setCopyBufToStream(false);
    source.setEncoding(XMLUni::fgISO88591EncodingString2);
    return content_of(handler, source);
  } catch (...) {
    return nullptr;
  }
}

char *qrx_xml_soap_body_in_place(char *block, size_t offset, const char *outer, const char *inner,
                                 uint64_t deadline) {
  QrxText held(block);
  if (!held)
    return nullptr;
  // Most answers carry their reply as escaped text, which their bytes can tell without a parse.
  size_t length = 0;
  if (qrx_xml_plain_body(block, offset, outer, inner, &length))
    return qrx_str_cut(held.release(), length);
  XmlText id(qrx_xml_wide_buffer_id());
  std::unique_ptr<InPlaceSource> source;
  if (id) {
    try {
      source.reset(new InPlaceSource(block, offset, id.get()));
      source->setEncoding(XMLUni::fgISO88591EncodingString2);
    } catch (...) {
      source.reset();
    }
  }
  std::unique_ptr<BufferFormatTarget> target;
  if (source) {
    try {
      target.reset(new BufferFormatTarget(block, *source));
      static_cast<void>(held.release());
    } catch (...) {
    }
  }
  if (!target)
    return nullptr;
  // From here on the target holds the block and releases it, unless it hands it over with the
  // text; the handler, and with it the target, goes before the source it reads the limit from.
  try {
    EnvelopeHandler handler(outer, inner, std::move(target), deadline);
    return content_of(handler, *source);
  } catch (...) {
    return nullptr;
  }
}

char *qrx_xml_reply_data(const char *reply, uint64_t deadline) {
  return qrx_xml_extract(reply, "vorel", "replydata", deadline);
}
