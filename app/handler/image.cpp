// Notebook images: an upload stores an image for a notebook (or for the
// pages of no notebook, "root") by the type its first bytes tell, and the
// image route serves it back.
#include "app/handler/handler.h"
#include "app/note/service.h"
#include "internal/httpapi/files.h"
#include "internal/httpx/multipart.h"
#include "kit/log.h"

namespace app::handler {

using internal::httpx::Exchange;
namespace httpapi = internal::httpapi;
namespace httpx = internal::httpx;

void Handler::UploadNotebookImage(Exchange& ex) {
  // The form keeps the frame's default share in memory.
  auto form = httpx::ParseMultipartForm(ex.req);
  const httpx::FilePart* part = nullptr;
  if (form) {
    auto it = form->files.find("file");
    if (it != form->files.end() && !it->second.empty()) part = &it->second.front();
  }
  if (!part) {
    kit::Error cause = form ? kit::Error("http: no such file") : form.error();
    kit::Log("notebook image form file: {}", cause);
    fail(ex, 400, kit::Wrap(cause, "image file is required"));
    return;
  }
  auto in = httpapi::OpenPart(*part);
  if (!in) {
    kit::Log("open notebook image upload: {}", in.error());
    fail(ex, 400, kit::Wrap(in.error(), "open image"));
    return;
  }
  // One byte past the limit shows an oversized image without reading it all.
  std::string data(size_t(note::kMaxImageBytes) + 1, '\0');
  (*in)->read(data.data(), std::streamsize(data.size()));
  if ((*in)->bad()) {
    kit::Error err("read failed");
    kit::Log("read notebook image upload: {}", err);
    fail(ex, 400, kit::Wrap(err, "read image"));
    return;
  }
  data.resize(size_t((*in)->gcount()));
  std::string notebook = ex.req.Param("id");
  auto saved = deps_.notes->SaveImage(ex.req.ctx, notebook, httpapi::ClientFileName(part->filename), data);
  if (!saved) {
    fail(ex, statusForApp(saved.error()), saved.error());
    return;
  }
  kit::OrderedJSON j;
  j["id"] = saved->ID;
  j["filename"] = saved->Name;
  j["mime"] = saved->MIME;
  j["url"] = note::ImagePath(notebook, saved->ID);
  reply(ex, j);
}

void Handler::GetNotebookImage(Exchange& ex) {
  auto file = deps_.notes->OpenImage(ex.req.Param("id"), ex.req.Param("imageId"));
  if (!file) {
    fail(ex, statusForApp(file.error()), file.error());
    return;
  }
  httpapi::ServeUserFile(ex, {.path = file->Path, .within = deps_.notes->ImageDir(), .content_type = file->MIME});
}

}  // namespace app::handler
