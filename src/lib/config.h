// The desktop shell's fixed configuration: its identity and the two windows
// it creates at start, "splash" then "main". Compiled-in data, never read
// from a file; immutable and safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace src::lib {

struct Identity {
  std::string_view product_name;  // also the window titles
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  std::string_view authors;
  std::string_view package_name;
};
const Identity& AppIdentity();

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// One window as the shell creates it. Sizes are inner sizes in logical
// pixels.
struct WindowSpec {
  std::string_view label;
  std::string_view page;  // path of the embedded page it loads at creation
  std::string_view title;
  int width = 0;
  int height = 0;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  std::optional<Rgba> background;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool skip_taskbar = false;
  // Files dropped onto the window are taken by the shell, not the page.
  bool drop_intercepted = false;
  bool devtools = false;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
};

inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kMainLabel = "main";

// Both windows, in creation order.
std::span<const WindowSpec> WindowSpecs();
// The window of that label, or nullptr.
const WindowSpec* FindWindowSpec(std::string_view label);

}  // namespace src::lib
