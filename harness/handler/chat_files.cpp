#include "harness/handler/chat_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "harness/chatfile/chatfile.h"
#include "harness/handler/route.h"
#include "harness/handler/upload.h"
#include "harness/runtime/runtime.h"
#include "internal/fileserver/fileserver.h"
#include "internal/httpx/multipart.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"

namespace harness::handler {

using internal::httpx::Exchange;
namespace fileserver = internal::fileserver;
namespace httpx = internal::httpx;
namespace platform = internal::platform;

namespace {

// How a stored upload that cannot be served is answered: a path that leaves
// the uploads folder and a file that is not there are refused, anything else
// is the server's failure.
enum class ServeFault { kEscapes, kNotFound, kOther };
constexpr ErrorRow<ServeFault> kServeFaults[] = {
    {&fileserver::ErrOutside, ServeFault::kEscapes},
    {&fileserver::ErrLink, ServeFault::kEscapes},
    {&platform::ErrNotExist, ServeFault::kNotFound},
    {&fileserver::ErrNotRegular, ServeFault::kNotFound},
};

// The last element of a client's file name, whichever separator it used.
std::string LastElement(std::string_view name) {
  size_t k = name.find_last_of("/\\");
  return std::string(k == std::string_view::npos ? name : name.substr(k + 1));
}

}  // namespace

void ChatFiles::UploadChatFile(Exchange& ex) {
  auto snap = runtime_->Get(ex.req.Param("id"));
  if (!snap) {
    fail(ex, snap.error(), kRefused);
    return;
  }

  auto form = httpx::ParseMultipartForm(ex.req);
  const httpx::FilePart* part = nullptr;
  if (form) {
    auto it = form->files.find("file");
    if (it != form->files.end() && !it->second.empty()) part = &it->second.front();
  }
  if (!part) {
    kit::Error cause = form ? ErrMissingFile : form.error();
    kit::Log("chat file form: {}", cause);
    fail(ex, kit::Wrap(cause, "file is required"), kRefused);
    return;
  }

  // One byte past the limit lets the service see an oversized file.
  auto data = ReadPart(*part, size_t(chatfile::kMaxUploadBytes) + 1);
  if (!data) {
    if (data.error().open) {
      kit::Log("open chat file upload: {}", data.error().err);
      fail(ex, kit::Wrap(data.error().err, "open file"), kRefused);
    } else {
      kit::Log("read chat file upload: {}", data.error().err);
      fail(ex, kit::Wrap(data.error().err, "read file"), kRefused);
    }
    return;
  }

  auto info = chat_files_->Save(snap->Instance.Workspace, LastElement(part->filename), *data);
  if (!info) {
    fail(ex, info.error(), kRefused);
    return;
  }
  reply(ex, chatfile::FileInfoJSON(*info));
}

void ChatFiles::GetChatFile(Exchange& ex) {
  auto snap = runtime_->Get(ex.req.Param("id"));
  if (!snap) {
    fail(ex, snap.error(), kRefused);
    return;
  }
  std::string id = ex.req.Param("fileId");
  auto opened = chat_files_->Open(snap->Instance.Workspace, id);
  if (!opened) {
    fail(ex, opened.error(), kRefused);
    return;
  }

  // The service resolved the path inside the uploads folder; the file is
  // opened again without leaving its own folder, so that a link swapped in
  // since then is not followed. An upload opened as a page must not run
  // script in the app's origin.
  fileserver::Options opts;
  opts.within = kit::DirName(opened->path);
  opts.no_follow = true;
  opts.content_type = opened->mime;
  opts.headers = {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox"}};
  auto st = fileserver::ServeFile(ex, opened->path, opts);
  if (st) return;
  const kit::Error& err = st.error();
  switch (Lookup(err, kServeFaults, ServeFault::kOther)) {
    case ServeFault::kEscapes:
      fail(ex, kit::Error::Invalid("chat file path escapes uploads"));
      return;
    case ServeFault::kNotFound:
      fail(ex, kit::Error(fmt::format("chat file not found: {}", id), {chatfile::ErrChatFileNotFound}), kRefused);
      return;
    case ServeFault::kOther:
      kit::Log("serve chat upload file {}: {}", opened->path, err);
      fail(ex, kit::Wrap(err, "open chat upload file"), kFailed);
      return;
  }
}

internal::httpx::Routes ChatFiles::Routes(std::shared_ptr<ChatFiles> h) {
  using internal::httpx::Bind;
  return {
      {"POST", "/instances/:id/uploads", Bind(h, &ChatFiles::UploadChatFile)},
      {"GET", "/instances/:id/uploads/:fileId", Bind(h, &ChatFiles::GetChatFile)},
  };
}

}  // namespace harness::handler
