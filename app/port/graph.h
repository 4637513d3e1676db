// Ports of the relation graph: what it reads of the notebooks, the file
// library and the plan items, and how it moves the plan references of a page
// that changed notebook. The notebook, library and plan services implement
// them. Thread safety: implementations must be safe to call from many
// threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "app/store/archive.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::port {

// The notebooks and their pages.
class NotebookReader {
 public:
  virtual ~NotebookReader();
  virtual kit::Result<store::Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<store::NotebookPage> GetPage(const kit::Context& ctx, std::string_view notebook_id,
                                                   std::string_view page_id) = 0;
};

// The entries of the file library.
class ArchiveReader {
 public:
  virtual ~ArchiveReader();
  virtual kit::Result<store::ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) = 0;
};

// The plan items and their references.
class PlanRefs {
 public:
  virtual ~PlanRefs();
  virtual kit::Result<store::PlanItem> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<std::vector<store::PlanItemRef>> ListAllRefs(const kit::Context& ctx) = 0;
  // The references naming (kind, id, old aux) made to name new aux.
  virtual kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                                   std::string_view old_aux, std::string_view new_aux) = 0;
};

}  // namespace app::port
