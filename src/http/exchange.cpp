// SPDX-License-Identifier: MIT
#include "http/exchange.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <zlib.h>

#include "util/buffer.h"
#include "util/cursor.h"
#include "util/strings.h"
#include "xml/documents.h"
#include "xml/envelope.h"

namespace {

const char kRequestHeader[] = "POST /quorix/manager/soap/ HTTP/1.1\n"
                              "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\n"
                              "Host: %s\n"
                              "Connection: close\n"
                              "Content-Type: text/xml; charset=\"iso-8859-1\"\n"
                              "Content-Length: %lu\n"
                              "SOAPAction: /quorix/internal/request\n"
                              "\n";

// The standard profile's header: the fixed one with CR LF line ends and a request target of the
// caller's (the Manager's path, or its absolute form through a proxy), and no content coding.
const char kStandardHeader[] = "POST %s HTTP/1.1\r\n"
                               "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\r\n"
                               "Host: %s\r\n"
                               "Connection: close\r\n"
                               "Content-Type: text/xml; charset=\"iso-8859-1\"\r\n"
                               "Content-Length: %lu\r\n"
                               "SOAPAction: /quorix/internal/request\r\n"
                               "Accept-Encoding: identity\r\n"
                               "\r\n";
// The fixed header with a request target of the caller's, for a request through a proxy.
const char kTargetHeader[] = "POST %s HTTP/1.1\n"
                             "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\n"
                             "Host: %s\n"
                             "Connection: close\n"
                             "Content-Type: text/xml; charset=\"iso-8859-1\"\n"
                             "Content-Length: %lu\n"
                             "SOAPAction: /quorix/internal/request\n"
                             "\n";
const char kConnectRequest[] = "CONNECT %s HTTP/1.1\r\n"
                               "Host: %s\r\n"
                               "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\r\n"
                               "\r\n";

const char kTimeoutFault[] = "Request timeout or incomplete replydata.";
const char kVersionFault[] = "Invalid HTTP version sent from server.";
const char kStatusFault[] = "HTTP fault, probably talking to unknown server.";
const char kNoBodyFault[] = "No HTTP body sent from server.";
const int kHttpClientCode = 2002;

// The status line is "HTTP/1.x" and one more character; the status starts after them.
const size_t kStatusOffset = 9;
// The longest header block taken, from the status line to its empty line: a Manager that sends
// header lines without end gets no further than this.
const size_t kHeaderMax = 64 * 1024;

HttpAnswer failure(const char *message, int code) {
  return HttpAnswer{HttpAnswer::kFailure, 0, message, code};
}

// The number at from as atoi reads it (white space, optional sign, digits), kept within int.
int leading_number(const char *bytes, size_t from, size_t length) {
  QrxCursor cursor = qrx_cursor(bytes + from, from < length ? length - from : 0);
  qrx_cursor_skip_spaces(cursor);
  const bool negative = qrx_cursor_take_sign(cursor);
  const QrxNumber number = qrx_cursor_take_decimal(cursor);
  const long long limit = static_cast<long long>(INT_MAX) + 1;
  const long long value = number.overflowed || number.value > static_cast<unsigned long long>(limit)
                              ? limit
                              : static_cast<long long>(number.value);
  if (negative)
    return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The bytes are read as the text they hold: a NUL byte ends them as their end does. Only the
// bytes the reading reaches are looked at, so a large body costs nothing here.
struct Bytes {
  const char *data;
  size_t length;
  bool ends(size_t at) const { return at >= length || data[at] == '\0'; }
  // The end of the text from at on.
  size_t text_end(size_t at) const { return at + strnlen(data + at, length - at); }
};

bool known_version(const Bytes &bytes) {
  static const char kVersion[] = "HTTP/1.";
  for (size_t at = 0; at < sizeof kVersion - 1; ++at)
    if (bytes.ends(at) || bytes.data[at] != kVersion[at])
      return false;
  const char minor = bytes.ends(7) ? '\0' : bytes.data[7];
  return minor == '0' || minor == '1';
}

enum class Coding : unsigned char { kIdentity, kGzip, kDeflate };

// What the reading takes from the header block. The other header lines stay unread.
struct Header {
  size_t end = 0;       // where the body starts; 0 while the block has not ended within its bound
  bool chunked = false; // the last transfer coding named is chunked
  bool encoded = false; // a Transfer-Encoding line came: Content-Length then says nothing
  bool lengthKnown = false;
  bool lengthBad = false;
  unsigned long long contentLength = 0;
  Coding coding = Coding::kIdentity;
  char charset[sizeof HttpAnswer::charset] = {};
};

// The charset parameter of a Content-Type value, lower-cased into out (left empty when there is
// none or it does not fit).
void read_charset(QrxCursor value, char (&out)[sizeof HttpAnswer::charset]) {
  while (!value.empty()) {
    QrxCursor parameter = value;
    if (qrx_cursor_take_until(value, ';', &parameter))
      qrx_cursor_take(value, ';');
    else
      value.at = value.end;
    QrxCursor name;
    if (!qrx_cursor_take_until(parameter, '=', &name))
      continue;
    qrx_cursor_take(parameter, '=');
    qrx_cursor_trim_blanks(name);
    qrx_cursor_trim_blanks(parameter);
    if (!qrx_cursor_is_word(name, "charset"))
      continue;
    if (parameter.size() >= 2 && parameter.at[0] == '"' && parameter.end[-1] == '"') {
      ++parameter.at;
      --parameter.end;
    }
    if (parameter.size() >= sizeof out)
      return;
    for (size_t i = 0; i < parameter.size(); ++i)
      out[i] = qrx_char_lower(parameter.at[i]);
    out[parameter.size()] = '\0';
    return;
  }
}

// Takes one field line [from, to), its line end left out, into header.
void read_field(const char *data, size_t from, size_t to, Header &header) {
  QrxCursor value = qrx_cursor(data + from, to - from);
  QrxCursor name;
  if (!qrx_cursor_take_until(value, ':', &name))
    return;
  qrx_cursor_take(value, ':');
  qrx_cursor_trim_blanks(value);

  if (qrx_cursor_is_word(name, "transfer-encoding")) {
    // Codings are listed in the order they were applied; only a chunked one last frames the body.
    QrxCursor last = value;
    if (const void *comma = memrchr(value.at, ',', value.size()))
      last.at = static_cast<const char *>(comma) + 1;
    qrx_cursor_skip_blanks(last);
    header.encoded = true;
    header.chunked = qrx_cursor_is_word(last, "chunked");
  } else if (qrx_cursor_is_word(name, "content-encoding")) {
    if (qrx_cursor_is_word(value, "gzip") || qrx_cursor_is_word(value, "x-gzip"))
      header.coding = Coding::kGzip;
    else if (qrx_cursor_is_word(value, "deflate"))
      header.coding = Coding::kDeflate;
  } else if (qrx_cursor_is_word(name, "content-type")) {
    read_charset(value, header.charset);
  } else if (qrx_cursor_is_word(name, "content-length")) {
    const QrxNumber length = qrx_cursor_take_decimal(value);
    const bool good = length.digits > 0 && value.empty() && !length.overflowed;
    if (!good || (header.lengthKnown && length.value != header.contentLength))
      header.lengthBad = true;
    header.lengthKnown = true;
    header.contentLength = length.value;
  }
}

// The header block from the status line on: lines end with LF or CR LF, and the first empty line
// of either kind ends the block.
Header read_header(const Bytes &bytes) {
  Header header;
  // Line by line through memchr, which looks at many bytes at once: a NUL within the bound ends
  // the text, as the end of the bytes does.
  const size_t bound = bytes.length < kHeaderMax ? bytes.length : kHeaderMax;
  size_t line = 0;
  for (;;) {
    const void *feed = line < bound ? std::memchr(bytes.data + line, '\n', bound - line) : nullptr;
    if (!feed)
      return Header();
    const size_t at = static_cast<size_t>(static_cast<const char *>(feed) - bytes.data);
    if (std::memchr(bytes.data + line, '\0', at - line))
      return Header();
    size_t stop = at;
    if (stop > line && bytes.data[stop - 1] == '\r')
      --stop;
    if (stop == line) {
      header.end = at + 1;
      return header;
    }
    // The status line is no field line.
    if (line > 0)
      read_field(bytes.data, line, stop, header);
    line = at + 1;
  }
}

// The end of the line that begins at at: the offset after its line feed, or 0 when the text ends
// first.
size_t past_line(const char *data, size_t at, size_t text) {
  const void *feed = std::memchr(data + at, '\n', text - at);
  return feed ? static_cast<size_t>(static_cast<const char *>(feed) - data) + 1 : 0;
}

// Walks the chunked body that begins at at and ends the text at text; when write is given, the
// chunk data is written there one chunk after another (write may point into data, before at).
// Chunk extensions and trailer lines are skipped. False for a body that is cut or malformed;
// otherwise *decoded is the length of the chunk data.
bool walk_chunks(const char *data, size_t at, size_t text, char *write, size_t *decoded) {
  size_t out = 0;
  for (;;) {
    QrxCursor line = qrx_cursor(data + at, text - at);
    const QrxNumber number = qrx_cursor_take_hex(line);
    const size_t size = static_cast<size_t>(number.value);
    if (number.digits == 0 || number.overflowed || size != number.value)
      return false;
    qrx_cursor_skip_blanks(line);
    at = static_cast<size_t>(line.at - data);
    if (at < text && data[at] == '\r' && at + 1 < text && data[at + 1] == '\n')
      ++at;
    else if (at < text && data[at] != ';' && data[at] != '\n')
      return false;
    at = past_line(data, at, text);
    if (at == 0)
      return false;
    if (size == 0)
      break;
    if (size > text - at)
      return false;
    if (write)
      std::memmove(write + out, data + at, size);
    out += size;
    at += size;
    if (at < text && data[at] == '\r')
      ++at;
    if (at >= text || data[at] != '\n')
      return false;
    ++at;
  }
  // The trailer section: field lines up to an empty line.
  for (;;) {
    const size_t next = past_line(data, at, text);
    if (next == 0)
      return false;
    const bool empty = next == at + 1 || (next == at + 2 && data[at] == '\r');
    at = next;
    if (empty)
      break;
  }
  *decoded = out;
  return true;
}

// Where the answer proper starts: past the interim answers (1xx) that may come before it, each a
// status line and a header block of its own.
size_t past_interim(const char *data, size_t length) {
  size_t start = 0;
  for (;;) {
    const Bytes bytes{data + start, length - start};
    if (!known_version(bytes) || bytes.ends(kStatusOffset + 2) || data[start + 8] != ' ' ||
        data[start + kStatusOffset] != '1')
      return start;
    const Header header = read_header(bytes);
    if (header.end == 0)
      return start;
    start += header.end;
  }
}

// The body [from, to) of data inflated into a new block after a copy of the bytes before it, so
// that offsets into the header stay as they were; null when it is no stream of its coding or
// would grow beyond bound. *length is the new block's length.
QrxText inflated(const char *data, size_t from, size_t to, Coding coding, size_t bound,
                 size_t *length) {
  // gzip, or deflate as a zlib stream; a raw deflate stream is tried when that is not one.
  const int window = coding == Coding::kGzip ? 15 + 16 : 15;
  for (int attempt = 0; attempt < 2; ++attempt) {
    z_stream stream{};
    if (inflateInit2(&stream, attempt == 0 ? window : -15) != Z_OK)
      return nullptr;
    QrxBuffer out;
    qrx_buf_init(&out, bound > SIZE_MAX - from ? SIZE_MAX : from + bound);
    int result = qrx_buf_addn(&out, data, from) ? Z_OK : Z_MEM_ERROR;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data + from));
    stream.avail_in = static_cast<uInt>(to - from);
    // Grown as the buffer grows; a stream that would pass the bound stops there.
    while (result == Z_OK) {
      const size_t want = 4 * (to - from) > 65536 ? 4 * (to - from) : 65536;
      size_t room = qrx_buf_capacity(&out) - qrx_buf_len(&out);
      if (room == 0 && !qrx_buf_room(&out, want) && !qrx_buf_room(&out, 1)) {
        result = Z_MEM_ERROR;
        break;
      }
      room = qrx_buf_capacity(&out) - qrx_buf_len(&out);
      if (room > (1u << 30))
        room = 1u << 30;
      stream.next_out = reinterpret_cast<Bytef *>(qrx_buf_tail(&out));
      stream.avail_out = static_cast<uInt>(room);
      result = inflate(&stream, Z_NO_FLUSH);
      qrx_buf_wrote(&out, room - stream.avail_out);
      // Without input left, a stream that is not at its end never will be.
      if (result == Z_BUF_ERROR && stream.avail_out != 0)
        break;
      if (result == Z_BUF_ERROR)
        result = Z_OK;
    }
    const bool tryRaw = result == Z_DATA_ERROR && coding == Coding::kDeflate && attempt == 0 &&
                        qrx_buf_len(&out) == from;
    inflateEnd(&stream);
    if (result == Z_STREAM_END) {
      *length = qrx_buf_len(&out);
      return qrx_buf_take(&out);
    }
    if (!tryRaw)
      return nullptr;
  }
  return nullptr;
}

} // namespace

