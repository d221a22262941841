// SPDX-License-Identifier: MIT
// What the end-to-end tests share: the library started once per process, the last reply and the
// last fault as strings, and request documents aimed at a test Manager.
#pragma once
#include <string>

#include "quorix.h"

// Starts the library for the whole test program (the library starts once per process).
void start_library_once();

// The text quorixWriteLastReply / quorixWriteLastFault hands over, or "<none>" when the slot is
// empty. Either call empties its slot.
std::string take_last_reply();
std::string take_last_fault();

// The text in a session's last-reply or last-fault slot (left there), or "<none>" when it is
// empty.
std::string session_reply(QuorixSession *session);
std::string session_fault(QuorixSession *session);

// A request document of the dialect: server host (may be empty: no server element), the reply
// format of requestdata (may be empty: no format attribute) and the request data.
std::string request_doc(const std::string &server, const std::string &format = "xml",
                        const std::string &data = "<status/>");

// The faultstring and faultcode of a fault document ("" when absent).
std::string fault_text(const std::string &fault);
std::string fault_code(const std::string &fault);

// The plain-text error page of raw mode for a fault text.
std::string text_page(const std::string &message);

inline char *c(std::string &s) { return &s[0]; }
