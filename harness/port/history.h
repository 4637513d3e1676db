// Ports of the history: what the instance manager writes and reads of its
// stored instances, and the page of past conversations that
// SearchChatHistory lists. The history service implements both. Thread
// safety: implementations must be safe to call from many threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "harness/core/session.h"
#include "harness/persist/history.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::port {

// The instance manager's store of instances.
class Historian {
 public:
  virtual ~Historian();
  virtual kit::Result<std::vector<std::shared_ptr<core::Session>>> LoadAll() = 0;
  virtual kit::Status SetCategory(std::string_view instance_id, std::string_view category_id) = 0;
  virtual kit::Status SetColor(std::string_view instance_id, std::string_view color) = 0;
  virtual kit::Status Sync(const std::shared_ptr<core::Session>& s) = 0;
};

// What SearchChatHistory needs of the history.
class ChatHistoryLister {
 public:
  virtual ~ChatHistoryLister();
  virtual kit::Result<persist::HistoryListResult> List(const kit::Context& ctx,
                                                       const persist::HistoryListQuery& q) = 0;
};

}  // namespace harness::port
