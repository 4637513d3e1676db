// The notebook tools: ListNotebooks, SearchNotebookContent, GetNotebook,
// CreateNotebook, UpdateNotebook, DeleteNotebook, ListNotebookPages,
// GetNotebookPage, CreateNotebookPage, UpdateNotebookPage and
// DeleteNotebookPage, over port::Notes. They reach only pages inside a
// notebook, and a notebook they create is a top-level one. Safe from any
// thread as far as the Notes behind them is.
#pragma once

#include <memory>
#include <vector>

#include "app/port/note.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The eleven tools in the order above over api (null: "note service is not
// configured"), registered as app tools of kNoteGroup.
std::vector<std::shared_ptr<harness::core::Tool>> NoteTools(std::shared_ptr<port::Notes> api);
inline constexpr char kNoteGroup[] = "note";

}  // namespace app::tool
