// Private to the agent store: the model requests of an instance's steps,
// stored so that what a request shares with the instance's earlier ones is
// kept once. Each request repeats the whole conversation, so whole copies
// would grow with the square of a chat.
//
// A request text that is a compact JSON object is cut into parts at its
// members: short members stay in the record's layout as they are written,
// long ones become pieces stored once per instance under their digest (or,
// when they differ little from the last piece of their member, as that
// difference: the instructions change only in their clock line), and each
// non-empty array becomes a range of the instance's log of that array's
// elements. A request whose array starts with the elements of the previous
// request's range appends only the new ones and names a range that overlaps
// the earlier one. Joining the parts gives the text back byte for byte. Other
// texts are kept whole in request_json, as they always were.
//
// Thread safety: Store and Load may be called from many threads; a writer
// holds WriteLock from its first Store until its Commit (or Discard), so that
// the logs' ends it learnt stay true.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/persist/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/thread_annotations.h"

namespace harness::persist {

class RequestParts {
 public:
  using Digest = std::array<unsigned char, 16>;

  // What one array's log was left holding by the last request stored.
  struct Log {
    int64_t start = 0;            // where the last request's range starts
    std::vector<Digest> digests;  // its elements, in order; the log ends after them
    uint64_t used = 0;            // for choosing what to forget first
  };
  // The last long member of a name stored whole: later versions of it are
  // kept as their difference from it.
  struct Base {
    std::string hash;
    std::string text;
    uint64_t used = 0;
  };
  using Key = std::pair<std::string, std::string>;  // instance id, member name

  // The logs and bases a transaction moved, learnt once it commits.
  struct Pending {
    std::map<Key, Log> logs;
    std::map<Key, Base> bases;
  };

  // Serialises writers; see the header comment.
  kit::Mutex& WriteLock() RETURN_CAPABILITY(write_mu_) { return write_mu_; }

  // Stores the parts of text for the instance through db (a transaction the
  // caller commits) and gives the layout to keep in request_parts, or ""
  // when the text is to be kept whole.
  kit::Result<std::string> Store(Target db, const kit::Context& ctx, std::string_view instance_id,
                                 std::string_view text, Pending& pending) REQUIRES(write_mu_);
  void Commit(Pending&& pending) REQUIRES(write_mu_);
  // Forgets what is known of these instances' logs (their rows went, or a
  // write failed after Store).
  void Forget(const std::vector<std::string>& instance_ids);

  // The request text a layout stands for.
  static kit::Result<std::string> Load(Target db, const kit::Context& ctx, std::string_view instance_id,
                                       std::string_view layout);

 private:
  // The arrays known at most; beyond it the least recently used is
  // forgotten, and its next request starts a new range.
  static constexpr size_t kMaxLogs = 64;

  kit::Mutex write_mu_;
  kit::Mutex mu_;  // guards logs_, bases_ and clock_
  std::map<Key, Log> logs_ GUARDED_BY(mu_);
  std::map<Key, Base> bases_ GUARDED_BY(mu_);
  uint64_t clock_ GUARDED_BY(mu_) = 0;
};

}  // namespace harness::persist
