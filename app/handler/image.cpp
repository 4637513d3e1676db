// Notebook images: an upload stores an image for a notebook (or for the
// pages of no notebook, "root") by the type its first bytes tell, and the
// image route serves it back.
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/note/service.h"
#include "internal/httpapi/files.h"
#include "internal/httpx/multipart.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"

namespace app::handler {

using internal::httpx::Exchange;
namespace httpapi = internal::httpapi;
namespace httpx = internal::httpx;

namespace {

// Images up to this size stay in memory while the form is read.
constexpr size_t kImageFormMemory = 1u << 20;

class NotebookImageHandler {
 public:
  explicit NotebookImageHandler(std::shared_ptr<note::Service> notes) : notes_(std::move(notes)) {}

  void UploadNotebookImage(Exchange& ex);  // POST /notebooks/:id/images
  void GetNotebookImage(Exchange& ex);     // GET /notebooks/:id/images/:imageId

 private:
  std::shared_ptr<note::Service> notes_;
};

}  // namespace

void NotebookImageHandler::UploadNotebookImage(Exchange& ex) {
  // A large image goes to the form's temporary file and is read back once,
  // into a buffer of its own size: the request holds one copy of it.
  auto form = httpx::ParseMultipartForm(ex.req, kImageFormMemory);
  const httpx::FilePart* part = nullptr;
  if (form) {
    auto it = form->files.find("file");
    if (it != form->files.end() && !it->second.empty()) part = &it->second.front();
  }
  if (!part) {
    kit::Error cause = form ? kit::Error("http: no such file") : form.error();
    kit::Log("notebook image form file: {}", cause);
    fail(ex, kit::Wrap(cause, "image file is required"), kRefused);
    return;
  }
  std::string spilled;
  std::string_view data = part->memory();
  if (!part->in_memory()) {
    // One byte past the limit shows an oversized image without reading it all.
    auto read = internal::platform::ReadFileUpTo(part->temp_path(), size_t(note::kMaxImageBytes) + 1);
    if (!read) {
      kit::Log("open notebook image upload: {}", read.error());
      fail(ex, kit::Wrap(read.error(), "open image"), kRefused);
      return;
    }
    spilled = std::move(*read);
    data = spilled;
  }
  std::string notebook = ex.req.Param("id");
  auto saved = notes_->Images().Save(ex.req.ctx, notebook, httpapi::ClientFileName(part->filename), data);
  if (!saved) {
    fail(ex, saved.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON j;
  j["id"] = saved->ID;
  j["filename"] = saved->Name;
  j["mime"] = saved->MIME;
  j["url"] = note::ImagePath(notebook, saved->ID);
  reply(ex, j);
}

void NotebookImageHandler::GetNotebookImage(Exchange& ex) {
  auto file = notes_->Images().Open(ex.req.Param("id"), ex.req.Param("imageId"));
  if (!file) {
    fail(ex, file.error(), kAppStatuses);
    return;
  }
  httpapi::ServeUserFile(ex, {.path = file->Path, .within = notes_->Images().Dir(), .content_type = file->MIME});
}

internal::httpx::Routes NotebookImageRoutes(std::shared_ptr<note::Service> notes) {
  using internal::httpx::Bind;
  auto h = std::make_shared<NotebookImageHandler>(notes);
  return {
      {"POST", "/notebooks/:id/images", Bind(h, &NotebookImageHandler::UploadNotebookImage)},
      {"GET", "/notebooks/:id/images/:imageId", Bind(h, &NotebookImageHandler::GetNotebookImage)},
  };
}

}  // namespace app::handler
