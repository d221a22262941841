// SPDX-License-Identifier: MIT
#include "xml/memory_manager.h"

#ifdef QUORIX_TORTURE
#include <cstdlib>
#include <xercesc/util/OutOfMemoryException.hpp>

#include "util/torture.h"

using namespace xercesc;

namespace {

// Xerces-C builds its exceptions with this one; it never fails, so that an exception about
// running out of memory can itself still be made.
class PlainMemoryManager : public MemoryManager {
public:
  MemoryManager *getExceptionMemoryManager() override { return this; }
  void *allocate(XMLSize_t size) override {
    void *block = std::malloc(size == 0 ? 1 : size);
    if (!block)
      throw OutOfMemoryException();
    return block;
  }
  void deallocate(void *block) override { std::free(block); }
};

// Fails where the torture hooks say so, as Xerces-C expects: by throwing, never by returning null.
class TortureMemoryManager : public PlainMemoryManager {
public:
  MemoryManager *getExceptionMemoryManager() override { return &plain_; }
  void *allocate(XMLSize_t size) override {
    if (qrx_torture_refuse(QRX_TORTURE_XML))
      throw OutOfMemoryException();
    return PlainMemoryManager::allocate(size);
  }

private:
  PlainMemoryManager plain_;
};

TortureMemoryManager manager;

} // namespace

xercesc::MemoryManager *qrx_xml_memory_manager() { return &manager; }
#else
xercesc::MemoryManager *qrx_xml_memory_manager() { return nullptr; }
#endif
