#include "xml/memory_manager.h"

xercesc::MemoryManager *qrx_xml_memory_manager() { return nullptr; }
