/*
 * Tells the client which system user the server runs as. Me looks up the process's uid in the
 * password database and takes the display name from the entry's full-name field; DisplayUserName
 * cleans it and falls back to the account name when it is blank.
 */
#include "harness/handler/local.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "harness/handler/route.h"
#include "kit/text.h"

namespace harness::handler {

using internal::httpx::Exchange;

std::string DisplayUserName(std::string_view display_name, std::string_view account_name) {
  std::string_view name = kit::TrimSpace(display_name);
  if (name.empty()) name = kit::TrimSpace(account_name);
  size_t bs = name.rfind('\\');
  // "DOM\dev" becomes "dev"; a name ending in the backslash stays whole, as nothing would be left.
  if (bs != std::string_view::npos && bs + 1 < name.size()) name = name.substr(bs + 1);
  return std::string(name);
}

void Local::Me(Exchange& ex) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // rc is zero when the uid simply has no entry.
  if (rc != 0 || !found) {
    kit::Error cause(rc != 0 ? std::strerror(rc) : "unknown userid " + std::to_string(::getuid()));
    fail(ex, kit::Wrap(cause, "current user"), kFailed);
    return;
  }
  std::string_view gecos = pw.pw_gecos ? pw.pw_gecos : "";
  std::string_view display = gecos.substr(0, gecos.find(','));
  std::string account = pw.pw_name ? pw.pw_name : "";
  std::string name = DisplayUserName(display, account);
  if (name.empty()) {
    fail(ex, kit::Error::Internal("current user name is empty"));
    return;
  }
  ex.JSON(Code::kOk, kit::Dump(kit::JSON{{"name", name}, {"username", account}}));
}

}  // namespace harness::handler
