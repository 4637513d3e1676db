// The secrets this process holds (the access token, the login token, the
// signing secret, revealed and configured model keys, MCP header and
// environment values), each added when it becomes known, and the masking
// of the texts that peers send before they are logged, stored, answered,
// published or given to a model. One registry serves the process
// (Secrets()), since the log and every boundary must hide the same set;
// tests make their own. Thread-safe; with nothing held, masking costs one
// atomic load and no copy. The automaton of the forms is built again when
// the set has changed, by the first masking after the change.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/mutex.h"

namespace kit {

// A shorter value is not held. Below this length a value can be a word or a
// placeholder that ordinary text holds too ("ollama", "not-needed",
// "production"), and hiding it would cut into file contents, pages and
// answers; a credential that short is guessed anyway, so hiding it protects
// little. Tokens, signing secrets and API keys are far longer.
inline constexpr size_t kMinHeldSecret = 12;

class SecretRegistry {
 public:
  // Holds the secret from now on. Values shorter than kMinHeldSecret and
  // values already held are ignored. A secret stays held for the life of
  // the process: one replaced (a new login) may still be valid elsewhere.
  void Add(std::string_view secret);
  bool Empty() const { return empty_.load(std::memory_order_acquire); }

  // text with every occurrence of a form of a held secret replaced by
  // kMaskStars (kit/secretforms.h: its bytes in any case, JSON-escaped,
  // percent-encoded, base64; also inside JSON strings of the text). Forms
  // that overlap are hidden as one, so a secret that holds another is
  // hidden whole. One pass over the text. For the content a peer sends:
  // pages, transcripts, tool results, model text.
  std::string Mask(std::string text) const;
  // Mask, and bearer credentials and the given extra secrets (of any
  // length) too, as kit::MaskSecretsIn does: for the error and message texts
  // of a peer, which often quote the request they refused.
  std::string MaskMessage(std::string_view text, std::initializer_list<std::string_view> extra = {}) const;
  // Every string of the value, object keys included, masked as by Mask.
  void MaskStrings(JSON& value) const;
  // err itself when MaskMessage leaves its message as it is; else an error
  // of the masked message that wraps err, so that its kind and Is() hold.
  Error MaskError(const Error& err) const;

 private:
  friend class SecretStream;
  // The secrets held and the automaton of their forms,
  // built on first use. Replaced as a whole when a secret joins, never
  // changed, so a masking that holds one needs no lock.
  class Held;
  std::shared_ptr<const Held> held() const;

  mutable Mutex mu_;                                 // guards held_
  std::shared_ptr<const Held> held_ GUARDED_BY(mu_);  // null while nothing is held
  std::atomic<bool> empty_ = true;
};

// The registry of this process.
SecretRegistry& Secrets();

// Masks a text that arrives in pieces (a model's streamed answer) as Mask
// masks the whole, although a secret may be cut across pieces: the end of
// the text so far that could begin a form of a held secret (an escape cut
// in two included) is kept back until the next piece shows whether it
// does. One stream per text; not thread-safe.
class SecretStream {
 public:
  explicit SecretStream(const SecretRegistry& registry = Secrets()) : registry_(registry) {}
  // The masked text that can go on now; possibly empty.
  std::string Push(std::string_view piece);
  // What was kept back, masked; the stream is then empty again.
  std::string Finish();

 private:
  const SecretRegistry& registry_;
  std::string pending_;
};

}  // namespace kit
