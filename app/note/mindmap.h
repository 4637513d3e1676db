// Mind-map organising: one text AI call that turns a page's HTML into an
// outline of h2 and h3 headings with their content, with optional previews
// of the cleaned answer while it streams. Stores nothing. Each call keeps
// its own buffer, so calls may run at the same time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/note/textai.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::note {

// The fixed instructions of the call.
extern const std::string_view kMindmapInstructions;
inline constexpr const char* kMindmapTask = "organize-mindmap";
inline constexpr size_t kMaxMindmapBody = 50000;

// Takes the whole cleaned answer so far (a view valid for the call only).
using PreviewWriter = std::function<kit::Status(std::string_view)>;

// The organised HTML of the page, or an error. ai may be null (an error);
// preview may be empty.
kit::Result<std::string> OrganizeMindmapStream(const kit::Context& ctx, TextAI* ai, std::string_view title,
                                               std::string_view body, const PreviewWriter& preview);

// The text trimmed and, when it opens with a Markdown code fence, without
// that fence, its "html"/"HTML" word and everything from the last closing
// fence on. A view into text; never fails.
std::string_view PreviewHTML(std::string_view text);

// Whether any text other than tags and "&nbsp;" remains.
bool hasVisibleText(std::string_view html);

}  // namespace app::note