const char kHttpManagerPath[] = "/quorix/manager/soap/";

QrxText httpcli_build_request(const char *document, const char *peerAddress) {
  HttpRequestShape shape;
  shape.host = peerAddress;
  return httpcli_build_request(document, shape);
}

QrxText httpcli_build_request(const char *document, const HttpRequestShape &shape) {
  if (!shape.host)
    return nullptr;
  QrxText envelope = qrx_xml_soap_wrap(document, shape.standard);
  if (!envelope)
    return nullptr;
  const size_t envelopeLength = std::strlen(envelope.get());
  const unsigned long length = static_cast<unsigned long>(envelopeLength);
  const char *target = shape.target ? shape.target : kHttpManagerPath;
  QrxText header = shape.standard ? qrx_str_format(kStandardHeader, target, shape.host, length)
                   : shape.target ? qrx_str_format(kTargetHeader, target, shape.host, length)
                                  : qrx_str_format(kRequestHeader, shape.host, length);
  if (!header)
    return nullptr;
  // One block sized for both; the envelope goes in by a plain copy, where the formatter would
  // write it byte by byte.
  QrxBuffer request;
  qrx_buf_init(&request, SIZE_MAX, std::strlen(header.get()) + envelopeLength);
  if (!qrx_buf_add(&request, header.get()) ||
      !qrx_buf_addn(&request, envelope.get(), envelopeLength))
    return nullptr;
  return qrx_buf_take(&request);
}

