#ifndef REPORT_WRITE_ALL_H_
#define REPORT_WRITE_ALL_H_

#include <cstddef>
#include <string_view>

// Writes all of text to fd, going on after short writes and EINTR. Returns the number of bytes
// written: text.size(), or fewer when a write failed (errno then says why).
size_t writeAll(int fd, std::string_view text);

#endif  // REPORT_WRITE_ALL_H_
