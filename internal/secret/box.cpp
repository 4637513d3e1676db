/*
 * Seals text with AES-256-GCM into a marked base64 string and opens it again. Seal and Open share
 * one cached key: each takes the mutex, has LoadKey read the key file on first need, copies the
 * key and does the cipher work after unlocking, so callers don't wait for one another's
 * encryption. Only Seal may create the key, since a fresh key could not open a value sealed
 * earlier.
 */
#include "internal/secret/box.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "internal/secret/keyfile.h"
#include "kit/base64.h"
#include "kit/id.h"

namespace internal::secret {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// Sets loaded_ only after full success, so a failed load is tried again on the next call. An empty
// result from ReadKeyFile means no file; errors from either read reach the shared check below.
kit::Status Box::LoadKey(bool create) {
  if (loaded_) return {};
  auto key = ReadKeyFile(key_path_);
  if (key && key->empty()) {
    if (!create) return kit::Failf("secret key {} is missing", key_path_);
    if (auto st = CreateKeyFile(key_path_); !st) return st;
    // Read back rather than kept from creation: if another process made the file first,
    // CreateKeyFile leaves that one in place, and its key must be used.
    key = ReadKeyFile(key_path_);
    if (key && key->empty()) return kit::Failf("secret key {} is missing", key_path_);
  }
  if (!key) return kit::Fail(key.error());
  key_ = std::move(*key);
  loaded_ = true;
  return {};
}

kit::Result<std::string> Box::Seal(std::string_view plain) {
  if (plain.empty()) return std::string();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto st = LoadKey(true); !st) return kit::Fail(kit::Wrap(st.error(), "seal secret"));
    key = key_;
  }
  std::string nonce = kit::RandomBytes(kNonceSize);
  // Six bytes of text make 12 + 6 + 16 = 34 bytes before base64.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int fin = 0;
  // The update with a null output feeds in the marker as authenticated data, so it precedes the
  // text. Open must repeat it exactly or the tag won't match.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMarker.data()),
                              static_cast<int>(kMarker.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                body + plain.size()) == 1;
  if (!ok) return kit::Fail("seal secret: encryption failed");
  return std::string(kMarker) + kit::Base64Encode(out);
}

kit::Result<std::string> Box::Open(std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = kit::Base64Decode(stored.substr(kMarker.size()));
  // Below 28 bytes the unsigned subtraction for len would wrap around.
  if (!raw || raw->size() < kNonceSize + kTagSize) return kit::Fail("open secret: damaged value");
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto st = LoadKey(false); !st) return kit::Fail(kit::Wrap(st.error(), "open secret"));
    key = key_;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(raw->data());
  size_t len = raw->size() - kNonceSize - kTagSize;
  std::string plain(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int fin = 0;
  std::string tag = raw->substr(kNonceSize + len);
  // The final call checks the tag, so the tag is set before it; until it succeeds, plain holds
  // unverified bytes.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), data) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMarker.data()),
                              static_cast<int>(kMarker.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n, data + kNonceSize, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) == 1;
  if (!ok) return kit::Fail("open secret: wrong key or damaged value");
  return plain;
}

}  // namespace internal::secret
