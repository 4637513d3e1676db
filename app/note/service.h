// The notebook service: the rules over the notebook and page storage. It
// checks and normalises input, gives new records their ids and times, makes
// the first page of a new notebook, searches, keeps the page images on disk
// under its image folder, moves notebooks and pages within the tree and
// deletes whole subtrees, and announces every change on its hub after the
// storage step succeeded. Safe from any thread: reads take no lock, the
// tree moves and deletes run one at a time under the service's write lock,
// and every write of a page holds that page's lock from its read to its
// write, so a page move that copies images meanwhile cannot write back a
// body older than a save that was answered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/note/images.h"
#include "app/port/note.h"
#include "app/store/notes.h"
#include "kit/changehub.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/recordlocks.h"

namespace app::note {

using store::Notebook;
using store::NotebookPage;

using NotebookInput = port::NotebookInput;
using PageInput = port::NotePageInput;
using SearchHit = port::NoteHit;

// Membership in the 26 note colours / the 17 mark colours (exact).
bool IsNoteColor(std::string_view color);
bool IsMarkColor(std::string_view color);

// Also the relation graph's reader of notebooks and the agent tools' notes.
class Service : public port::Notes {
 public:
  // "note repository is required", "note image dir is required", or the
  // failure to create the folder ("mkdir note image dir: ...").
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::NoteRepository> notes,
                                                   std::string_view image_dir,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Result<std::vector<Notebook>> ListNotebooks(const kit::Context& ctx) override;
  kit::Result<Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) override;
  kit::Result<Notebook> CreateNotebook(const kit::Context& ctx, const NotebookInput& in) override;
  kit::Result<Notebook> UpdateNotebook(const kit::Context& ctx, std::string_view id, const NotebookInput& in) override;
  kit::Result<Notebook> SetMarkColor(const kit::Context& ctx, std::string_view id, std::string_view color);
  // Gives the notebook another parent ("" for the top level), never one of
  // its own descendants.
  kit::Result<Notebook> MoveNotebook(const kit::Context& ctx, std::string_view id, std::string_view parent_id);
  // The notebook with its whole subtree, leaves first, with their pages and
  // image folders.
  kit::Status DeleteNotebook(const kit::Context& ctx, std::string_view id) override;

  // Page operations name the notebook the caller believes the page is in
  // ("" for no notebook) and refuse a page elsewhere with "note not found".
  kit::Result<std::vector<NotebookPage>> ListPages(const kit::Context& ctx, std::string_view notebook_id) override;
  kit::Result<std::vector<NotebookPage>> ListRecentPages(const kit::Context& ctx, int64_t limit);
  kit::Result<std::vector<SearchHit>> Search(const kit::Context& ctx, std::string_view query, int64_t limit) override;
  kit::Result<NotebookPage> GetPage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id) override;
  kit::Result<NotebookPage> CreatePage(const kit::Context& ctx, std::string_view notebook_id,
                                       const PageInput& in) override;
  kit::Result<NotebookPage> UpdatePage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id,
                                       const PageInput& in) override;
  kit::Status DeletePage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id) override;
  // Records an opening of the page (its access time only).
  kit::Result<NotebookPage> TouchPage(const kit::Context& ctx, std::string_view notebook_id,
                                      std::string_view page_id);
  // Moves the page to the target notebook ("" for no notebook) with its
  // images, rewriting their paths in the body.
  kit::Result<NotebookPage> MovePage(const kit::Context& ctx, std::string_view notebook_id,
                                     std::string_view page_id, std::string_view target_id);

  // Called at start, before any request: removes the image folders of
  // notebooks that are gone (a delete cut short between its rows and its
  // files). How many were removed.
  kit::Result<int> SweepImages(const kit::Context& ctx);

  std::pair<std::shared_ptr<kit::ChangeQueue>, kit::ChangeHub::Cancel> Subscribe() { return live_->Subscribe(); }
  // The page images, for the image routes.
  ImageFolder& Images() { return images_; }

  Service(std::shared_ptr<store::NoteRepository> notes, std::string image_dir,
          std::shared_ptr<const kit::WallClock> clock = kit::RealClock())
      : notes_(std::move(notes)),
        clock_(clock ? std::move(clock) : kit::RealClock()),
        images_(notes_, std::move(image_dir)),
        live_(std::make_shared<kit::ChangeHub>("notebook", std::vector<std::string_view>{"notebook_id", "page_id"})) {}

 private:
  kit::Time nowUTC() const { return clock_->Now().UTC(); }

  std::shared_ptr<store::NoteRepository> notes_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the notebooks and pages
  ImageFolder images_;
  std::shared_ptr<kit::ChangeHub> live_;
  // Serialises the tree moves and deletes, the page moves and the page
  // saves, so that two of them cannot both pass a check on what the other
  // changes (a save's version among them).
  kit::Mutex writeMu_;
  // The pages' write locks, by page id; taken after writeMu_, never before.
  kit::RecordLocks pageLocks_;
};

}  // namespace app::note
