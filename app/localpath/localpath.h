// Hands local files and folders to the desktop: opens them with their
// default program (xdg-open), shows a file in its folder (the file manager's
// ShowItems over D-Bus, else its parent folder opened), starts a file in a
// session of its own, and checks a path that arrives as text before showing
// it. No call goes through a command interpreter. Safe from any thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"

namespace app::localpath {

// The text of every "does not exist" failure of resolve; it wraps the file
// system's own error (internal::platform::ErrNotExist) and is kNotFound.
extern const std::string_view kNotExistText;  // "文件不存在"

// Opens a file with its default program, or a folder in the file manager,
// and waits for the launcher's status ("open %s: %w").
kit::Status Open(const std::string& path);
// Shows the item selected in its folder ("reveal %s: %w").
kit::Status Reveal(const std::string& path);
// Starts the target with its default program in a new session and returns
// once the launcher is started ("open detached %s: %w" when it cannot be);
// the launcher's own failure is logged with the same words.
kit::Status OpenDetached(std::string_view target);

// The absolute path that a user's text names, with its information.
kit::Result<std::pair<std::string, struct stat>> resolve(std::string_view text);

// The opener behind the local-path route: a folder is opened, anything else
// revealed, so that it never starts a file.
struct Service {
  std::function<kit::Status(const std::string&)> open;
  std::function<kit::Status(const std::string&)> reveal;

  kit::Status Open(std::string_view text) const;
};

// The programs and bus that Open and Reveal use; tests point them elsewhere.
void SetLauncher(std::string program);  // default "xdg-open"

}  // namespace app::localpath
