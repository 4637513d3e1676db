// All or nothing for a file operation of many steps (a folder copied, a
// package unpacked): what it makes is built under a stage name beside its
// final name, where listings do not show it, and becomes visible by one
// rename. A kill before the rename leaves only the stage, which the start-up
// sweep removes: a stage journal, a folder of small notes in the data folder
// that each name one stage in flight, for stages inside a large tree (the
// file library), and SweepStages for a flat folder that the server alone
// fills (the skills). Safe from any thread; each Stage is used by one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace internal::platform {

// The stage name for a final name: "." base ".stage-" and 16 hex digits.
std::string StageName(std::string_view base);
// Whether a file name is one StageName made.
bool IsStageName(std::string_view name);

class StageJournal {
 public:
  // dir is made (0700) when missing.
  static kit::Result<std::shared_ptr<StageJournal>> Open(std::string dir);
  explicit StageJournal(std::string dir) : dir_(std::move(dir)) {}

  // Notes that rel (a stage name, below root) is about to be made; the
  // note's name, for Forget.
  kit::Result<std::string> Note(std::string_view root, std::string_view rel);
  void Forget(const std::string& note);
  // Removes what each note names, when its last element is a stage name,
  // without following a link below the root, then the note. A note that
  // cannot be read, or whose root is gone, is dropped. How many stages were
  // removed; call it before anything makes a stage.
  kit::Result<int> Sweep();

 private:
  const std::string dir_;
};

// One stage below root: made by its owner at Rel(), then made visible at
// the final name by Commit or removed by Abandon (or the destructor).
class Stage {
 public:
  // The stage of final_rel (below root), noted in the journal first (none
  // when the journal is null).
  static kit::Result<Stage> Begin(std::shared_ptr<StageJournal> journal, std::string root, std::string final_rel);
  Stage(Stage&& other) noexcept;
  Stage& operator=(Stage&&) = delete;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage();

  const std::string& Root() const { return root_; }
  const std::string& Rel() const { return rel_; }
  const std::string& FinalRel() const { return final_rel_; }

  // Renames the stage to the final name, never over anything standing
  // there: "rename <final>: file exists" wrapping EEXIST's error.
  kit::Status Commit();
  // Exchanges the stage with what stands at the final name in one step (a
  // plain rename when nothing does), so a reader sees the old or the new
  // one, never none. The earlier folder or file is then under the stage
  // name, for Abandon to remove or a second Exchange to put back.
  kit::Status Exchange();
  // Exchange, then the earlier one removed.
  kit::Status CommitReplacing();
  // Removes the stage and what is in it.
  void Abandon();

 private:
  Stage(std::shared_ptr<StageJournal> journal, std::string root, std::string rel, std::string final_rel,
        std::string note);
  void forget();

  std::shared_ptr<StageJournal> journal_;
  std::string root_, rel_, final_rel_, note_;
  bool open_ = true;
};

// Removes every entry of the folder whose name is a stage name, and what is
// below it, never following a link. Call it at start, before anything makes
// a stage there. How many were removed; a missing folder is none.
kit::Result<int> SweepStages(std::string_view dir);
// The names in a folder, for a sweep; a missing folder has none.
kit::Result<std::vector<std::string>> NamesIn(std::string_view dir);
// The same for the entries whose name remove picks.
kit::Result<int> SweepFolder(std::string_view dir, const std::function<bool(std::string_view name)>& remove);

}  // namespace internal::platform