QrxText httpcli_build_connect(const char *authority) {
  if (!authority)
    return nullptr;
  return qrx_str_format(kConnectRequest, authority, authority);
}

int httpcli_connect_answer(const char *bytes, size_t length, size_t *end) {
  const char *blank = nullptr;
  for (const char *at = bytes; at && (at = static_cast<const char *>(std::memchr(
                                          at, '\n', length - static_cast<size_t>(at - bytes))));) {
    ++at;
    const size_t rest = length - static_cast<size_t>(at - bytes);
    if (rest >= 1 && at[0] == '\n') {
      blank = at + 1;
      break;
    }
    if (rest >= 2 && at[0] == '\r' && at[1] == '\n') {
      blank = at + 2;
      break;
    }
  }
  if (!blank)
    return length > kHeaderMax ? 0 : -1;
  *end = static_cast<size_t>(blank - bytes);
  if (*end > kHeaderMax || length < kStatusOffset + 3 || std::memcmp(bytes, "HTTP/1.", 7) != 0)
    return 0;
  int status = 0;
  for (size_t i = kStatusOffset; i < kStatusOffset + 3; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9')
      return 0;
    status = status * 10 + (bytes[i] - '0');
  }
  return status;
}

HttpAnswer httpcli_read_answer(QrxText &block, size_t length, size_t bound,
                               const HttpFraming *framing) {
  char *data = block.get();
  if (!data)
    length = 0;
  if (Bytes{data, length}.ends(0))
    return httpcli_no_answer();
  // The header block that the receiving has read already is not read again.
  const bool framed = framing && framing->headerEnd != 0 && framing->headerEnd <= length;
  // Interim answers are dropped from the bytes, so that the answer proper starts the block.
  const size_t interim = framed ? framing->interim : past_interim(data, length);
  if (interim > 0) {
    std::memmove(data, data + interim, length - interim + 1);
    length -= interim;
  }
  Bytes bytes{data, length};
  if (!known_version(bytes))
    return failure(kVersionFault, kHttpClientCode);

  Header header;
  if (framed) {
    header.end = framing->headerEnd - interim;
    header.chunked = framing->chunked;
    header.coding = static_cast<Coding>(framing->coding);
    std::memcpy(header.charset, framing->charset, sizeof header.charset);
  } else {
    header = read_header(bytes);
  }
  // A body in a content coding is binary: it ends where the bytes end, not at a NUL byte.
  const bool coded = header.end != 0 && header.coding != Coding::kIdentity;
  size_t bodyEnd = header.end == 0 ? 0 : coded ? length : bytes.text_end(header.end);
  if (header.end != 0 && header.chunked) {
    size_t decoded = 0;
    if (!walk_chunks(data, header.end, bodyEnd, data + header.end, &decoded))
      return failure(kTimeoutFault, kHttpClientCode);
    // The framing took more bytes than the data it carried, so the terminator fits.
    data[header.end + decoded] = '\0';
    bodyEnd = header.end + decoded;
  }
  if (coded && bodyEnd > header.end) {
    size_t inflatedLength = 0;
    QrxText decoded = inflated(data, header.end, bodyEnd, header.coding, bound, &inflatedLength);
    if (!decoded)
      return failure(kTimeoutFault, kHttpClientCode);
    block = std::move(decoded);
    data = block.get();
    length = inflatedLength;
    bytes = Bytes{data, length};
  }

  HttpAnswer answer{HttpAnswer::kBody, header.end, nullptr, 0};
  std::memcpy(answer.charset, header.charset, sizeof answer.charset);
  // An answer that ends before the status has none, and so no status 200 either.
  const bool hasStatus = !bytes.ends(kStatusOffset - 1) && !bytes.ends(kStatusOffset);
  if (!hasStatus || length < kStatusOffset + 3 ||
      std::memcmp(data + kStatusOffset, "200", 3) != 0) {
    // A Manager may send its own fault with an error status; any other document is no answer.
    const size_t text = bytes.text_end(0);
    const int status = hasStatus ? leading_number(data, kStatusOffset, text) : 0;
    const void *xml = memmem(data, text, QRX_XML_DECLARATION, sizeof QRX_XML_DECLARATION - 1);
    answer.message = kStatusFault;
    answer.faultCode = status;
    if (xml) {
      answer.kind = HttpAnswer::kDocument;
      answer.offset = static_cast<size_t>(static_cast<const char *>(xml) - data);
    } else {
      answer.kind = HttpAnswer::kFailure;
      answer.offset = 0;
    }
    answer.body = header.end != 0 && !bytes.ends(header.end) ? header.end : 0;
    return answer;
  }

  if (header.end == 0 || bytes.ends(header.end))
    return failure(kNoBodyFault, kHttpClientCode);
  return answer;
}

