// The echo of the server's standard error on the shell's.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/text.h"
#include "src/server/backend.h"

namespace src::server {
namespace {

void WriteTagged(std::string_view line) {
  std::string out;
  out.reserve(kEchoTag.size() + line.size() + 1);
  out.append(kEchoTag).append(line).push_back('\n');
  // One write per line keeps lines whole next to other writers.
  (void)internal::platform::WriteAll(2, out);
}

}  // namespace

void PipeBackendStderr(int fd) { PipeBackendStderr(fd, WriteTagged); }

void PipeBackendStderr(int fd, const LineSink& sink) {
  std::string pending;
  bool echoing = true;
  // Delivers one line; false once the echo has ended on a bad line.
  auto deliver = [&](std::string_view line) {
    if (!echoing) return;
    if (!kit::ValidUTF8(line)) {
      kit::Log("read backend stderr: stream did not contain valid UTF-8");
      echoing = false;
      return;
    }
    sink(line);
  };

  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      kit::Log("read backend stderr: {}", internal::platform::ErrnoText(errno));
      break;
    }
    if (n == 0) {
      if (!pending.empty()) deliver(pending);
      break;
    }
    if (!echoing) continue;  // drained, so the server never blocks on a full pipe
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; echoing && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      deliver(line);
    }
    if (!echoing) {
      pending.clear();
      continue;
    }
    pending.erase(0, start);
  }
  ::close(fd);
}

}  // namespace src::server
