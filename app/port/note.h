// The port of the notebooks as the agent tools use them, with the inputs
// that write a notebook and a page, and the keyword search of the
// notebooks as the global search asks it. The notebook service implements
// them. Thread safety: implementations must be safe to call from many
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/graph.h"
#include "app/store/notes.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::port {

struct NotebookInput {
  std::string Title;
  std::string Description;
  std::string Color;
  bool Pinned = false;
  std::string ParentID;  // read by CreateNotebook only
  bool Bare = false;     // CreateNotebook without its first page
};

struct NotePageInput {
  std::string Title;
  std::string Body;
  std::string Color;
  // On update, the page's updated_at as the caller read it: a page changed
  // since is not written over (kit/version.h). None: not checked.
  std::optional<kit::Time> Version;
};

// One search hit: Kind "page" (Page set, with its notebook's title) or
// "notebook" (Notebook set).
struct NoteHit {
  std::string Kind;
  store::Notebook Notebook;  // for a notebook hit
  store::NotebookPage Page;  // for a page hit, Body empty
  std::string Snippet;
  std::vector<std::string> Fields;  // "title", "content" / "title", "description"
};

// The pages and notebooks matching a keyword query, at most limit of them.
using NoteSearch =
    std::function<kit::Result<std::vector<NoteHit>>(const kit::Context& ctx, std::string_view query, int64_t limit)>;

// The relation graph's reader of notebooks, with the lists, the writes and
// the search that the tools add.
class Notes : public NotebookReader {
 public:
  ~Notes() override;
  virtual kit::Result<store::Notebook> CreateNotebook(const kit::Context& ctx, const NotebookInput& in) = 0;
  virtual kit::Result<store::NotebookPage> CreatePage(const kit::Context& ctx, std::string_view notebook_id,
                                                      const NotePageInput& in) = 0;
  virtual kit::Status DeleteNotebook(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeletePage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id) = 0;
  virtual kit::Result<std::vector<store::Notebook>> ListNotebooks(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<store::NotebookPage>> ListPages(const kit::Context& ctx,
                                                                  std::string_view notebook_id) = 0;
  virtual kit::Result<std::vector<NoteHit>> Search(const kit::Context& ctx, std::string_view query,
                                                   int64_t limit) = 0;
  virtual kit::Result<store::Notebook> UpdateNotebook(const kit::Context& ctx, std::string_view id,
                                                      const NotebookInput& in) = 0;
  virtual kit::Result<store::NotebookPage> UpdatePage(const kit::Context& ctx, std::string_view notebook_id,
                                                      std::string_view page_id, const NotePageInput& in) = 0;
};

}  // namespace app::port
