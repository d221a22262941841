// Small string helpers and a line reader.
#pragma once
#include <cstddef>

// Lower-cases ASCII A-Z in place; returns text (null stays null).
char *qrx_str_lower(char *text);
// Length in bytes; 0 for null.
size_t qrx_str_len(const char *text);
// Copies the next line (with its line feed) or the next piece of at most max bytes from *cursor
// into buffer (max + 1 bytes) and moves *cursor past it. Null when cursor is null or the text is
// used up.
char *qrx_str_readline(char *buffer, size_t max, const char **cursor);

// The text that snprintf(format, ...) would write, as a heap string sized by the format itself;
// null when the format fails or memory runs out.
char *qrx_str_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
