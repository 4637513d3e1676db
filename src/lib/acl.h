// Which pages, in which window, may call which of the shell's built-in
// commands. The table is fixed when the shell starts and every call from a
// page is decided against it before the command runs. Immutable after
// Build; Decide may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace src::lib {

// The scheme of the pages the shell serves from its embedded assets.
inline constexpr std::string_view kAssetScheme = "halvora";

// A remote page address pattern. An empty path, or "/", matches every
// path; a path ending in "*" matches by prefix. The port "*" stands for the
// running server's own port (see Decide).
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;  // nothing for "*"
  std::string path;              // "*" for every path
  std::string text;              // as written

  static kit::Result<UrlPattern> Parse(std::string_view pattern);
};

struct Grant {
  bool local = false;                 // a page of the embedded assets
  std::optional<UrlPattern> remote;   // else a remote page that matches this
  std::vector<std::string> windows;   // window label patterns ("*" globs)
  std::vector<std::string> webviews;  // webview label patterns
  std::optional<uint64_t> scope;
};

// One command call as the bridge sees it.
struct CommandCall {
  std::string_view command;  // "window.minimize"
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of its web view
  std::string_view url;      // the page's current address
  // The server's port, once known: remote grants written for any port
  // match only this one.
  std::optional<uint16_t> server_port;
};

class CommandAuthority {
 public:
  // The table of this program: window "main" only, for the embedded pages
  // and the server's pages on 127.0.0.1.
  static CommandAuthority Build();

  // Nothing when the call may run; else the refusal: "command X not found"
  // for a group or command that does not exist, "command X not allowed"
  // otherwise.
  kit::Status Decide(const CommandCall& call) const;

  const std::map<std::string, std::vector<Grant>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>>& denied() const { return denied_; }
  bool AppDeclaresPermissions() const { return false; }
  // Every command the shell knows, granted or not.
  static const std::vector<std::string>& KnownCommands();

 private:
  std::map<std::string, std::vector<Grant>> allowed_;
  std::map<std::string, std::vector<Grant>> denied_;  // empty
};

// "*" matches any run of characters; everything else literally.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace src::lib
