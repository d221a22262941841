// SPDX-License-Identifier: MIT
#include "xml/envelope.h"

#include <cctype>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <initializer_list>
#include <memory>
#include <string>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "util/escape.h"
#include "util/memory.h"
#include "util/strings.h"
#include "xml/documents.h"
#include "xml/markup_bytes.h"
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
// The standard profile's envelope: the same, with SOAP-ENV bound to the SOAP 1.1 envelope
// namespace, as toolkits match the envelope by it.
const XMLCh kStandardEnvelopeStart[] =
    u"<SOAP-ENV:Envelope"
    u" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
    u" xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    u" xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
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

// The namespaces whose Envelope and Body are a SOAP envelope's: SOAP 1.1, SOAP 1.2, and the
// encoding namespace that the library's own envelope binds its prefix to.
bool is_soap_namespace(const XMLCh *uri) {
  static const XMLCh *const kNamespaces[] = {u"http://schemas.xmlsoap.org/soap/envelope/",
                                             u"http://www.w3.org/2003/05/soap-envelope",
                                             u"http://schemas.xmlsoap.org/soap/encoding/"};
  for (const XMLCh *known : kNamespaces)
    if (XMLString::equals(uri, known))
      return true;
  return false;
}

// An element of a SOAP envelope called name: by namespace and local name, or by the library's own
// prefixed name, which Managers that exist bind as they like.
bool is_soap(const XMLCh *uri, const XMLCh *local, const XMLCh *qname, const XMLCh *name,
             const XMLCh *ownName) {
  return XMLString::equals(qname, ownName) ||
         (XMLString::equals(local, name) && is_soap_namespace(uri));
}

bool is_blank_text(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (!qrx_xml_is_space(text[i]))
      return false;
  return true;
}

// Reads a SOAP answer: writes back what its body holds (escaped text as it stands, elements as
// the document they make), or takes the texts of a Fault there.
class SoapHandler : public QrxReadHandler {
public:
  explicit SoapHandler(std::unique_ptr<BufferFormatTarget> target) : output_(std::move(target)) {}
  SoapHandler(const SoapHandler &) = delete;
  SoapHandler &operator=(const SoapHandler &) = delete;

  bool fault() const { return fault_; }
  bool elements() const { return elements_; }
  const std::u16string &faultString() const { return string_; }
  const std::u16string &faultCode() const { return code_; }
  // The content gathered, after a read that ended kDone; throws QrxOutOfMemory.
  QrxText bodyText() {
    QrxText text(output_.target->takeText());
    if (!text)
      throw QrxOutOfMemory();
    return text;
  }

  void startElement(const XMLCh *const uri, const XMLCh *const local, const XMLCh *const qname,
                    const Attributes &attrs) override {
    ++depth_;
    if (faultAt_ != 0)
      return startInFault(local);
    if (bodyAt_ == 0) {
      if (envelopeAt_ == 0 && is_soap(uri, local, qname, u"Envelope", kEnvelopeName))
        envelopeAt_ = depth_;
      else if (envelopeAt_ != 0 && depth_ == envelopeAt_ + 1 &&
               is_soap(uri, local, qname, u"Body", kBodyName))
        bodyAt_ = depth_;
      return;
    }
    if (depth_ == bodyAt_ + 1 && !elements_ && is_soap_namespace(uri) &&
        XMLString::equals(local, u"Fault")) {
      faultAt_ = depth_;
      fault_ = true;
      return;
    }
    if (fault_)
      return;
    if (!elements_) {
      // The body holds the document as elements: it is written out as a document of its own.
      elements_ = true;
      if (is_blank_text(output_.target->text(), output_.target->length())) {
        output_.target->reset();
        output_.write(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
      }
    }
    write(u"<").write(qname);
    for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
      write(u" ").write(attrs.getQName(i)).write(u"=\"");
      const XMLCh *value = attrs.getValue(i);
      qrx_xml_write_escaped(*output_.formatter, *output_.target, value, XMLString::stringLen(value),
                            XMLFormatter::AttrEscapes);
      write(u"\"");
    }
    write(u">");
  }

