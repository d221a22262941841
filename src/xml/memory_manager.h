// The memory manager that Xerces-C is started with.
#pragma once
#include <xercesc/framework/MemoryManager.hpp>

// Null (Xerces-C's own manager) in ordinary builds.
xercesc::MemoryManager *qrx_xml_memory_manager();
