/*
 * Sends a buffer through repeated write calls, each starting at the first byte not yet accepted.
 */
#include "report/write_all.h"

#include <unistd.h>

#include <cerrno>

size_t writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A return of 0 also ends the loop, since repeating it could spin forever.
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  return done;
}
