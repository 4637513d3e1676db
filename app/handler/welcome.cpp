// The welcome guide: one flag file in the data directory that tells the web
// UI whether the user finished the guide. It can be set, never cleared.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/handler/handler.h"
#include "internal/platform/syserror.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

std::string Handler::welcomeGuidePath() const { return kit::JoinPath(deps_.data_dir, "welcome_guide_done"); }

kit::Result<bool> Handler::readWelcomeGuideDone() const {
  auto data = internal::platform::ReadFile(welcomeGuidePath());
  if (!data) {
    if (data.error().Is(internal::platform::ErrNotExist)) return false;
    return kit::Fail(kit::Wrap(data.error(), "read welcome guide"));
  }
  std::string_view flag = kit::TrimSpace(*data);
  if (flag != "1") return kit::Fail(fmt::format("invalid welcome guide flag: {}", kit::Quote(flag)));
  return true;
}

kit::Status Handler::writeWelcomeGuideDone() const {
  std::string path = welcomeGuidePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kit::Fail(kit::Wrap(internal::platform::PathError("open", path, errno), "write welcome guide"));
  ssize_t n = ::write(fd, "1", 1);
  int err = errno;
  if (::close(fd) != 0 && n == 1) {
    n = -1;
    err = errno;
  }
  if (n != 1) {
    return kit::Fail(kit::Wrap(internal::platform::PathError("write", path, n < 0 ? err : EIO), "write welcome guide"));
  }
  return {};
}

void Handler::GetWelcomeGuide(Exchange& ex) {
  auto done = readWelcomeGuideDone();
  if (!done) {
    fail(ex, 500, done.error());
    return;
  }
  reply(ex, kit::JSON{{"done", *done}});
}

void Handler::SaveWelcomeGuide(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"done", Field::kBool}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  if (!internal::httpapi::Flag(*body, "done")) {
    fail(ex, 400, kit::Error("welcome guide done must be true"));
    return;
  }
  if (auto st = writeWelcomeGuideDone(); !st) {
    fail(ex, 500, st.error());
    return;
  }
  reply(ex, kit::JSON{{"done", true}});
}

}  // namespace app::handler
