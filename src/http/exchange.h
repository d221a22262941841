// The one HTTP/1.1 exchange with the Manager on a connected socket.
#pragma once
#include <cstdint>

#include "socket/channel.h"
#include "xml/documents.h"

// Wraps document in the SOAP envelope and sends the POST with its header, within the deadline
// (qrx_clock_ms() milliseconds, 0: none). 0 once the text was handed to the socket, whatever
// went out; -1 when the envelope, the peer address or the text cannot be made.
int httpcli_post(qrx_socket sock, const char *document, uint64_t deadline);

// Reads the whole answer within the deadline and returns, as a heap string: the unwrapped body
// document, the answer's own XML text (status other than 200), or a fault document built with
// names; "" when the body has no envelope content; null when the body cannot be parsed or a
// fault cannot be built. *timedOut is set when the deadline passed.
char *httpcli_read_reply(qrx_socket sock, const EndpointNames *names, uint64_t deadline,
                         int *timedOut);
