// The XML runtime on Xerces-C: start and stop, the ISO-8859-1 transcoder, ids for in-memory
// input sources, the Xerces-C objects kept across calls, and the one signal of running out of
// memory inside the XML side.
#pragma once
#include <atomic>
#include <memory>
#include <xercesc/util/XercesDefs.hpp>

// Thrown inside the XML side wherever the library's own allocation fails (a target that cannot
// grow, a copy or a name that cannot be made); never leaves it.
struct QrxOutOfMemory {};

// Starts Xerces-C, the XML mutex and the transcoder: 0, or -1 with nothing held.
int qrx_xml_init();
// Releases the transcoder and the mutex and terminates Xerces-C.
void qrx_xml_terminate();
// Around fork(), called by the client's handlers while they hold the client lock: the XML mutex
// is taken before, given back in the parent and made free in the child, whose ids then carry its
// own process id.
void qrx_xml_before_fork();
void qrx_xml_after_fork(bool child);
// A new id "pid_counter" from operator new[] (release with delete[]); null when memory runs out.
char *qrx_xml_buffer_id();
// The same id as XMLCh, as an input source takes it without a transcoder of the system's own
// (release with delete[]); null when memory runs out.
XMLCh *qrx_xml_wide_buffer_id();
// text as XMLCh, one character per byte, from operator new[] (release with delete[]); null for
// null or when memory runs out.
XMLCh *qrx_xml_transcode(const char *text);

// An owned XMLCh text or id from the functions above.
using XmlText = std::unique_ptr<XMLCh[]>;
// qrx_xml_transcode(text) owned; throws QrxOutOfMemory where that gives null (null text too).
XmlText qrx_xml_transcode_or_throw(const char *text);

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
// OutOfMemoryException, std::bad_alloc or QrxOutOfMemory). The one place that tells them apart.
bool qrx_xml_out_of_memory_caught();
