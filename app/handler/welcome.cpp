// The welcome guide: one flag file in the data directory that tells the web
// UI whether the user finished the guide. It can be set, never cleared.
#include <fmt/format.h>

#include "app/handler/features.h"
#include "app/handler/http.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Holds only the folder and caches nothing, so each GET reads the file again and sees a flag that
// was changed on disk.
class WelcomeHandler {
 public:
  explicit WelcomeHandler(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  void GetWelcomeGuide(Exchange& ex);   // GET /welcome-guide
  void SaveWelcomeGuide(Exchange& ex);  // PUT /welcome-guide

 private:
  // The welcome guide's flag file.
  std::string welcomeGuidePath() const;
  // Has three outcomes: no file gives false, a file holding 1 gives true, and other content or a
  // failed read gives an error, so a damaged flag is not taken for an unfinished guide.
  kit::Result<bool> readWelcomeGuideDone() const;
  kit::Status writeWelcomeGuideDone() const;

  std::string data_dir_;
};

}  // namespace

std::string WelcomeHandler::welcomeGuidePath() const { return kit::JoinPath(data_dir_, "welcome_guide_done"); }

kit::Result<bool> WelcomeHandler::readWelcomeGuideDone() const {
  auto data = internal::platform::ReadFile(welcomeGuidePath());
  if (!data) {
    if (data.error().Is(internal::platform::ErrNotExist)) return false;
    return kit::Fail(kit::Wrap(data.error(), "read welcome guide"));
  }
  // Surrounding white space is dropped, so "1\n" still counts as done, while "0" or an empty file
  // ends in the error below.
  std::string_view flag = kit::TrimSpace(*data);
  if (flag != "1") return kit::Fail(fmt::format("invalid welcome guide flag: {}", kit::Quote(flag)));
  return true;
}

kit::Status WelcomeHandler::writeWelcomeGuideDone() const {
  internal::platform::WriteOptions opts;
  opts.mode = internal::platform::ProcessMode(0644);
  // The name here must stay the one welcomeGuidePath joins, or a saved flag would not be found by
  // the next read.
  if (auto st = internal::platform::WriteFileBeneath(data_dir_, "welcome_guide_done", "1", opts); !st) {
    return kit::Fail(kit::Wrap(st.error(), "write welcome guide"));
  }
  return {};
}

void WelcomeHandler::GetWelcomeGuide(Exchange& ex) {
  auto done = readWelcomeGuideDone();
  if (!done) {
    fail(ex, done.error(), kFailed);
    return;
  }
  reply(ex, kit::JSON{{"done", *done}});
}

void WelcomeHandler::SaveWelcomeGuide(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"done", Field::kBool}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // A missing field reads as false, so {} and an empty body are refused just like an explicit
  // false, before anything is written.
  if (!internal::httpapi::Flag(*body, "done")) {
    fail(ex, kit::Error::Invalid("welcome guide done must be true"), kAppStatuses);
    return;
  }
  if (auto st = writeWelcomeGuideDone(); !st) {
    fail(ex, st.error(), kFailed);
    return;
  }
  reply(ex, kit::JSON{{"done", true}});
}

internal::httpx::Routes WelcomeRoutes(std::string data_dir) {
  using internal::httpx::Bind;
  // Both routes are bound to this one handler through the shared pointer.
  auto h = std::make_shared<WelcomeHandler>(std::move(data_dir));
  return {
      {"GET", "/welcome-guide", Bind(h, &WelcomeHandler::GetWelcomeGuide)},
      {"PUT", "/welcome-guide", Bind(h, &WelcomeHandler::SaveWelcomeGuide)},
  };
}

}  // namespace app::handler