  void endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname) override {
    const int depth = depth_--;
    if (faultAt_ != 0) {
      if (depth == faultAt_)
        faultAt_ = 0;
      else if (depth <= faultAt_ + 2)
        collect_ = nullptr;
      if (depth == faultAt_ + 1)
        inCode_ = inReason_ = false;
      return;
    }
    if (bodyAt_ != 0 && depth == bodyAt_) {
      bodyAt_ = 0;
    } else if (bodyAt_ != 0) {
      if (!fault_)
        write(u"</").write(qname).write(u">");
    } else if (depth == envelopeAt_) {
      envelopeAt_ = 0;
    }
  }

  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    if (collect_) {
      collect_->append(chars, length);
      return;
    }
    if (bodyAt_ == 0 || faultAt_ != 0 || fault_)
      return;
    if (depth_ > bodyAt_) {
      // Text inside the body's elements is text of the document written out.
      qrx_xml_write_escaped(*output_.formatter, *output_.target, chars, length,
                            XMLFormatter::StdEscapes);
      return;
    }
    // Around a document of elements, the body's own text is no part of it.
    if (elements_)
      return;
    const XMLSize_t taken = output_.target->writeLatin1Prefix(chars, length);
    if (taken < length)
      qrx_xml_write_text(*output_.formatter, *output_.target, chars + taken, length - taken);
  }

  void processingInstruction(const XMLCh *const target, const XMLCh *const data) override {
    if (bodyAt_ == 0 || faultAt_ != 0 || fault_)
      return;
    write(u"<?").write(target);
    if (data)
      write(u" ").write(data);
    write(u"?>");
  }

private:
  // The texts of a SOAP 1.1 Fault (faultcode, faultstring) and of a SOAP 1.2 one (Code/Value,
  // Reason/Text); the first of each.
  void startInFault(const XMLCh *local) {
    const int level = depth_ - faultAt_;
    if (level == 1) {
      if (XMLString::equals(local, u"faultcode") && code_.empty())
        collect_ = &code_;
      else if (XMLString::equals(local, u"faultstring") && string_.empty())
        collect_ = &string_;
      inCode_ = XMLString::equals(local, u"Code");
      inReason_ = XMLString::equals(local, u"Reason");
    } else if (level == 2) {
      if (inCode_ && XMLString::equals(local, u"Value") && code_.empty())
        collect_ = &code_;
      else if (inReason_ && XMLString::equals(local, u"Text") && string_.empty())
        collect_ = &string_;
    }
  }

  SoapHandler &write(const XMLCh *text) {
    output_.write(text);
    return *this;
  }

  XmlOutput output_;
  int depth_ = 0;
  int envelopeAt_ = 0; // the depth of the envelope that is open (0: none)
  int bodyAt_ = 0;     // the depth of the body that is open (0: none)
  int faultAt_ = 0;    // the depth of the Fault that is open (0: none)
  bool elements_ = false;
  bool fault_ = false;
  bool inCode_ = false;
  bool inReason_ = false;
  std::u16string *collect_ = nullptr;
  std::u16string code_;
  std::u16string string_;
};

// text as XML text in ISO-8859-1, escaped, with character references for what that cannot hold.
QrxText escaped_text(const std::u16string &text) {
  XmlOutput output;
  qrx_xml_write_escaped(*output.formatter, *output.target, text.data(), text.size(),
                        XMLFormatter::StdEscapes);
  QrxText written(output.target->takeText());
  if (!written)
    throw QrxOutOfMemory();
  return written;
}

// How an answer is read: the encoding its parse is forced to, and whether that is one whose bytes
// are the characters (ISO-8859-1, as the library has always read answers).
struct AnswerReading {
  XmlText encoding; // null: ISO-8859-1 when latin1, else the parse finds it itself (UTF-16)
  bool latin1 = true;
};

// Whether name can be an encoding's name at all: the declaration's grammar for one (a letter,
// then letters, digits, '.', '_' and '-'), and no longer than the names converters have. A name
// from the Manager goes no further otherwise: the converters copy it into a block of their own.
bool encoding_name(const std::string &name) {
  if (name.empty() || name.size() > 40 || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

// Whether the parser has a transcoder for the encoding called name.
bool known_encoding(const XMLCh *name) {
  XMLTransService::Codes code = XMLTransService::Ok;
  std::unique_ptr<XMLTranscoder> transcoder(
      XMLPlatformUtils::fgTransService->makeNewTranscoderFor(name, code, 1024));
  return transcoder && code == XMLTransService::Ok;
}

// The reading of the text: by the encoding its declaration names, else charset, else ISO-8859-1.
// The names of ISO-8859-1 and of the encodings that read as it has always been read are forced
// to ISO-8859-1, and so is a name that the parser does not know.
AnswerReading reading_of(const char *text, const char *charset) {
  AnswerReading reading;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
  if ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE)) {
    reading.latin1 = false;
    return reading;
  }
  const bool utf8Mark = bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
  std::string name;
  QrxXmlDeclaration declaration;
  if (qrx_xml_read_declaration(text, utf8Mark ? 3 : 0, &declaration) == QrxDeclarationRead::kRead &&
      declaration.hasEncoding)
    name.assign(text + declaration.encoding, declaration.encodingLength);
  else if (utf8Mark)
    name = "UTF-8";
  else if (charset)
    name = charset;
  const QrxAsciiReading ascii = qrx_xml_encoding_reading(name.data(), name.size());
  if (encoding_name(name) && ascii != QrxAsciiReading::kSingleByte) {
    XmlText wide(qrx_xml_transcode(name.c_str()));
    if (!wide)
      throw QrxOutOfMemory();
    if (ascii == QrxAsciiReading::kUtf8 || known_encoding(wide.get())) {
      reading.encoding = std::move(wide);
      reading.latin1 = false;
      return reading;
    }
  }
  return reading;
}

