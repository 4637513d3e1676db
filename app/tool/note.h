// The notebook tools: ListNotebooks, SearchNotebookContent, GetNotebook,
// CreateNotebook, UpdateNotebook, DeleteNotebook, ListNotebookPages,
// GetNotebookPage, CreateNotebookPage, UpdateNotebookPage and
// DeleteNotebookPage, over Notes. They reach only pages inside a notebook,
// and a notebook they create is a top-level one. Safe from any thread as
// far as the Notes behind them is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/notes.h"
#include "app/tool/global_search.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

struct NoteNotebookInput {
  std::string Title;
  std::string Description;
  std::string Color;
  bool Pinned = false;
  std::string ParentID;
  bool Bare = false;
};
struct NotePageInput {
  std::string Title;
  std::string Body;
  std::string Color;
};

// What the tools need of the notebook service.
class Notes {
 public:
  virtual ~Notes() = default;
  virtual kit::Result<store::Notebook> CreateNotebook(const kit::Context& ctx, const NoteNotebookInput& in) = 0;
  virtual kit::Result<store::NotebookPage> CreatePage(const kit::Context& ctx, std::string_view notebook_id,
                                                      const NotePageInput& in) = 0;
  virtual kit::Status DeleteNotebook(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeletePage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id) = 0;
  virtual kit::Result<store::Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<store::NotebookPage> GetPage(const kit::Context& ctx, std::string_view notebook_id,
                                                   std::string_view page_id) = 0;
  virtual kit::Result<std::vector<store::Notebook>> ListNotebooks(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<store::NotebookPage>> ListPages(const kit::Context& ctx,
                                                                  std::string_view notebook_id) = 0;
  virtual kit::Result<std::vector<GlobalNoteHit>> Search(const kit::Context& ctx, std::string_view query,
                                                         int limit) = 0;
  virtual kit::Result<store::Notebook> UpdateNotebook(const kit::Context& ctx, std::string_view id,
                                                      const NoteNotebookInput& in) = 0;
  virtual kit::Result<store::NotebookPage> UpdatePage(const kit::Context& ctx, std::string_view notebook_id,
                                                      std::string_view page_id, const NotePageInput& in) = 0;
};

// The eleven tools in the order above over api (null: "note service is not
// configured"), registered as app tools of kNoteGroup.
std::vector<std::shared_ptr<harness::core::Tool>> NoteTools(std::shared_ptr<Notes> api);
inline constexpr char kNoteGroup[] = "note";

}  // namespace app::tool
