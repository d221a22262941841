// The Manager's whole answer, written into one end of a connected socket pair and closed, read by
// the answer reader on the other end, then rendered in each reply format as raw mode does.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/render.h"
#include "fuzz_support.h"
#include "http/exchange.h"
#include "util/clock.h"
#include "util/memory.h"

namespace {

char origin[] = "fuzz";
char clientHost[] = "client.example";
char managerHost[] = "manager.example";
const EndpointNames names = {origin, clientHost, managerHost};

// Sends what the socket takes without waiting; returns the bytes sent.
size_t send_ready(int fd, const uint8_t *data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  return sent;
}

// Sends everything, waiting as the reader drains the other end.
void send_rest(int fd, const uint8_t *data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (!(n < 0 && errno == EINTR))
      break;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // Most answers fit into the socket buffer at once; a larger one is finished by a thread while
  // the reader drains it, so that neither side blocks the other.
  size_t sent = send_ready(fds[1], data, size);
  std::thread writer;
  if (sent < size) {
    writer = std::thread([&] {
      send_rest(fds[1], data + sent, size - sent);
      close(fds[1]);
    });
  } else {
    close(fds[1]);
  }

  int timedOut = 0;
  char *answer = httpcli_read_reply(fds[0], &names, qrx_clock_ms() + 30000, &timedOut);
  if (writer.joinable())
    writer.join();
  close(fds[0]);
  // The peer has closed, so the reader never has to wait for the time limit.
  FUZZ_CHECK(!timedOut);

  if (answer) {
    for (int format = QRX_FORMAT_XML; format <= QRX_FORMAT_TEXT; ++format) {
      ClientSettings settings{};
      settings.replyFormat = format;
      settings.names = names;
      settings.rawMode = 1;
      qrx_mem_free(qrx_client_render(answer, &settings));
    }
  }
  qrx_mem_free(answer);
  return 0;
}
