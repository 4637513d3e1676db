/*
 * Keeps the secrets in immutable snapshots and masks texts, JSON values and errors with the
 * automaton of the current one. Adding a secret swaps in a new snapshot under the lock; maskings
 * share ownership of the one they took and run outside that lock. The stream buffers its pieces,
 * releases what the automaton clears and leaves the rest for the next push or the finish.
 */
#include "kit/secretregistry.h"

#include <algorithm>

#include "kit/json.h"
#include "kit/secretforms.h"
#include "kit/secretmask.h"

namespace kit {

class SecretRegistry::Held {
 public:
  explicit Held(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  const std::vector<std::string>& secrets() const { return secrets_; }

  // The automaton, built by the first caller; the others wait for it.
  const SecretForms& Forms() const {
    // Acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished automaton, and skips the mutex.
    if (const SecretForms* ready = ready_.load(std::memory_order_acquire)) return *ready;
    MutexLock lk(mu_);
    if (!forms_) {
      forms_ = std::make_unique<const SecretForms>(secrets_);
      ready_.store(forms_.get(), std::memory_order_release);
    }
    return *forms_;
  }

 private:
  const std::vector<std::string> secrets_;
  mutable Mutex mu_;                                                // guards forms_
  mutable std::unique_ptr<const SecretForms> forms_ GUARDED_BY(mu_);  // set once
  mutable std::atomic<const SecretForms*> ready_ = nullptr;          // forms_ once set
};

namespace {

void MaskIn(JSON& value, const SecretForms& forms) {
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    s = forms.Mask(std::move(s));
  } else if (value.is_array()) {
    for (JSON& item : value) MaskIn(item, forms);
  } else if (value.is_object()) {
    bool keys = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys = keys || !forms.Find(it.key()).empty();
      MaskIn(it.value(), forms);
    }
    if (!keys) return;
    // Object keys cannot be changed in place, so the object is rebuilt; its values, masked above,
    // are just moved.
    JSON out = JSON::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[forms.Mask(it.key())] = std::move(it.value());
    value = std::move(out);
  }
}

}  // namespace

void SecretRegistry::Add(std::string_view secret) {
  if (secret.size() < kMinHeldSecret) return;
  MutexLock lk(mu_);
  std::vector<std::string> next;
  if (held_) {
    const auto& now = held_->secrets();
    if (std::find(now.begin(), now.end(), secret) != now.end()) return;
    next = now;
  }
  next.emplace_back(secret);
  // No automaton is built here, so several adds before the next masking cost one build.
  held_ = std::make_shared<const Held>(std::move(next));
  // Stored after held_ is set, so whoever reads false gets a non-null held().
  empty_.store(false, std::memory_order_release);
}

std::shared_ptr<const SecretRegistry::Held> SecretRegistry::held() const {
  MutexLock lk(mu_);
  return held_;
}

std::string SecretRegistry::Mask(std::string text) const {
  if (Empty()) return text;
  // The temporary shared pointer lives until the full expression ends, so the automaton outlasts
  // the call even if Add replaces the snapshot meanwhile.
  return held()->Forms().Mask(std::move(text));
}

std::string SecretRegistry::MaskMessage(std::string_view text, std::initializer_list<std::string_view> extra) const {
  return Mask(MaskSecretsIn(text, extra));
}

void SecretRegistry::MaskStrings(JSON& value) const {
  if (Empty()) return;
  MaskIn(value, held()->Forms());
}

Error SecretRegistry::MaskError(const Error& err) const {
  std::string masked = MaskMessage(err.message());
  if (masked == err.message()) return err;
  return Error(std::move(masked), {err});
}

SecretRegistry& Secrets() {
  // Never deleted, so code running during static destruction can still mask.
  static auto* registry = new SecretRegistry();
  return *registry;
}

std::string SecretStream::Push(std::string_view piece) {
  pending_.append(piece);
  if (registry_.Empty()) {
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }
  auto held = registry_.held();
  std::vector<SecretSpan> spans;
  size_t cut = held->Forms().Cut(pending_, spans);
  std::string out = MaskSpans(std::string_view(pending_).substr(0, cut), spans);
  // The tail is kept unmasked, so the next Cut sees its original bytes joined to the new piece.
  pending_.erase(0, cut);
  return out;
}

std::string SecretStream::Finish() {
  std::string rest = registry_.Mask(std::move(pending_));
  pending_.clear();
  return rest;
}

}  // namespace kit