// A document in text that was decoded from another encoding and now holds bytes of ISO-8859-1
// says so in its declaration: one that names another encoding, or none, gives way to the
// library's own.
QrxText declared_latin1(QrxText text) {
  const char *t = text.get();
  bool high = false;
  for (const char *p = t; *p && !high; ++p)
    high = static_cast<unsigned char>(*p) >= 0x80;
  if (!high)
    return text;
  QrxXmlDeclaration declaration;
  size_t rest = 0;
  if (qrx_xml_read_declaration(t, 0, &declaration) == QrxDeclarationRead::kRead) {
    if (declaration.hasEncoding &&
        qrx_xml_encoding_reading(t + declaration.encoding, declaration.encodingLength) ==
            QrxAsciiReading::kSingleByte)
      return text;
    rest = declaration.end;
  }
  QrxText declared(qrx_str_format("%s%s", QRX_XML_DECLARATION, t + rest));
  if (!declared)
    throw QrxOutOfMemory();
  return declared;
}

} // namespace

namespace {

// The reference for each byte of a document in the envelope's body, as the formatter escapes the
// document's ISO-8859-1 characters: the five predefined ones, every other byte as it is.
struct BodyEscapes {
  const char *reference[256] = {};
  unsigned char length[256] = {};
  char padded[256][8] = {}; // the reference, or the byte itself, in a block of eight
  BodyEscapes() {
    for (unsigned c = 0; c < 256; ++c) {
      reference[c] = qrx_escape_ref(QRX_ESCAPE_XML_TEXT, static_cast<unsigned char>(c));
      length[c] = reference[c] ? static_cast<unsigned char>(std::strlen(reference[c])) : 1;
      if (reference[c] && length[c] <= 8)
        std::memcpy(padded[c], reference[c], length[c]);
      else
        padded[c][0] = static_cast<char>(c);
    }
  }
};

const BodyEscapes &body_escapes() {
  static const BodyEscapes escapes;
  return escapes;
}

size_t narrow_length(const XMLCh *text) { return std::char_traits<char16_t>::length(text); }

// Writes the ASCII text at out, one byte a character; where it ends.
char *narrow(char *out, const XMLCh *text) {
  for (; *text; ++text)
    *out++ = static_cast<char>(*text);
  return out;
}

} // namespace

QrxText qrx_xml_soap_wrap(const char *document, bool standard) {
  if (!document)
    return nullptr;
  // The envelope in bytes, sized first and written once: the document's characters are its bytes
  // read as ISO-8859-1, which the envelope's own encoding writes back as the same bytes.
  const BodyEscapes &escapes = body_escapes();
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(document);
  const size_t count = std::strlen(document);
  size_t body = 0, at = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each escaped character adds its reference's length less one.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
  // The lengths added are summed across the bytes by the vector unit itself, with no count of
  // bits (which a plain x86-64 build calls a function for).
  __m128i added = _mm_setzero_si128();
  for (; at + 16 <= count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
    const __m128i four = _mm_and_si128(_mm_cmpeq_epi8(v, amp), _mm_set1_epi8(4));
    const __m128i three =
        _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_set1_epi8(3));
    const __m128i five = _mm_and_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quot), _mm_cmpeq_epi8(v, apos)), _mm_set1_epi8(5));
    added = _mm_add_epi64(
        added, _mm_sad_epu8(_mm_or_si128(_mm_or_si128(four, three), five), _mm_setzero_si128()));
    body += 16;
  }
  body += static_cast<size_t>(_mm_cvtsi128_si64(added)) +
          static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(added, added)));
