/*
 * Decides from text alone which addresses are the server's, which key presses reload, where a
 * new-window link goes and what a downloaded file is called. ClassifyNewWindowLink parses the
 * address first, then lets IsServerPage compare the raw text to tell API files from ordinary
 * pages.
 */
#include "src/lib/rules.h"

#include "src/lib/url.h"

namespace src::lib {

bool IsServerPage(std::string_view page_url, std::string_view server_url) {
  if (page_url == server_url) return true;
  return page_url.size() > server_url.size() && page_url.substr(0, server_url.size()) == server_url &&
         page_url[server_url.size()] == '/';
}

bool BlocksReload(Key key, bool ctrl, bool alt) {
  if (key == Key::kF5) return true;
  return key == Key::kR && ctrl && !alt;
}

LinkKind ClassifyNewWindowLink(std::string_view url, std::string_view server_url) {
  kit::Result<Url> u = ParseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return LinkKind::kRefused;
  if (!server_url.empty() && IsServerPage(url, server_url)) {
    // IsServerPage held, so path is empty or starts with "/": "/api/x" and "/api?x" match, while
    // "/apiary" goes to the browser.
    std::string_view path = std::string_view(url).substr(server_url.size());
    if (path == "/api" || path.starts_with("/api/") || path.starts_with("/api?")) return LinkKind::kServerFile;
  }
  return LinkKind::kBrowser;
}

std::string SafeFileName(std::string_view suggested) {
  if (size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested = suggested.substr(slash + 1);
  }
  std::string name;
  for (char c : suggested) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be dropped.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  if (name.size() > 200) {
    // Cut at a character's start, so the name stays valid UTF-8.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

}  // namespace src::lib
