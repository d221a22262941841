// SPDX-License-Identifier: MIT
// The memory manager that Xerces-C is started with.
#pragma once
#include <xercesc/framework/MemoryManager.hpp>

// Null (Xerces-C's own manager) in ordinary builds; in the torture build a manager whose
// allocations count towards the torture hooks (util/torture.h) and fail where they say.
xercesc::MemoryManager *qrx_xml_memory_manager();
