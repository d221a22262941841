// The XML runtime on Xerces-C: start and stop, the ISO-8859-1 transcoder, ids for in-memory
// input sources, and the growing output buffer behind every formatter.
#pragma once
#include <cstdint>
#include <xercesc/framework/XMLFormatter.hpp>

// Starts Xerces-C, the XML mutex and the transcoder: 0, or -1 with nothing held.
int qrx_xml_init();
// Releases the transcoder and the mutex and terminates Xerces-C.
void qrx_xml_terminate();
// A new id "pid_counter" from operator new[] (release with delete[]); null when memory runs out.
char *qrx_xml_buffer_id();
// text as XMLCh, one character per byte, from operator new[] (release with delete[]); null for
// null or when memory runs out.
XMLCh *qrx_xml_transcode(const char *text);

// Collects what one XMLFormatter writes, as a NUL-terminated text in a heap block that grows in
// steps of 8192 bytes. Throws "out of memory" (const char*) when it cannot grow.
class BufferFormatTarget : public xercesc::XMLFormatTarget {
public:
  BufferFormatTarget();
  ~BufferFormatTarget() override;
  BufferFormatTarget(const BufferFormatTarget &) = delete;
  BufferFormatTarget &operator=(const BufferFormatTarget &) = delete;

  void writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                  xercesc::XMLFormatter *const formatter) override;
  // Empties the text and keeps the block.
  void reset();
  // The text so far, owned by the target.
  const char *text() const { return buffer_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }

private:
  char *buffer_;
  uint32_t capacity_;
  uint32_t length_;
};

// Makes an XMLFormatter over target as every formatter of the library is made: ISO-8859-1
// output, no escapes, character references for what ISO-8859-1 cannot hold. Caller deletes it.
xercesc::XMLFormatter *qrx_xml_new_formatter(BufferFormatTarget *target);

// Test hook: while set, qrx_xml_init fails as if Xerces-C could not start.
void qrx_xml_set_init_failure(bool fail);
