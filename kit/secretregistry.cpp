#include "kit/secretregistry.h"

#include <algorithm>

#include "kit/json.h"
#include "kit/secretmask.h"

namespace kit {

namespace {

using Held = std::vector<std::string>;

// text with each occurrence of each secret, in order, replaced.
std::string Replace(std::string text, const Held& held) {
  for (const std::string& secret : held) {
    size_t at = text.find(secret);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(secret, from)) {
      out.append(text, from, at - from);
      out.append(kMaskStars);
      from = at + secret.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

// The length of the longest end of text that begins a held secret without
// being all of it.
size_t HoldBack(std::string_view text, const Held& held) {
  size_t keep = 0;
  for (std::string_view secret : held) {
    for (size_t n = std::min(secret.size() - 1, text.size()); n > keep; --n) {
      if (text.substr(text.size() - n) == secret.substr(0, n)) {
        keep = n;
        break;
      }
    }
  }
  return keep;
}

void MaskIn(JSON& value, const Held& held) {
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    s = Replace(std::move(s), held);
  } else if (value.is_array()) {
    for (JSON& item : value) MaskIn(item, held);
  } else if (value.is_object()) {
    bool keys = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys = keys || Replace(it.key(), held) != it.key();
      MaskIn(it.value(), held);
    }
    if (!keys) return;
    JSON out = JSON::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[Replace(it.key(), held)] = std::move(it.value());
    value = std::move(out);
  }
}

}  // namespace

void SecretRegistry::Add(std::string_view secret) {
  if (secret.size() < kMinHeldSecret) return;
  std::lock_guard lk(mu_);
  if (std::find(held_->begin(), held_->end(), secret) != held_->end()) return;
  auto next = std::make_shared<Held>(*held_);
  auto at = std::find_if(next->begin(), next->end(), [&](const std::string& s) { return s.size() < secret.size(); });
  next->insert(at, std::string(secret));
  held_ = std::move(next);
  empty_.store(false, std::memory_order_release);
}

std::shared_ptr<const Held> SecretRegistry::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::string SecretRegistry::Mask(std::string text) const {
  if (Empty()) return text;
  return Replace(std::move(text), *held());
}

std::string SecretRegistry::MaskMessage(std::string_view text, std::initializer_list<std::string_view> extra) const {
  return Mask(MaskSecretsIn(text, extra));
}

void SecretRegistry::MaskStrings(JSON& value) const {
  if (Empty()) return;
  MaskIn(value, *held());
}

Error SecretRegistry::MaskError(const Error& err) const {
  std::string masked = MaskMessage(err.message());
  if (masked == err.message()) return err;
  return Error(std::move(masked), {err});
}

SecretRegistry& Secrets() {
  static auto* registry = new SecretRegistry();
  return *registry;
}

std::string SecretStream::Push(std::string_view piece) {
  pending_.append(piece);
  std::string out = std::move(pending_);
  pending_.clear();
  if (registry_.Empty()) return out;
  auto held = registry_.held();
  out = Replace(std::move(out), *held);
  size_t keep = HoldBack(out, *held);
  pending_ = out.substr(out.size() - keep);
  out.resize(out.size() - keep);
  return out;
}

std::string SecretStream::Finish() {
  std::string rest = registry_.Mask(std::move(pending_));
  pending_.clear();
  return rest;
}

}  // namespace kit
