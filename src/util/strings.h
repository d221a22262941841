// Texts formatted to their own size.
#pragma once
#include <cstddef>

// The text that snprintf(format, ...) would write, as a heap string sized by the format itself;
// null when the format fails or memory runs out.
char *qrx_str_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
