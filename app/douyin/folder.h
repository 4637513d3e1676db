// Private to app/douyin: the downloads folder that the downloads and the
// extracted copies write into. It is the folder of the downloads setting,
// else "downloads" in the workspace root, else the fallback folder in the
// data folder; each resolution makes it and remembers its path.
//
// Thread safety: every method may be called from any thread at once. mu_
// guards only the remembered path; it is never held while storage or the
// disk is used.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/douyin/douyin.h"
#include "app/store/douyin_downloads.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/thread_annotations.h"

namespace app::douyin {

// Where downloads are written: root as it is named (the downloads setting,
// the workspace root, or the folder in the data folder), and sub below it
// ("" or "downloads"), which is never followed through a link, nor is
// anything written below it.
struct DownloadDir {
  std::string root;
  std::string sub;
  // A folder the user chose: what lands there gets the usual modes within
  // the user's umask; in the data folder it stays private.
  bool users = false;
  std::string path() const;
  mode_t fileMode() const;
  mode_t folderMode() const;
  // rel below sub, relative to root.
  std::string below(std::string_view rel) const;
};

// Makes the folder (its root as named, sub beneath it without a link) and
// gives it back with an absolute root.
kit::Result<DownloadDir> prepareDir(DownloadDir dir);

class DownloadFolder {
 public:
  // fallback_dir is absolute; workspace_root may be empty.
  DownloadFolder(std::shared_ptr<store::DouyinDownloadRepository> repo, std::string fallback_dir,
                 WorkspaceRootFunc workspace_root, OpenPathFunc open_path);

  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;

  // The effective folder as last resolved; "" before the first resolution.
  std::string Dir() const;
  // The effective folder as the settings name it, neither made nor checked.
  kit::Result<DownloadDir> Named(const kit::Context& ctx);
  // Resolves the effective folder, creating it, and remembers it.
  kit::Result<DownloadDir> Refresh(const kit::Context& ctx);
  // The same folder's path.
  kit::Result<std::string> RefreshPath(const kit::Context& ctx);
  // The folder used when the setting names none, made.
  kit::Result<std::string> PrepareDefault(const kit::Context& ctx);
  // Shows an absolute form of path through the open-path function.
  kit::Status Open(const std::string& path);

 private:
  kit::Result<DownloadDir> defaultDir(const kit::Context& ctx);

  const std::shared_ptr<store::DouyinDownloadRepository> repo_;
  const std::string fallback_dir_;
  const WorkspaceRootFunc workspace_root_;  // may be empty
  const OpenPathFunc open_path_;

  mutable kit::Mutex mu_;  // guards dir_
  std::string dir_ GUARDED_BY(mu_);
};

}  // namespace app::douyin
