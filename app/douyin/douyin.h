// Douyin as the server composes it: four pieces over shared stores, each
// with the one job its header names, and the port of the agent tools over
// two of them. New checks the dependencies once and wires the pieces to
// each other; nothing else makes them.
//
//   Downloads  the downloads folder and its settings, the queue with its
//              scheduler, history, opened and served files, playback
//   Gateway    the account service's data gateway with the hot-list cache,
//              the live lists and the video_info lookups
//   Analyses   saved analyses, their media cache and the agents' queries
//   Copies     extracted copies and their audio (the transcript's source)
//   Account    the agent tools' port: Analyses' queries, Gateway's lists
//
// Every piece may be called from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/httpclient/media.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::store {
class DouyinAnalysisRepository;
class DouyinDownloadRepository;
class DouyinHotCacheRepository;
}  // namespace app::store

namespace internal::shopapi {
class Gateway;
}

namespace app::douyin {

class Account;
class Analyses;
class Copies;
class Downloads;
class Gateway;

// The root of the workspace chosen in the file library ("" when none).
using WorkspaceRootFunc = std::function<kit::Result<std::string>(const kit::Context&)>;
// Shows an absolute path on the desktop: a folder opened, a file selected.
using OpenPathFunc = std::function<kit::Status(const std::string&)>;

struct Services {
  std::shared_ptr<Downloads> downloads;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<Analyses> analyses;
  std::shared_ptr<Copies> copies;
  std::shared_ptr<Account> account;
};

// Checks in argument order: the three repositories, a non-blank fallback
// folder, the open-path function. gateway and workspace_root may be null;
// clock stamps every saved row (the real one when null).
// The downloads folder is resolved (and made) once before New returns; a
// failure there is logged, not returned.
kit::Result<Services> New(std::shared_ptr<store::DouyinDownloadRepository> repo,
                          std::shared_ptr<store::DouyinAnalysisRepository> analyses,
                          std::shared_ptr<store::DouyinHotCacheRepository> hot_cache,
                          std::shared_ptr<internal::shopapi::Gateway> gateway, OpenPathFunc open_path,
                          std::string fallback_dir, WorkspaceRootFunc workspace_root,
                          internal::httpclient::MediaOptions media = {},
                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace app::douyin
