// The input rules of the kanban service: trimmed, length-checked titles, the
// two colour palettes and the arrange modes. Each function gives the
// normalised value or a plain error. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::kanban {

inline constexpr double kLayoutOriginX = 72;
inline constexpr double kLayoutOriginY = 72;
inline constexpr double kColumnGap = 48;
inline constexpr double kDefaultColumnWidth = 300;
inline constexpr double kMinZoom = 0.35;
inline constexpr double kMaxZoom = 2.8;
inline constexpr size_t kBoardTitleLimit = 80;
inline constexpr size_t kItemTitleLimit = 3000;

// "board id is required".
kit::Result<std::string> requireBoardID(std::string_view id);
// Also the rule of category titles: "board title is required", "board title
// is too long" (over 80 characters).
kit::Result<std::string> normalizeBoardTitle(std::string_view title);
// Title then colour: "column title is required", "column title is too
// long", then normalizeColor's errors.
kit::Result<std::pair<std::string, std::string>> normalizeColumn(std::string_view title, std::string_view color);
// May be empty; "item title is too long" over 3000 characters.
kit::Result<std::string> normalizeItemTitle(std::string_view title);
// A column or card colour of the card palette: "color is required",
// "unknown color".
kit::Result<std::string> normalizeColor(std::string_view color);
// "natural" or "order": "unknown arrange mode: <trimmed>".
kit::Result<std::string> normalizeArrange(std::string_view mode);
// A board colour of the board palette ("" included): "unknown kanban color
// <trimmed>".
kit::Result<std::string> normalizeBoardColor(std::string_view color);

// The 17 board colours and the 16 card colours, in palette order.
const std::vector<std::string>& BoardPalette();
const std::vector<std::string>& CardPalette();

// An RFC 3339 time text of a snapshot, in UTC: "<label> is required" when
// blank, "invalid <label>: <cause>" when it does not parse.
kit::Result<kit::Time> parseKanbanTime(std::string_view value, std::string_view label);

}  // namespace app::kanban
