// The two release routes: the check, which stages a silent update in the
// background, and the manual download streamed as server-sent events.
#include <fmt/format.h>

#include "internal/envinfo/version.h"
#include "internal/platform/updates.h"
#include "internal/shopauth/handler/handler.h"
#include "internal/shopauth/handler/release.h"
#include "internal/shopauth/service.h"
#include "kit/executor.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace internal::shopauth::handler {

namespace {

// The refusals of the manual download: it cannot start now.
const kit::Error ErrNoUpdate = kit::Error::Conflict("没有可下载的更新");
// Separate from ErrNoUpdate because here a newer version does exist: DownloadAppRelease gives this
// refusal when the check marks the release as silent, which beginUpdate handles in the background.
const kit::Error ErrSilentOffered = kit::Error::Conflict("该版本为静默更新");
const kit::Error ErrBusy = kit::Error::Conflict("已有下载正在进行");

// Takes the download flag without waiting; false when it is taken.
bool tryTake(std::atomic<bool>& flag) {
  // The exchange writes true only if the flag still holds false, so of several callers arriving
  // together exactly one gets true. The strong form does not fail spuriously, so false really
  // means that a download is running.
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

// Downloads with a progress function that reports nothing, then stages the file under the pending
// name. Staging starts only from a path that downloadReleaseAsset returned, so the digest has
// matched by then.
kit::Status applySilentUpdate(const kit::Context& ctx, const std::string& dir, const ReleaseAsset& release) {
  auto path = downloadReleaseAsset(ctx, dir, [](int64_t, int64_t) -> kit::Status { return {}; }, release);
  if (!path) {
    kit::Log("silent update download: {}", path.error());
    return kit::Fail(kit::Wrap(path.error(), "silent update download"));
  }
  auto staged = stagePendingCore(*path, dir);
  if (!staged) return kit::Fail(staged.error());
  kit::Log("silent update staged {}", *staged);
  return {};
}

}  // namespace

void Handler::SetMode(std::string mode) {
  kit::MutexLock lk(mu_);
  mode_ = std::move(mode);
}

void Handler::EndDownloadsWith(kit::Context ctx) {
  kit::MutexLock lk(mu_);
  downloads_end_ = std::move(ctx);
}

// The mode is empty until SetMode runs, so an unset mode counts as not being a release.
bool Handler::releaseMode() {
  kit::MutexLock lk(mu_);
  return mode_ == "release";
}

// Callers must look at error first: when the version code cannot be read, the result carries just
// that error, with status 0 and an empty body. A reply without an error may still have a status
// other than 200.
Handler::Fetched Handler::fetchAppRelease(const kit::Context& ctx) {
  auto code = internal::envinfo::AppVersionCode();
  if (!code) return {.error = code.error()};
  // Keys in alphabetical order; this build's own system and processor, so
  // that a service without such a build answers that there is none.
  std::string path = fmt::format("/auth/app-release/check?arch={}&os={}&versionCode={}",
                                 internal::platform::kReleaseArch, internal::platform::kReleaseOS, *code);
  shopapi::Reply a = svc_->NodeJSON(ctx ? ctx : kit::Context::Background(), "GET", path, false, "");
  return {.body = std::move(a.body), .status = a.status, .error = std::move(a.error)};
}

// Failures here go to the log alone, because CheckAppRelease passes the service's reply on to the
// client whatever becomes of the silent update.
void Handler::beginUpdate(std::string_view body) {
  auto check = ReadAppReleaseCheck(body);
  if (!check) {
    kit::Log("app release decode: {}", check.error());
    return;
  }
  if (!check->Success || !check->Data.HasUpdate || !check->Data.SilentUpdate) return;
  // Taken before the task is submitted, so two checks arriving together queue one download and not
  // two. From here on the task owns the flag.
  if (!tryTake(*downloading_)) return;
  // Shared state only: the task outlives the request and may outlive the
  // Handler; the shutdown neither cancels nor waits for it.
  kit::Unwaited().Submit([flag = downloading_, dir = updates_dir_, release = check->Data] {
    kit::Status st = applySilentUpdate(kit::Context::Background(), dir, release);
    if (!st && !st.error().Is(kit::ErrCanceled)) kit::Log("silent update: {}", st.error());
    // Given back after staging, not after the download, so that a manual download cannot work in
    // the same folder while the file is being renamed.
    flag->store(false);
  });
}

// Outside release mode the answer is built here, with this build's version code and no update, and
// the account service is not asked.
void Handler::CheckAppRelease(httpx::Exchange& ex) {
  if (!releaseMode()) {
    auto code = internal::envinfo::AppVersionCode();
    if (!code) return writeErr(ex, code.error());
    kit::JSON j = {{"success", true},
                   {"data",
                    {{"hasUpdate", false}, {"silentUpdate", false}, {"forceUpdate", false},
                     {"currentVersionCode", *code}}}};
    ex.JSON(httpx::Code::kOk, kit::Dump(j));
    return;
  }
  Fetched f = fetchAppRelease(ex.req.ctx);
  if (f.error) return writeErr(ex, *f.error);
  // This queues the work at most, so the reply below does not wait for a download.
  if (f.status == 200) beginUpdate(f.body);
  ex.Data(httpx::CodeFromNumber(f.status), httpx::kJSONContentType, f.body);
}

// Everything that can be refused is checked before the stream starts, while the reply can still
// take a status of its own. After StartStream the status is 200 and failures travel as "error"
// events.
void Handler::DownloadAppRelease(httpx::Exchange& ex) {
  if (!releaseMode()) return refuse(ex, ErrNoUpdate);
  Fetched f = fetchAppRelease(ex.req.ctx);
  if (f.error) return writeErr(ex, *f.error);
  if (f.status != 200) return ex.Data(httpx::CodeFromNumber(f.status), httpx::kJSONContentType, f.body);
  auto check = ReadAppReleaseCheck(f.body);
  if (!check) return writeErr(ex, kit::Wrap(check.error(), "decode app-release check"));
  if (!check->Success) {
    return writeErr(ex, kit::Errorf("app-release check success=false message={}", kit::Quote(check->Message)));
  }
  if (!check->Data.HasUpdate) return refuse(ex, ErrNoUpdate);
  if (check->Data.SilentUpdate) return refuse(ex, ErrSilentOffered);
  if (!tryTake(*downloading_)) return refuse(ex, ErrBusy);
  // Declared after tryTake has succeeded: an ErrBusy return must not clear the flag of the
  // download that holds it. From here each return gives the flag back.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{*downloading_};

  ex.SetHeader("Content-Type", "text/event-stream");
  ex.SetHeader("Cache-Control", "no-cache");
  ex.SetHeader("Connection", "keep-alive");
  ex.SetHeader("X-Accel-Buffering", "no");
  ex.SetStatus(httpx::Code::kOk);
  // An error reply can be written only while nothing of the stream has gone out.
  if (!ex.StartStream()) {
    if (!ex.streamed()) writeErr(ex, kit::Error::Internal("streaming unsupported"));
    return;
  }
  // The download ends with the request, and with the server's shutdown.
  kit::Context end;
  {
    // The context is copied out so that mu_ is not held for the length of the download.
    kit::MutexLock lk(mu_);
    end = downloads_end_;
  }
  auto [ctx, cancel] = kit::WithCancel(ex.req.ctx ? ex.req.ctx : kit::Context::Background());
  kit::Context::Registration on_end;
  if (end) on_end = end.OnDone(cancel);
  // A progress event that cannot be written returns an error, which stops the download when the
  // client has gone.
  auto path = downloadReleaseAsset(
      ctx, updates_dir_,
      [&ex](int64_t received, int64_t total) { return writeReleaseSSE(ex, "progress", received, total, "", ""); },
      check->Data);
  if (!path) {
    kit::Log("download app release: {}", path.error());
    if (auto st = writeReleaseSSE(ex, "error", 0, 0, "", path.error().message()); !st) {
      kit::Log("write app-release error event: {}", st.error());
    }
    return;
  }
  // Reached only with a file whose digest matched. If opening fails, the file stays in the updates
  // folder and a later request can find it there by its digest.
  if (auto st = open_file_(*path); !st) {
    kit::Log("open app release {}: {}", *path, st.error());
    if (auto w = writeReleaseSSE(ex, "error", 0, 0, "", st.error().message()); !w) {
      kit::Log("write app-release open error event: {}", w.error());
    }
    return;
  }
  if (auto st = writeReleaseSSE(ex, "done", 0, 0, *path, ""); !st) kit::Log("write app-release done: {}", st.error());
}

}  // namespace internal::shopauth::handler
