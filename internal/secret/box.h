// Protection of secrets at rest: AES-256-GCM under a 32-byte key kept in a
// key file of its own (mode 0600, made on first use). A sealed value is the
// marker "halvora-secret-v1:" followed by base64(nonce | ciphertext | tag); a
// value without the marker is legacy clear text and is given back as it is.
// The key file should live outside the folder of the data it protects, so
// that a copy of the data alone does not carry its key. Box is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::secret {

inline constexpr std::string_view kMarker = "halvora-secret-v1:";

class Box {
 public:
  // key_path: the key file; its folder is created (0700) when the key is
  // first made. Nothing is read or written until the first Seal or Open.
  explicit Box(std::string key_path) : key_path_(std::move(key_path)) {}
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  const std::string& key_path() const { return key_path_; }

  // The sealed form of a secret. The empty text stays empty (nothing to
  // protect); any other text is sealed, even one that looks sealed, so that
  // Open always gives back exactly what was sealed.
  kit::Result<std::string> Seal(std::string_view plain);
  // The secret of a stored value: a sealed value is opened, any other value
  // (legacy clear text) is returned as it is.
  kit::Result<std::string> Open(std::string_view stored);

  static bool IsSealed(std::string_view stored) { return stored.substr(0, kMarker.size()) == kMarker; }

 private:
  kit::Status LoadKey(bool create) REQUIRES(mu_);

  const std::string key_path_;
  kit::Mutex mu_;  // guards key_ and loaded_
  std::string key_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

}  // namespace internal::secret
