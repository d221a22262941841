// SPDX-License-Identifier: MIT
// Texts formatted to their own size.
#pragma once
#include <cstddef>

#include "util/memory.h"

// The text that snprintf(format, ...) would write, as a heap string sized by the format itself;
// null when the format fails or memory runs out.
QrxText qrx_str_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
