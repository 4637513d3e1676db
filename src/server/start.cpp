// StartBackend and the steps it takes, in their order.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/platform/privatedir.h"
#include "internal/platform/process.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/executor.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"
#include "src/server/backend.h"

extern char** environ;

namespace src::server {
namespace {

using internal::platform::ErrnoText;

// Rust-style reasons of the integer parser, which the messages carry.
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kNotUTF8 = "stream did not contain valid UTF-8";

// The first entry of key in a "KEY=value" environment, as getenv finds it.
std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view key) {
  for (const std::string& e : env) {
    if (e.size() > key.size() && e[key.size()] == '=' && std::string_view(e).substr(0, key.size()) == key) {
      return e.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A value that counts as Unicode text, else nothing.
std::optional<std::string> LookupText(const std::vector<std::string>& env, std::string_view key) {
  std::optional<std::string> v = Lookup(env, key);
  if (v && !kit::ValidUTF8(*v)) return std::nullopt;
  return v;
}

// Lookup, with the reason when it finds no Unicode value.
kit::Result<std::string> RequireText(const std::vector<std::string>& env, std::string_view key) {
  std::optional<std::string> v = Lookup(env, key);
  if (!v) return kit::Fail("environment variable not found");
  // The value itself is never quoted: environment values may carry keys.
  if (!kit::ValidUTF8(*v)) return kit::Fail("environment variable was not valid unicode");
  return *v;
}

enum class PathKind { kMissing, kRegular, kDirectory, kLink, kOther };

PathKind Kind(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return PathKind::kMissing;
  if (S_ISREG(st.st_mode)) return PathKind::kRegular;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  return PathKind::kOther;
}

bool Exists(const std::string& path) { return Kind(path, false) != PathKind::kMissing; }

std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : kit::CleanPath(abs.string());
}

// The data directory when ORVANTA_WORKDIR is not set: APPDATA/Halvora when
// APPDATA is set, else the user's XDG data folder.
kit::Result<std::string> DefaultDataDir(const std::vector<std::string>& env) {
  if (Lookup(env, "APPDATA")) {
    kit::Result<std::string> appdata = RequireText(env, "APPDATA");
    if (!appdata) {
      kit::Log("env APPDATA: {}", appdata.error());
      return kit::Failf("env APPDATA is required: {}", appdata.error());
    }
    if (appdata->empty()) return kit::Fail("env APPDATA is empty");
    return kit::JoinPath(*appdata, "Halvora");
  }
  std::optional<std::string> xdg = Lookup(env, "XDG_DATA_HOME");
  // Relative values are ignored, as the XDG rules ask.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return kit::JoinPath(*xdg, "Halvora");
  std::optional<std::string> home = Lookup(env, "HOME");
  if (!home) {
    kit::Log("env HOME: environment variable not found");
    return kit::Fail("env HOME is required: environment variable not found");
  }
  if (home->empty()) return kit::Fail("env HOME is empty");
  return kit::JoinPath(*home, ".local/share/Halvora");
}

// A TCP socket on 127.0.0.1 bound to port. SO_REUSEADDR lets a port whose
// last connections linger in TIME_WAIT count as free; a port with a live
// listener is still refused.
kit::Result<int> BindLoopback(uint16_t port, int* err = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = errno;
    return kit::Fail(ErrnoText(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    if (err) *err = e;
    return kit::Fail(ErrnoText(e));
  }
  return fd;
}

kit::Status WriteWhole(const std::string& path, std::string_view data) {
  internal::platform::WriteOptions opts;
  opts.mode = internal::platform::ProcessMode(0644);
  if (auto f = internal::platform::WriteFileBeneathFD(kit::DirName(path), kit::BaseName(path), data, opts)) {
    return kit::Fail(ErrnoText(f.err));
  }
  return {};
}

kit::Result<std::string> ReadWhole(const std::string& path) {
  // Only a regular file is read, and a FIFO in its place never waits.
  auto text = internal::platform::ReadFileUpTo(path, 4096);
  if (!text) {
    // The cause alone, as the callers name the file themselves.
    std::string m = text.error().message();
    size_t at = m.find(path + ": ");
    return kit::Fail(at == std::string::npos ? m : m.substr(at + path.size() + 2));
  }
  return text;
}

kit::Result<uint16_t> PickNewPort(const std::string& port_file) {
  kit::Result<int> fd = BindLoopback(0);
  if (!fd) {
    kit::Log("bind loopback ephemeral port: {}", fd.error());
    return kit::Failf("bind loopback ephemeral port: {}", fd.error());
  }
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = ErrnoText(errno);
    ::close(*fd);
    kit::Log("read loopback ephemeral port: {}", err);
    return kit::Failf("read loopback ephemeral port: {}", err);
  }
  ::close(*fd);
  uint16_t port = ntohs(addr.sin_port);
  if (port == 0) return kit::Fail("loopback ephemeral port was 0");
  if (kit::Status st = WriteWhole(port_file, fmt::format("{}", port)); !st) {
    kit::Log("write {}: {}", port_file, st.error());
    return kit::Failf("write {}: {}", port_file, st.error());
  }
  return port;
}

// The port of the server when PORT does not fix it: the one in the port
// file while it is free, else a new one, which the file then remembers.
kit::Result<uint16_t> ChoosePort(const std::string& data_dir) {
  std::string port_file = kit::JoinPath(data_dir, kPortFileName);
  if (!Exists(port_file)) return PickNewPort(port_file);

  kit::Result<std::string> text = ReadWhole(port_file);
  if (text && !kit::ValidUTF8(*text)) text = kit::Fail(std::string(kNotUTF8));
  if (!text) {
    kit::Log("read {}: {}", port_file, text.error());
    return kit::Failf("read {}: {}", port_file, text.error());
  }
  kit::Result<uint16_t> port = ParsePort(kit::TrimSpace(*text));
  if (!port) return port;

  int bind_err = 0;
  kit::Result<int> probe = BindLoopback(*port, &bind_err);
  if (probe) {
    ::close(*probe);
    return *port;
  }
  if (bind_err == EADDRINUSE) {
    kit::Log("desktop port {} is in use, picking another", *port);
    return PickNewPort(port_file);
  }
  kit::Log("probe loopback port {}: {}", *port, probe.error());
  return kit::Failf("probe loopback port {}: {}", *port, probe.error());
}

kit::Result<std::string> MakeToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::Failf("getrandom failed: {}", -errno);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

// The shell's environment with the server's settings on top.
std::vector<std::string> ChildEnvironment(const StartInputs& in, uint16_t port, const std::string& data_dir,
                                          const std::string& token) {
  std::vector<std::pair<std::string, std::string>> set = {
      {"PORT", fmt::format("{}", port)},
      {"DATA_DIR", data_dir},
      {"LOCAL_API_TOKEN", token},
  };
  // An empty GIN_MODE is the user's choice and passes unchanged.
  if (!Lookup(in.environ, "GIN_MODE")) set.emplace_back("GIN_MODE", "release");
  auto fill = [&](std::string_view key, const std::string& builtin) {
    std::optional<std::string> own = LookupText(in.environ, key);
    if ((!own || own->empty()) && !builtin.empty()) set.emplace_back(std::string(key), builtin);
  };
  fill("NODE_API_BASE", in.builtin.node_api_base);
  fill("API_SIGN_SECRET", in.builtin.api_sign_secret);

  std::vector<std::string> env;
  env.reserve(in.environ.size() + set.size());
  for (const std::string& e : in.environ) {
    bool replaced = false;
    for (const auto& [key, value] : set) {
      if (e.size() > key.size() && e[key.size()] == '=' && e.compare(0, key.size(), key) == 0) replaced = true;
    }
    if (!replaced) env.push_back(e);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

kit::Result<uint16_t> ParsePort(std::optional<std::string_view> value) {
  if (!value || value->empty()) return uint16_t{3000};
  std::string_view digits = *value;
  if (digits[0] == '+') digits.remove_prefix(1);
  std::optional<std::string_view> reason;
  if (digits.empty()) {
    reason = kInvalidDigit;
  } else {
    uint32_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        reason = kInvalidDigit;
        break;
      }
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) {
        reason = kTooLarge;
        break;
      }
    }
    if (!reason) {
      if (n == 0) return kit::Fail("PORT must be > 0");
      return static_cast<uint16_t>(n);
    }
  }
  std::string message = fmt::format("parse PORT {}: {}", *value, *reason);
  kit::LogLine(message);
  return kit::Fail(message);
}

void RestoreCoreBackup(const std::string& exe_path) {
  if (Exists(exe_path)) return;
  std::string backup = exe_path + ".bak";
  if (Kind(backup, false) != PathKind::kRegular) return;
  if (::rename(backup.c_str(), exe_path.c_str()) != 0) {
    kit::Log("restore core from {}: {}", backup, ErrnoText(errno));
    return;
  }
  kit::Log("restored missing core {} from {}", exe_path, backup);
}

namespace {

// Copies the staged file into a temporary file beside the executable, makes
// it executable and renames it into place, so that the path never holds a
// half-written or non-executable server.
kit::Status InstallCopy(const std::string& staged, const std::string& exe_path) {
  auto in = internal::platform::OpenRegular(staged);
  if (!in) {
    if (in.error().Is(internal::platform::ErrNotRegular)) return kit::Fail("staged file is not a regular file");
    return kit::Fail(in.error().message());
  }
  internal::platform::WriteOptions opts;
  opts.mode = 0755;
  opts.sync = true;
  internal::platform::PendingFile out;
  if (auto f = internal::platform::PendingFile::CreateFD(kit::DirName(exe_path), kit::BaseName(exe_path), opts, out)) {
    return kit::Fail(ErrnoText(f.err));
  }
  bool is_read = false;
  if (int err = internal::platform::CopyFD(in->get(), out.fd(), is_read); err != 0) return kit::Fail(ErrnoText(err));
  if (auto f = out.CommitFD()) return kit::Fail(ErrnoText(f.err));
  return {};
}

kit::Status SwapPendingCore(const std::string& staged, const std::string& exe_path) {
  std::string name = kit::BaseName(exe_path);
  if (exe_path.empty() || kit::HasSuffix(exe_path, "/") || name == "." || name == ".." || !kit::ValidUTF8(name)) {
    return kit::Failf("core path has no file name: {}", exe_path);
  }
  std::string backup = kit::JoinPath(kit::DirName(exe_path), fmt::format("{}.bak", name));

  if (Exists(backup) && ::unlink(backup.c_str()) != 0) {
    std::string message = fmt::format("remove core backup {}: {}", backup, ErrnoText(errno));
    kit::LogLine(message);
    return kit::Fail(message);
  }
  if (Exists(exe_path) && ::rename(exe_path.c_str(), backup.c_str()) != 0) {
    std::string message = fmt::format("move current core {}: {}", exe_path, ErrnoText(errno));
    kit::LogLine(message);
    return kit::Fail(message);
  }
  if (kit::Status copied = InstallCopy(staged, exe_path); !copied) {
    std::string message = fmt::format("copy pending core to {}: {}", exe_path, copied.error());
    kit::LogLine(message);
    if (Exists(backup) && ::rename(backup.c_str(), exe_path.c_str()) != 0) {
      kit::Log("restore core from {}: {}", backup, ErrnoText(errno));
    }
    return kit::Fail(message);
  }
  if (::unlink(staged.c_str()) != 0) kit::Log("remove pending core {}: {}", staged, ErrnoText(errno));
  if (Exists(backup) && ::unlink(backup.c_str()) != 0) {
    kit::Log("remove core backup {}: {}", backup, ErrnoText(errno));
  }
  return {};
}

}  // namespace

void ApplyPendingCore(const std::string& exe_path, const std::string& data_dir) {
  std::string staged = kit::JoinPath(kit::JoinPath(data_dir, "updates"), kPendingCoreName);
  PathKind kind = Kind(staged, false);
  if (kind == PathKind::kLink) {
    kit::Log("apply pending core {}: staged file is a symbolic link, ignored", staged);
    return;
  }
  if (kind != PathKind::kRegular) return;
  if (kit::Status st = SwapPendingCore(staged, exe_path); !st) {
    kit::Log("apply pending core {}: {}", staged, st.error());
  }
}

StartInputs ProcessStartInputs() {
  StartInputs in;
  for (char** e = environ; e && *e; ++e) in.environ.emplace_back(*e);
  in.self_exe = internal::platform::ExecutablePath();
  in.builtin = Builtin();
  return in;
}

kit::Result<std::string> DataDir(const StartInputs& in) {
  if (std::optional<std::string> dir = Lookup(in.environ, "ORVANTA_WORKDIR")) return *dir;
  return DefaultDataDir(in.environ);
}

std::string FolderIdentity(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(dir, ec);
  return ec ? Absolute(dir) : real.string();
}

kit::Result<std::unique_ptr<BackendHandle>> StartBackend() { return StartBackend(ProcessStartInputs()); }

kit::Result<std::unique_ptr<BackendHandle>> StartBackend(const StartInputs& in) {
  // 1-2. Inputs and the port PORT asks for.
  std::optional<std::string> orvanta_exe = Lookup(in.environ, "ORVANTA_EXE");
  std::optional<std::string> port_env = LookupText(in.environ, "PORT");
  kit::Result<uint16_t> port = ParsePort(port_env);
  if (!port) return kit::Fail(port.error());

  // 3-4. The server executable.
  std::string exe_path;
  if (orvanta_exe) {
    exe_path = *orvanta_exe;
  } else {
    if (!in.self_exe) {
      return kit::Failf("cannot resolve the directory of the shell's executable: {}", in.self_exe.error());
    }
    exe_path = kit::JoinPath(kit::DirName(*in.self_exe), kCoreFileName);
  }
  if (!exe_path.empty()) RestoreCoreBackup(exe_path);
  if (Kind(exe_path, true) != PathKind::kRegular) {
    return kit::Failf("server executable {} is missing or not a file; rebuild the desktop package so that it contains {}",
                      exe_path, kCoreFileName);
  }

  // 5-7. The data directory, which is also the server's working directory.
  kit::Result<std::string> dir = DataDir(in);
  if (!dir) return kit::Fail(dir.error());
  std::string data_dir = *dir;
  if (!data_dir.empty()) {
    // The user's data alone: a new folder is made 0700; an existing one
    // keeps its mode.
    if (int err = internal::platform::MakePrivateDir(data_dir); err != 0) {
      std::string message = fmt::format("create data dir {}: {}", data_dir, ErrnoText(err));
      kit::LogLine(message);
      return kit::Fail(message);
    }
  }
  if (Kind(data_dir, true) != PathKind::kDirectory) {
    return kit::Failf("server working directory {} is not a directory", data_dir);
  }

  // 8-9. The URL and the port.
  std::string url = fmt::format("http://{}:{}", "127.0.0.1", *port);
  if (!port_env || port_env->empty()) {
    kit::Result<uint16_t> chosen = ChoosePort(data_dir);
    if (!chosen) return kit::Fail(chosen.error());
    if (*chosen != *port) {
      port = *chosen;
      url = fmt::format("http://{}:{}", "127.0.0.1", *port);
    }
  }

  // 10-11. A staged build, then a fresh token.
  ApplyPendingCore(exe_path, data_dir);
  kit::Result<std::string> token = MakeToken();
  if (!token) return kit::Fail(token.error());

  // 12. The child. It starts in the data directory, so relative paths
  // would name other files there: both are made absolute here.
  std::string abs_exe = Absolute(exe_path);
  std::string abs_data = Absolute(data_dir);
  SpawnSpec spec{abs_exe, abs_data, ChildEnvironment(in, *port, abs_data, *token)};
  kit::Result<Spawned> spawned = ChildProcess::Spawn(spec);
  if (!spawned) {
    kit::Log("{}", spawned.error());
    return kit::Fail(spawned.error());
  }
  int stderr_fd = spawned->stderr_fd;
  try {
    // Read until every process holding the pipe lets go, which no stop waits for.
    kit::Unwaited().Submit([stderr_fd] { PipeBackendStderr(stderr_fd); });
  } catch (const std::system_error& e) {
    (void)spawned->child.Kill();
    (void)spawned->child.KillGroup();
    (void)spawned->child.Wait();
    kit::Fatal("start backend stderr thread: {}", e.what());
  }

  // 13. The group the child leads is its job: stopping kills all of it.
  for (const std::string& w : spawned->warnings) kit::LogLine(w);
  std::optional<BackendHandle::Job> job;
  if (spawned->child.has_group()) job = BackendHandle::Job{spawned->child.pid()};

  return std::make_unique<BackendHandle>(std::move(spawned->child), job, std::move(url), std::move(*token));
}

}  // namespace src::server
