// Reply data of a reply document, in the form of a reply format.
#pragma once

// Format 0: the XML declaration followed by the content of replydata (null when there is none).
// Any other format: the texts of all htmldata elements joined ("" when there are none).
// Heap string, or null when memory runs out.
char *httpcli_reply_body(const char *reply, int format);
// The texts of a list (null: none) joined as the htmldata texts of a reply are: a heap string,
// "" for none, or null when memory runs out. The list stays the caller's.
char *httpcli_join_texts(char *const *texts);
