// The storage of notebooks and their pages in app.db. The store checks
// almost nothing (ids, times, colours and the tree of notebooks are the
// notebook service's business): it writes what it is given, reads back what
// is stored and reports a missing row with a fixed value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrNotebookNotFound;  // "notebook not found"
extern const kit::Error ErrNoteNotFound;      // "note not found"

struct Notebook {
  std::string ID;
  std::string ParentID;  // "" at the top level
  std::string Title;
  std::string Description;
  std::string Color;
  std::string MarkColor;  // "" when not marked
  bool Pinned = false;
  int64_t PageCount = 0;  // counted on every read, never written
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct NotebookPage {
  std::string ID;
  std::string NotebookID;  // "" for a page of no notebook
  // The owning notebook's title and colour, filled only by ListRecentPages
  // and SearchPages.
  std::string NotebookTitle;
  std::string NotebookColor;
  std::string Title;
  std::string Body;
  std::string Color;
  int64_t SortOrder = 0;
  kit::Time AccessedAt;  // zero when never opened
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

class NoteRepository {
 public:
  virtual ~NoteRepository() = default;

  virtual kit::Status CreateNotebook(const kit::Context& ctx, const Notebook& nb) = 0;
  virtual kit::Status CreatePage(const kit::Context& ctx, const NotebookPage& page) = 0;
  // The notebook and its pages, in one transaction.
  virtual kit::Status DeleteNotebook(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeletePage(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<NotebookPage> GetPage(const kit::Context& ctx, std::string_view id) = 0;
  // Newest created first, ties by id descending.
  virtual kit::Result<std::vector<Notebook>> ListNotebooks(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<NotebookPage>> ListPages(const kit::Context& ctx, std::string_view notebook_id) = 0;
  // Opened pages of existing notebooks, last opened first; limit > 0.
  virtual kit::Result<std::vector<NotebookPage>> ListRecentPages(const kit::Context& ctx, int64_t limit) = 0;
  virtual kit::Status MovePage(const kit::Context& ctx, std::string_view id, std::string_view notebook_id,
                               std::string_view body, int64_t sort_order, const kit::Time& at) = 0;
  // The largest sort order of the notebook's pages plus one; 1 without pages.
  virtual kit::Result<int64_t> NextPageSortOrder(const kit::Context& ctx, std::string_view notebook_id) = 0;
  virtual kit::Result<std::vector<Notebook>> SearchNotebooks(const kit::Context& ctx, std::string_view query,
                                                             int64_t limit) = 0;
  virtual kit::Result<std::vector<NotebookPage>> SearchPages(const kit::Context& ctx, std::string_view query,
                                                             int64_t limit) = 0;
  // Sets the mark colour only; updated_at stays.
  virtual kit::Status SetMarkColor(const kit::Context& ctx, std::string_view id, std::string_view color) = 0;
  virtual kit::Status SetParent(const kit::Context& ctx, std::string_view id, std::string_view parent_id,
                                const kit::Time& at) = 0;
  virtual kit::Status TouchNotebook(const kit::Context& ctx, std::string_view id, const kit::Time& at) = 0;
  // Sets accessed_at only; the zero time is refused.
  virtual kit::Status TouchPage(const kit::Context& ctx, std::string_view id, const kit::Time& at) = 0;
  virtual kit::Status UpdateNotebook(const kit::Context& ctx, const Notebook& nb) = 0;
  virtual kit::Status UpdatePage(const kit::Context& ctx, const NotebookPage& page) = 0;
};

std::shared_ptr<NoteRepository> NewSQLiteNotes(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
