#include "src/lib/rules.h"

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

}  // namespace src::lib
