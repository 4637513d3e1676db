#include "src/lib/config.h"

#include <array>

namespace src::lib {
namespace {

constexpr Identity kIdentity{
    .product_name = "Halvora",
    .version = "0.2.3",
    .identifier = "com.korvel.desktop",
    .description = "Halvora desktop shell",
    .authors = "you",
    .package_name = "orvanta",
};

// A small frameless transparent card that floats centred above other
// windows, and an ordinary application window that stays hidden until the
// server's page has loaded in it.
constexpr std::array<WindowSpec, 2> kWindows = {
    WindowSpec{
        .label = kSplashLabel,
        .page = "/index.html",
        .title = "Halvora",
        .width = 400,
        .height = 176,
        .centered = true,
        .resizable = false,
        .maximizable = false,
        .minimizable = false,
        .closable = true,
        .decorations = false,
        .shadow = false,
        .transparent = true,
        .background = Rgba{0, 0, 0, 0},
        .always_on_top = true,
        .visible = true,
        .drop_intercepted = true,
    },
    WindowSpec{
        .label = kMainLabel,
        .page = "/index.html",
        .title = "Halvora",
        .width = 1280,
        .height = 840,
        .visible = false,
    },
};

}  // namespace

const Identity& AppIdentity() { return kIdentity; }

std::span<const WindowSpec> WindowSpecs() { return kWindows; }

const WindowSpec* FindWindowSpec(std::string_view label) {
  for (const WindowSpec& w : kWindows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace src::lib