#endif
  for (; at < count; ++at)
    body += escapes.length[bytes[at]];
  const XMLCh *const opening[] = {kDeclaration, standard ? kStandardEnvelopeStart : kEnvelopeStart,
                                  u"<", kBodyName, u">"};
  const XMLCh *const closing[] = {u"</", kBodyName, u">", u"</", kEnvelopeName, u">"};
  size_t frame = 0;
  for (const XMLCh *part : opening)
    frame += narrow_length(part);
  for (const XMLCh *part : closing)
    frame += narrow_length(part);
  // A document that cannot be written whole still travels in a complete envelope.
  // Sixteen bytes more than it holds, for the copies of a fixed size below.
  QrxText envelope(static_cast<char *>(qrx_mem_alloc(frame + body + 1 + 16)));
  if (!envelope) {
    body = 0;
    envelope.reset(static_cast<char *>(qrx_mem_alloc(frame + 1)));
    if (!envelope)
      return nullptr;
  }
  char *out = envelope.get();
  for (const XMLCh *part : opening)
    out = narrow(out, part);
  size_t i = 0;
  if (body != 0) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, each run between the bytes to escape moved by a copy of a fixed
    // size: what such a copy writes past the run is written over by what follows.
    alignas(16) unsigned char block[32] = {};
    for (; i + 16 <= count; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)),
                                    _mm_cmpeq_epi8(v, apos)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      _mm_store_si128(reinterpret_cast<__m128i *>(block), v);
      unsigned from = 0;
      while (mask != 0) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        mask &= mask - 1;
        std::memcpy(out, block + from, 16);
        out += k - from;
        std::memcpy(out, escapes.padded[block[k]], 8);
        out += escapes.length[block[k]];
        from = k + 1;
      }
      std::memcpy(out, block + from, 16);
      out += 16 - from;
    }
#endif
    for (; i < count; ++i) {
      const unsigned char c = bytes[i];
      if (!escapes.reference[c]) {
        *out++ = static_cast<char>(c);
      } else {
        std::memcpy(out, escapes.reference[c], escapes.length[c]);
        out += escapes.length[c];
      }
    }
  }
  for (const XMLCh *part : closing)
    out = narrow(out, part);
  *out = '\0';
  return envelope;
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

void qrx_xml_soap_answer_prove(const char *document, size_t available, QrxPlainProgress *progress) {
  if (kQrxXmlFromBytes)
    qrx_xml_plain_body_prove(document, available, "SOAP-ENV:Envelope", "SOAP-ENV:Body", progress);
}

QrxSoapBody qrx_xml_soap_answer(char *block, size_t offset, const char *charset, uint64_t deadline,
                                const QrxPlainProgress *progress) {
  QrxSoapBody body{nullptr, QrxParseEnd::kMalformed};
  QrxText held(block);
  if (!held)
    return body;
  try {
    AnswerReading reading = reading_of(block + offset, charset);
    // Most answers carry their reply as escaped text in the library's own names, which their
    // bytes can tell without a parse.
    size_t length = 0;
    if (kQrxXmlFromBytes && reading.latin1 &&
        qrx_xml_plain_body(block, offset, "SOAP-ENV:Envelope", "SOAP-ENV:Body", &length,
                           progress)) {
      body.end = qrx_xml_end_by(deadline);
      if (body.end == QrxParseEnd::kDone)
        body.text = qrx_str_cut(std::move(held), length);
      return body;
    }
    XmlText id(qrx_xml_wide_buffer_id());
    if (!id)
      throw QrxOutOfMemory();
    InPlaceSource source(block, offset, id.get());
    // Named only here: the answers read from their bytes need no name of the encoding.
    if (reading.latin1)
      source.setEncoding(XMLUni::fgISO88591EncodingString);
    else if (reading.encoding)
      source.setEncoding(reading.encoding.get());
    std::unique_ptr<BufferFormatTarget> target(new BufferFormatTarget(block, source));
    static_cast<void>(held.release());
    SoapHandler handler(std::move(target));
    body.end = qrx_xml_read(source, handler, deadline);
    if (body.end != QrxParseEnd::kDone)
      return body;
    if (handler.fault()) {
      body.fault = true;
      body.faultString = escaped_text(handler.faultString());
      body.faultCode = escaped_text(handler.faultCode());
      return body;
    }
    body.text = handler.bodyText();
    if (!reading.latin1 && !handler.elements())
      body.text = declared_latin1(std::move(body.text));
  } catch (...) {
    body.text.reset();
    body.fault = false;
    body.end = qrx_xml_parse_end_caught();
  }
  return body;
}

QrxParsedText qrx_xml_reply_data(const char *reply, uint64_t deadline) {
  return qrx_xml_extract(reply, "vorel", "replydata", deadline);
}
