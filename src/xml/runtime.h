// The XML runtime on Xerces-C: start and stop, the ISO-8859-1 transcoder, ids for in-memory
// input sources, and the growing output buffer behind every formatter.
#pragma once
#include <atomic>
#include <cstdint>
#include <xercesc/framework/XMLFormatter.hpp>

// Starts Xerces-C, the XML mutex and the transcoder: 0, or -1 with nothing held.
int qrx_xml_init();
// Releases the transcoder and the mutex and terminates Xerces-C.
void qrx_xml_terminate();
// A new id "pid_counter" from operator new[] (release with delete[]); null when memory runs out.
char *qrx_xml_buffer_id();
// The same id as XMLCh, as an input source takes it without a transcoder of the system's own
// (release with delete[]); null when memory runs out.
XMLCh *qrx_xml_wide_buffer_id();
// text as XMLCh, one character per byte, from operator new[] (release with delete[]); null for
// null or when memory runs out.
XMLCh *qrx_xml_transcode(const char *text);

// How many leading bytes of a block a reader has taken in already, so that they may be written
// over; it only ever grows.
class ConsumedBytes {
public:
  virtual uint64_t consumed() const = 0;

protected:
  ~ConsumedBytes() = default;
};

// Collects what one XMLFormatter writes, as a NUL-terminated text in a heap block that grows in
// steps of 8192 bytes. Throws "out of memory" (const char*) when it cannot grow.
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
  const char *text() const { return buffer_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  // Hands the text over as a heap string cut to its length, so that a large text is not copied;
  // the target is left without a block and takes no more writes. Null when it has none.
  char *release();
  // The text as a heap string for the target's last use: a copy of a short text, the block
  // itself (release) for a long one. Null when memory runs out.
  char *takeText();
  // Appends characters that are all within ISO-8859-1 (each below 256) as the bytes of the same
  // value: what the formatter writes for them without escapes, without going through it.
  void writeLatin1(const XMLCh *chars, XMLSize_t count);
  // Appends the leading characters of chars that are within ISO-8859-1 as writeLatin1 does, up
  // to the first one beyond it; how many it took (all count when there is none beyond).
  XMLSize_t writeLatin1Prefix(const XMLCh *chars, XMLSize_t count);

  // Whether the text is still in the block that the target was given.
  bool inPlace() const { return reader_ != nullptr; }

private:
  // Makes room for need bytes ahead of the terminator.
  void reserve(uint64_t need);
  // The same for a text still in place: room up to what the reader has consumed, or the move
  // into a block of the target's own.
  void reserveInPlace(uint64_t need);
  // The capacity that holds need bytes after one of capacity bytes.
  static uint64_t grownCapacity(uint64_t need, uint64_t capacity);

  char *buffer_;
  uint32_t capacity_;
  uint32_t length_;
  // A target in place: the reader whose consumed bytes it may write over.
  const ConsumedBytes *reader_ = nullptr;
  // The block given to the target, held until it is handed over or released with the target.
  char *givenBlock_ = nullptr;
};

// Makes an XMLFormatter over target as every formatter of the library is made: ISO-8859-1
// output, no escapes, character references for what ISO-8859-1 cannot hold. Caller deletes it.
xercesc::XMLFormatter *qrx_xml_new_formatter(BufferFormatTarget *target);

// Writes character data through formatter into its target as formatter.formatBuf(chars, count,
// NoEscapes, DefaultUnRep) would: runs of ISO-8859-1 characters go straight into the target, and
// only characters beyond it go through the formatter, which writes them as character references.
void qrx_xml_write_text(xercesc::XMLFormatter &formatter, BufferFormatTarget &target,
                        const XMLCh *chars, XMLSize_t count);

// Writes chars with the escapes of style (StdEscapes, AttrEscapes, CharEscapes) through formatter
// into its target, exactly as formatter.formatBuf(chars, count, style, DefaultUnRep) would: for a
// text within ISO-8859-1, the runs between the characters to escape go straight into the target
// and only those characters go through the formatter; any other text goes through it whole.
void qrx_xml_write_escaped(xercesc::XMLFormatter &formatter, BufferFormatTarget &target,
                           const XMLCh *chars, XMLSize_t count,
                           xercesc::XMLFormatter::EscapeFlags style);

// A Xerces-C object (a parser, a reader with its settings) kept across scans, so that a scan does
// not pay for making and destroying one. The runtime releases every kept object when it stops,
// before Xerces-C terminates; the next use after a new start makes a new one.
class KeptBase {
public:
  virtual void destroy() = 0;

protected:
  ~KeptBase() = default;
};
// Has qrx_xml_terminate destroy kept; false when no more can be registered (the object is then
// not kept beyond its use).
bool qrx_xml_keep(KeptBase *kept);

// One kept object of type T, lent to one user at a time. The calls of the library are serialised
// by the client lock; a second user at the same time (a direct caller on another thread, or a
// scan inside a scan) finds it lent out and makes one of its own.
template <class T> class Kept : public KeptBase {
public:
  // The kept object, made with make() when there is none; null while it is lent out. What make
  // throws goes to the caller, and nothing is then lent.
  template <class Make> T *lend(Make make) {
    if (lent_.exchange(true, std::memory_order_acquire))
      return nullptr;
    if (!object_) {
      try {
        object_ = make();
      } catch (...) {
        lent_.store(false, std::memory_order_release);
        throw;
      }
      if (!registered_)
        registered_ = qrx_xml_keep(this);
    }
    return object_;
  }
  // Ends the lending; an object whose state is not known after a failure is destroyed.
  void giveBack(bool broken) {
    if (broken || !registered_)
      destroy();
    lent_.store(false, std::memory_order_release);
  }
  void destroy() override {
    delete object_;
    object_ = nullptr;
  }

private:
  std::atomic<bool> lent_{false};
  bool registered_ = false;
  T *object_ = nullptr;
};

// Inside a catch block: whether the exception being handled means that memory ran out (Xerces-C's
// OutOfMemoryException, std::bad_alloc, or the library's own "out of memory").
bool qrx_xml_out_of_memory_caught();
// The calling thread's note that the current query ran out of memory; cleared as a query begins.
void qrx_xml_note_out_of_memory(bool ranOut);
bool qrx_xml_noted_out_of_memory();

// Test hook: while set, qrx_xml_init fails as if Xerces-C could not start.
void qrx_xml_set_init_failure(bool fail);
