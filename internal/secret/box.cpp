#include "internal/secret/box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "kit/id.h"

namespace internal::secret {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

kit::Result<std::string> Base64Decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return kit::Fail("bad encoding");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return kit::Fail("bad encoding");
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

kit::Result<std::string> ReadKey(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kit::Failf("stat secret key {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    return kit::Failf("secret key {} is not a {}-byte key file", path, kKeySize);
  }
  std::string key(kKeySize, '\0');
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t r = ::read(fd, key.data() + got, kKeySize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kit::Failf("read secret key {}: {}", path, r < 0 ? std::strerror(errno) : "short file");
    got += static_cast<size_t>(r);
  }
  return key;
}

// The key, or nothing when the file does not exist.
kit::Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return kit::Failf("open secret key {}: {}", path, std::strerror(errno));
  }
  auto key = ReadKey(fd, path);
  ::close(fd);
  if (!key) return kit::Fail(key.error());
  return std::optional<std::string>(std::move(*key));
}

// Writes a fresh key to a private temporary file and links it into place, so
// that no reader ever sees a half-written key and two processes that start
// together end up with the same one.
kit::Status CreateKeyFile(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::path cur;
    for (const auto& part : dir) {
      cur /= part;
      if (fs::exists(cur, ec)) continue;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
        return kit::Failf("mkdir secret key dir {}: {}", cur.string(), std::strerror(errno));
      }
    }
  }
  std::string tmp = path + ".tmp-" + kit::HexEncode(kit::RandomBytes(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kit::Failf("create secret key {}: {}", path, std::strerror(errno));
  std::string key = kit::RandomBytes(kKeySize);
  size_t put = 0;
  bool ok = true;
  while (put < key.size()) {
    ssize_t w = ::write(fd, key.data() + put, key.size() - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    put += static_cast<size_t>(w);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return kit::Failf("write secret key {}: {}", path, std::strerror(saved));
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  saved = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && saved != EEXIST) return kit::Failf("create secret key {}: {}", path, std::strerror(saved));
  return {};
}

}  // namespace

kit::Status Box::LoadKey(bool create) {
  if (loaded_) return {};
  auto key = ReadKeyFile(key_path_);
  if (key && !*key) {
    if (!create) return kit::Failf("secret key {} is missing", key_path_);
    if (auto st = CreateKeyFile(key_path_); !st) return st;
    key = ReadKeyFile(key_path_);
    if (key && !*key) return kit::Failf("secret key {} is missing", key_path_);
  }
  if (!key) return kit::Fail(key.error());
  key_ = std::move(**key);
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
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int fin = 0;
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
  return std::string(kMarker) + Base64Encode(out);
}

kit::Result<std::string> Box::Open(std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = Base64Decode(stored.substr(kMarker.size()));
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
