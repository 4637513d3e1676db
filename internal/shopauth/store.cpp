/*
 * Seals the login token with AES-256-GCM and keeps it in one file. Save seals the token and
 * replaces the file, Load reads and opens it, and Clear unlinks it, each under mu_ from start to
 * end. sealLocal and openLocal share the key derivation and the layout of nonce, ciphertext and
 * tag, so a change to one must be made in the other, and files already written would no longer
 * open.
 */
#include "internal/shopauth/store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"

namespace internal::shopauth {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Lets sealLocal and openLocal return early at any step without leaking the context.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// SHA-256 gives exactly the 32 bytes that AES-256 takes as a key, whatever the length of the
// label. The same label gives the same key after a restart, so nothing but the label is needed to
// open the file.
std::string LocalKey(std::string_view label) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(label.data(), label.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 32);
}

std::string Errno(int e) { return std::strerror(e); }

}  // namespace

kit::Result<std::string> sealLocal(std::string_view label, std::string_view plain) {
  std::string key = LocalKey(label);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kit::Fail("init local cipher: cipher context unavailable");
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is handed over below.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1) {
    return kit::Fail("init local gcm: aes-256-gcm unavailable");
  }
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The nonce is written straight into the head of the output. It must be new for each seal: GCM
  // loses its protection when a nonce repeats under one key.
  if (RAND_bytes(bytes, kNonce) != 1) return kit::Fail("read local nonce: random source failed");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1) {
    return kit::Fail("init local gcm: key setup failed");
  }
  int n = 0;
  // An empty text skips the update and leaves n at 0, so its seal is just nonce and tag, 28 bytes.
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return kit::Fail("encrypt: aes-256-gcm failed");
  }
  int tail = 0;
  // The tag exists only after the final step, so the order of these two calls matters; it goes
  // right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + kNonce + plain.size()) != 1) {
    return kit::Fail("encrypt: aes-256-gcm failed");
  }
  return out;
}

kit::Result<std::string> openLocal(std::string_view label, std::string_view sealed) {
  if (sealed.size() < kNonce) return kit::Fail("local blob too short");
  std::string key = LocalKey(label);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kit::Fail("init local cipher: cipher context unavailable");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1) {
    return kit::Fail("init local gcm: aes-256-gcm unavailable");
  }
  // From 12 to 27 bytes there is a nonce but no room for a tag. Without this check the subtraction
  // below would wrap around: 20 - 12 - 16 is a huge size_t.
  if (sealed.size() < kNonce + kTag) return kit::Fail("open local blob: cipher: message authentication failed");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t body = sealed.size() - kNonce - kTag;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1) {
    return kit::Fail("init local gcm: key setup failed");
  }
  std::string out(body, '\0');
  int n = 0;
  // The text is decrypted before it is verified, so out must not leave this function until the
  // final step has accepted the tag.
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes + kNonce,
                                    static_cast<int>(body)) != 1) {
    return kit::Fail("open local blob: cipher: message authentication failed");
  }
  // A copy, because the OpenSSL call takes a pointer to writable memory.
  std::string tag(sealed.substr(kNonce + body));
  int tail = 0;
  // The expected tag must be set before the final step, which compares it. A wrong label, a
  // changed byte and a damaged nonce all end here with the same message.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return kit::Fail("open local blob: cipher: message authentication failed");
  }
  return out;
}

kit::Result<std::unique_ptr<FileStore>> FileStore::NewFileStore(std::string path, std::string label) {
  if (path.empty()) return kit::Fail("shop auth store path is required");
  if (label.empty()) label = std::string(kDefaultSealLabel);
  return std::unique_ptr<FileStore>(new FileStore(std::move(path), std::move(label)));
}

kit::Result<std::unique_ptr<FileStore>> FileStore::NewFileStoreForDataDir(std::string_view data_dir, std::string label) {
  return NewFileStore((std::filesystem::path(data_dir) / kTokenFileName).string(), std::move(label));
}

kit::Result<std::string> FileStore::Load() {
  std::lock_guard lk(mu_);
  // A token file is a few hundred bytes; anything huge is not ours. Only a
  // regular file is read, and a FIFO in its place never holds the start.
  constexpr size_t kLimit = 1u << 20;
  // Asking for one byte more than the limit tells a file of exactly 1048576 bytes, which passes,
  // from a longer one, which is refused.
  auto data = internal::platform::ReadFileUpTo(path_, kLimit + 1);
  if (!data) {
    // No file is the normal logged-out state and gives an empty token; every other read error is
    // reported.
    if (data.error().Is(internal::platform::ErrNotExist)) return std::string();
    return kit::Fail(kit::Wrap(data.error(), "read shop auth token"));
  }
  if (data->size() > kLimit) return kit::Failf("read shop auth token: {} is too large", path_);
  auto plain = openLocal(label_, *data);
  if (!plain) return kit::Fail(kit::Wrap(plain.error(), "decrypt shop auth token"));
  return plain;
}

kit::Status FileStore::Save(std::string_view token) {
  std::lock_guard lk(mu_);
  std::filesystem::path file(path_);
  // A bare file name has no folder to create. Mode 0700 keeps a newly made folder to its owner.
  if (file.has_parent_path()) {
    if (auto made = internal::platform::MakeFolders(file.parent_path().string(), 0700); !made) {
      return kit::Fail(kit::Wrap(made.error(), "mkdir shop auth dir"));
    }
  }
  // Sealing comes before the write, so a failure here leaves the old token file as it was.
  auto sealed = sealLocal(label_, token);
  if (!sealed) return kit::Fail(kit::Wrap(sealed.error(), "encrypt shop auth token"));
  // A fresh file of mode 0600 whatever the umask, renamed over the old one
  // (or over whatever else has the name).
  internal::platform::WriteOptions opts;
  opts.sync = true;
  if (auto st = internal::platform::WriteFileAt(path_, *sealed, opts); !st) {
    return kit::Fail(kit::Wrap(st.error(), "write shop auth token"));
  }
  return {};
}

kit::Status FileStore::Clear() {
  std::lock_guard lk(mu_);
  // A missing file already is the wanted result, so Clear can be repeated.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return kit::Failf("remove shop auth token: remove {}: {}", path_, Errno(errno));
  }
  return {};
}

}  // namespace internal::shopauth