HttpAnswer httpcli_no_answer() { return failure(kTimeoutFault, kHttpClientCode); }

HttpAnswer httpcli_no_body() { return failure(kNoBodyFault, kHttpClientCode); }

bool httpcli_answer_whole(const char *data, size_t length) {
  if (!data || Bytes{data, length}.ends(0))
    return false;
  const size_t interim = past_interim(data, length);
  data += interim;
  length -= interim;
  const Bytes bytes{data, length};
  if (!known_version(bytes))
    return false;
  const Header header = read_header(bytes);
  if (header.end == 0)
    return false;
  const size_t text = bytes.text_end(header.end);
  if (header.chunked) {
    size_t decoded = 0;
    return walk_chunks(data, header.end, text, nullptr, &decoded);
  }
  return !header.encoded && header.lengthKnown && !header.lengthBad &&
         text - header.end >= header.contentLength;
}

bool httpcli_answer_complete(const char *data, size_t length, HttpFraming *framing) {
  if (!data || length == 0)
    return false;
  if (framing->headerEnd == 0) {
    // The header block is read once it has ended; until then only a line feed can end it.
    if (!std::memchr(data, '\n', length))
      return false;
    const size_t interim = past_interim(data, length);
    const Bytes bytes{data + interim, length - interim};
    if (!known_version(bytes))
      return false;
    const Header header = read_header(bytes);
    if (header.end == 0)
      return false;
    framing->headerEnd = interim + header.end;
    framing->interim = interim;
    framing->coding = static_cast<unsigned char>(header.coding);
    std::memcpy(framing->charset, header.charset, sizeof framing->charset);
    framing->chunked = header.chunked;
    framing->sized = !header.encoded && header.lengthKnown && !header.lengthBad &&
                     header.contentLength <= SIZE_MAX - framing->headerEnd;
    if (framing->sized)
      framing->end = framing->headerEnd + static_cast<size_t>(header.contentLength);
  }
  if (framing->sized)
    return length >= framing->end;
  // The last chunk and the trailer end with an empty line; only then are the chunks walked.
  if (!framing->chunked || data[length - 1] != '\n' || length < framing->headerEnd + 3 ||
      !(data[length - 2] == '\n' || (data[length - 2] == '\r' && data[length - 3] == '\n')))
    return false;
  size_t decoded = 0;
  return walk_chunks(data, framing->headerEnd, length, nullptr, &decoded);
}

QrxSoapBody httpcli_answer_text(QrxText answer, const HttpAnswer &read, uint64_t deadline,
                                const QrxPlainProgress *progress) {
  if (!answer || read.kind == HttpAnswer::kFailure)
    return {nullptr, QrxParseEnd::kMalformed};
  if (read.kind == HttpAnswer::kDocument) {
    QrxText copy = qrx_str_dup(answer.get() + read.offset);
    const QrxParseEnd end = copy ? QrxParseEnd::kDone : QrxParseEnd::kOutOfMemory;
    return {std::move(copy), end};
  }
  // The unwrapped body is written into the answer's own block, which it takes over.
  return qrx_xml_soap_answer(answer.release(), read.offset, read.charset, deadline, progress);
}
