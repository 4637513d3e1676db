// The chat attachment routes: uploading a file into an instance's workspace
// and serving it back.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::runtime {
class Runtime;
}
namespace harness::chatfile {
class Service;
}

namespace harness::handler {

class ChatFiles {
 public:
  ChatFiles(std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<chatfile::Service> chat_files)
      : runtime_(std::move(runtime)), chat_files_(std::move(chat_files)) {}

  void UploadChatFile(internal::httpx::Exchange& ex);  // POST /instances/:id/uploads
  void GetChatFile(internal::httpx::Exchange& ex);     // GET /instances/:id/uploads/:fileId

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<ChatFiles> h);

 private:
  const std::shared_ptr<runtime::Runtime> runtime_;
  const std::shared_ptr<chatfile::Service> chat_files_;
};

}  // namespace harness::handler
