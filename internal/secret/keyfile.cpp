#include "internal/secret/keyfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/platform/newfile.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"

namespace internal::secret {

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeyFileSize = 32;

std::string KeyFileEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Refuses what must not be used as a key file; st comes from lstat or from
// fstat of a descriptor opened without following links.
kit::Status CheckKeyFileStat(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return kit::Failf(
        "secret key {} is a symbolic link: replace the link with the key file itself, or set "
        "HALVORA_SECRET_KEY_FILE to the real file",
        path);
  }
  if (!S_ISREG(st.st_mode)) {
    return kit::Failf(
        "secret key {} is not a regular file: remove it so that a new key is made, or set "
        "HALVORA_SECRET_KEY_FILE to the key file",
        path);
  }
  if ((st.st_mode & 077) != 0) {
    return kit::Failf("secret key {} is open to group or others (mode {:04o}): make it private with chmod 600 {}", path,
                      st.st_mode & 07777, path);
  }
  if (st.st_size != static_cast<off_t>(kKeyFileSize)) {
    return kit::Failf("secret key {} is not a {}-byte key file: restore it from a backup, or remove it (values sealed "
                      "under it are then lost)",
                      path, kKeyFileSize);
  }
  return {};
}

// 0: no such file; 1: a file is there (st filled); an error otherwise.
kit::Result<int> LstatKeyFile(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return 1;
  if (errno == ENOENT) return 0;
  return kit::Failf("stat secret key {}: {}", path, std::strerror(errno));
}

// Creates each missing folder of dir with mode 0700; existing ones keep
// their mode.
kit::Status MakeKeyDir(const fs::path& dir) {
  if (dir.empty()) return {};
  if (auto made = internal::platform::MakeFolders(dir.string(), 0700); !made) {
    return kit::Fail(kit::Wrap(made.error(), "mkdir secret key dir {}", dir.string()));
  }
  return {};
}

kit::Status WriteKeyFile(const std::string& path, const std::string& key) {
  fs::path dir = fs::path(path).parent_path();
  if (auto st = MakeKeyDir(dir); !st) return st;
  // Another process that made the key first wins; its key is checked next.
  auto made = internal::platform::CreateNewFile(
      path, {reinterpret_cast<const unsigned char*>(key.data()), key.size()});
  switch (made.outcome) {
    case internal::platform::NewFile::kMade:
    case internal::platform::NewFile::kExists:
      return {};
    case internal::platform::NewFile::kWriteFailed:
      return kit::Failf("write secret key {}: {}", path, std::strerror(made.err));
    case internal::platform::NewFile::kCreateFailed:
      break;
  }
  return kit::Failf("create secret key {}: {}", path, std::strerror(made.err));
}

bool SameKeyPath(const std::string& a, const std::string& b) {
  std::error_code ec;
  fs::path pa = fs::absolute(a, ec).lexically_normal();
  fs::path pb = fs::absolute(b, ec).lexically_normal();
  return pa == pb;
}

// Moves the checked key at legacy to path (which had none). A hard link
// keeps the very file; across file systems the key is copied. The old name
// goes only once the new one is in place.
kit::Status MoveKeyFile(const std::string& legacy, const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (auto st = MakeKeyDir(dir); !st) return st;
  if (::link(legacy.c_str(), path.c_str()) == 0) {
    // The new name survives a crash before the old one is removed.
    internal::platform::SyncFolder(dir.string());
  } else if (errno == EEXIST) {
    // Another process got there first; the old file stays, in case the two
    // keys differ, and the key at path is checked next.
    return {};
  } else {
    auto key = ReadKeyFile(legacy);
    if (!key) return kit::Fail(key.error());
    if (key->empty()) return {};  // moved by another process meanwhile
    if (auto st = WriteKeyFile(path, *key); !st) return st;
  }
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) {
    return kit::Failf("remove old secret key {}: {}", legacy, std::strerror(errno));
  }
  fs::path old_dir = fs::path(legacy).parent_path();
  if (!old_dir.empty()) (void)::rmdir(old_dir.c_str());  // only when left empty
  kit::Log("secret key moved from {} to {}", legacy, path);
  return {};
}

}  // namespace

kit::Result<std::string> KeyPathFromEnvironment() {
  if (std::string own = KeyFileEnv("HALVORA_SECRET_KEY_FILE"); !own.empty()) return own;
  // Relative values are ignored, as the XDG rules ask.
  if (std::string xdg = KeyFileEnv("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') {
    return (fs::path(xdg) / "Halvora" / "secret.key").string();
  }
  std::string home = KeyFileEnv("HOME");
  if (home.empty()) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    return kit::Fail("no home folder for the secret key: set HOME, XDG_CONFIG_HOME or HALVORA_SECRET_KEY_FILE");
  }
  return (fs::path(home) / ".config" / "Halvora" / "secret.key").string();
}

kit::Result<std::string> ReadKeyFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the key's place must not hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        if (auto bad = CheckKeyFileStat(path, st); !bad) return kit::Fail(bad.error());
      }
    }
    return kit::Failf("open secret key {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return kit::Failf("stat secret key {}: {}", path, std::strerror(e));
  }
  if (auto bad = CheckKeyFileStat(path, st); !bad) {
    ::close(fd);
    return kit::Fail(bad.error());
  }
  std::string key(kKeyFileSize, '\0');
  size_t got = 0;
  while (got < kKeyFileSize) {
    ssize_t r = ::read(fd, key.data() + got, kKeyFileSize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      int e = errno;
      ::close(fd);
      return kit::Failf("read secret key {}: {}", path, r < 0 ? std::strerror(e) : "short file");
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return key;
}

kit::Status CreateKeyFile(const std::string& path) { return WriteKeyFile(path, kit::RandomBytes(kKeyFileSize)); }

kit::Result<bool> FindKeyFile(const std::string& path, const std::string& legacy) {
  if (path.empty()) return kit::Fail("secret key file is not set");
  struct stat st {};
  auto here = LstatKeyFile(path, &st);
  if (!here) return kit::Fail(here.error());
  if (*here == 0 && !legacy.empty() && !SameKeyPath(path, legacy)) {
    struct stat old {};
    auto there = LstatKeyFile(legacy, &old);
    if (!there) return kit::Fail(there.error());
    if (*there == 1) {
      if (auto bad = CheckKeyFileStat(legacy, old); !bad) return kit::Fail(bad.error());
      if (auto st2 = MoveKeyFile(legacy, path); !st2) return kit::Fail(st2.error());
    }
  }
  auto key = ReadKeyFile(path);
  if (!key) return kit::Fail(key.error());
  return !key->empty();
}

kit::Status MakeKeyFile(const std::string& path) {
  if (auto made = CreateKeyFile(path); !made) return made;
  auto key = ReadKeyFile(path);
  if (!key) return kit::Fail(key.error());
  if (key->empty()) return kit::Failf("secret key {} is missing", path);
  return {};
}

kit::Status PrepareKeyFile(const std::string& path, const std::string& legacy) {
  auto found = FindKeyFile(path, legacy);
  if (!found) return kit::Fail(found.error());
  if (*found) return {};
  return MakeKeyFile(path);
}

}  // namespace internal::secret
