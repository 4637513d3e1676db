// The login token's durable copy: the file runtime-id in the data folder,
// sealed with AES-256-GCM under the SHA-256 of a label (nonce(12) |
// ciphertext | tag(16), no header). A save writes a temporary file of mode
// 0600 beside it and renames it over, so no reader sees a half-written
// token. FileStore is thread-safe: mu_ is held for the whole of each
// Load, Save and Clear.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::shopauth {

// The name of the token file in the data folder.
inline constexpr std::string_view kTokenFileName = "runtime-id";
// The label of the seal when TOKEN_SEAL_LABEL is unset or empty.
inline constexpr std::string_view kDefaultSealLabel = "mirthwell.vaultkeys.r7";

class Store {
 public:
  virtual ~Store() = default;
  // The stored token; empty (and no error) when there is none.
  virtual kit::Result<std::string> Load() = 0;
  virtual kit::Status Save(std::string_view token) = 0;
  // Removes the token; a missing one is no error.
  virtual kit::Status Clear() = 0;
};

class FileStore : public Store {
 public:
  static kit::Result<std::unique_ptr<FileStore>> NewFileStore(std::string path, std::string label);
  static kit::Result<std::unique_ptr<FileStore>> NewFileStoreForDataDir(std::string_view data_dir, std::string label);

  kit::Result<std::string> Load() override;
  kit::Status Save(std::string_view token) override;
  kit::Status Clear() override;

  const std::string& path() const { return path_; }

 private:
  FileStore(std::string path, std::string label) : path_(std::move(path)), label_(std::move(label)) {}

  const std::string path_;
  kit::Mutex mu_;  // held for each whole operation on the file
  const std::string label_;
};

// The seal of the token file under a label, and its opening.
kit::Result<std::string> sealLocal(std::string_view label, std::string_view plain);
kit::Result<std::string> openLocal(std::string_view label, std::string_view sealed);

}  // namespace internal::shopauth
