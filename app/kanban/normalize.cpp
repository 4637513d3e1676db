// The input rules and palettes of the kanban service.
#include "app/kanban/normalize.h"

#include <algorithm>

#include "kit/text.h"

namespace app::kanban {

// The function-local static is built once, even when threads race to the first call, and the
// reference stays good until program exit. The empty string is an entry of its own, which is what
// lets normalizeBoardColor accept a blank colour.
const std::vector<std::string>& BoardPalette() {
  static const std::vector<std::string> palette = {
      "",    "white", "yellow", "peach",  "mint", "sky",  "lavender", "rose",  "cream",
      "fog", "lemon", "red",    "orange", "green", "blue", "purple",   "gray"};
  return palette;
}

const std::vector<std::string>& CardPalette() {
  static const std::vector<std::string> palette = {"white", "sky",   "mint",  "peach", "lemon", "lilac",
                                                   "rose",  "sand",  "fog",   "coral", "teal",  "indigo",
                                                   "amber", "blush", "ocean", "sage"};
  return palette;
}

namespace {

// An exact match by linear scan, so case counts: "sky" is found and "Sky" is not.
bool kanbanPaletteHas(const std::vector<std::string>& palette, std::string_view v) {
  return std::find(palette.begin(), palette.end(), v) != palette.end();
}

}  // namespace

// The trimmed view still points into the caller's text, so it is copied into an owned string
// before it is returned.
kit::Result<std::string> requireBoardID(std::string_view id) {
  std::string_view t = kit::TrimSpace(id);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("board id is required"));
  return std::string(t);
}

kit::Result<std::string> normalizeBoardTitle(std::string_view title) {
  std::string_view t = kit::TrimSpace(title);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("board title is required"));
  // The limit counts characters after trimming, not bytes: 80 characters of three bytes each take
  // 240 bytes and still pass.
  if (kit::RuneCount(t) > kBoardTitleLimit) return kit::Fail(kit::Error::Invalid("board title is too long"));
  return std::string(t);
}

kit::Result<std::pair<std::string, std::string>> normalizeColumn(std::string_view title, std::string_view color) {
  std::string_view t = kit::TrimSpace(title);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("column title is required"));
  if (kit::RuneCount(t) > kBoardTitleLimit) return kit::Fail(kit::Error::Invalid("column title is too long"));
  // The colour is checked last, so a column with both faults reports its title.
  auto c = normalizeColor(color);
  if (!c) return kit::Fail(c.error());
  return std::pair<std::string, std::string>(std::string(t), std::move(*c));
}

kit::Result<std::string> normalizeItemTitle(std::string_view title) {
  std::string_view t = kit::TrimSpace(title);
  if (kit::RuneCount(t) > kItemTitleLimit) return kit::Fail(kit::Error::Invalid("item title is too long"));
  return std::string(t);
}

kit::Result<std::string> normalizeColor(std::string_view color) {
  std::string_view c = kit::TrimSpace(color);
  if (c.empty()) return kit::Fail(kit::Error::Invalid("color is required"));
  // The two palettes are not interchangeable: "red" is a board colour but fails here.
  if (!kanbanPaletteHas(CardPalette(), c)) return kit::Fail(kit::Error::Invalid("unknown color"));
  return std::string(c);
}

kit::Result<std::string> normalizeArrange(std::string_view mode) {
  std::string_view m = kit::TrimSpace(mode);
  if (m != "natural" && m != "order") return kit::Failf(kit::ErrorKind::kInvalid, "unknown arrange mode: {}", m);
  return std::string(m);
}

kit::Result<std::string> normalizeBoardColor(std::string_view color) {
  std::string_view c = kit::TrimSpace(color);
  // No separate blank check is needed: a blank colour trims to "", which the palette holds.
  if (!kanbanPaletteHas(BoardPalette(), c)) return kit::Failf(kit::ErrorKind::kInvalid, "unknown kanban color {}", c);
  return std::string(c);
}

kit::Result<kit::Time> parseKanbanTime(std::string_view value, std::string_view label) {
  std::string_view v = kit::TrimSpace(value);
  if (v.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "{} is required", label);
  auto t = kit::ParseRFC3339(v);
  if (!t) return kit::Fail(kit::Wrap(t.error(), "invalid {}", label));
  // The offset is folded into UTC, so 10:00 at +08:00 comes back as 02:00.
  return t->UTC();
}

}  // namespace app::kanban
