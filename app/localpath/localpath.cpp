// The desktop opener on Linux: xdg-open for opening, the file manager's
// D-Bus interface for showing an item in its folder.
#include "app/localpath/localpath.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/mutex.h"
#include "kit/path.h"
#include "kit/text.h"

// Turns text naming a local path into an absolute, existing path and has the desktop open it or
// show it in its folder. Service::Open runs the text through resolve, then hands directories to
// its open callable and everything else to reveal. Programs are started through spawn, which takes
// the launcher name from a variable under a mutex and is either waited for or, for OpenDetached,
// reaped by a background task. Reveal asks the file manager over D-Bus first and falls back to the
// launcher on the parent folder.
extern char** environ;

namespace app::localpath {

using internal::platform::PathError;

const std::string_view kNotExistText = "文件不存在";

namespace {

kit::Mutex g_launcher_mu;  // guards g_launcher
std::string g_launcher GUARDED_BY(g_launcher_mu) = "xdg-open";

// Returns a copy taken under the lock, so a SetLauncher running at the same time cannot change the
// string while a caller uses it.
std::string launcher() {
  kit::MutexLock lock(g_launcher_mu);
  return g_launcher;
}

// Starts argv (found on PATH, no shell) with its standard streams on
// /dev/null; with new_session the child leads a session of its own.
kit::Result<pid_t> spawn(const std::vector<std::string>& args, bool new_session) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay alive and unchanged until
  // posix_spawnp returns. The cast is only there for the char* the call asks for.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited through exec. The child therefore starts with an
  // empty mask and default handling, whatever the server has set for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A file manager may outlive the server: it gets none of the server's
  // sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  // The error number is the return value here, not errno.
  int err = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return kit::Fail(PathError("exec", args[0], err));
  return pid;
}

// The child's end: success for exit status 0.
kit::Status waitFor(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait without the child having ended, so EINTR starts it again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kit::Fail(internal::platform::SyscallError("waitpid", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return kit::Failf("signal: {}", ::strsignal(WTERMSIG(status)));
  return kit::Failf("exit status {}", WEXITSTATUS(status));
}

// Runs argv and waits for its status.
kit::Status runAndWait(const std::vector<std::string>& args, bool new_session) {
  auto pid = spawn(args, new_session);
  if (!pid) return kit::Fail(pid.error());
  return waitFor(*pid);
}

// GIO and the GLib libraries under it are opened on the first ShowItems,
// not at every start of the server: the calls below go through a table
// read from the library.
struct GioAPI {
  decltype(&::g_filename_to_uri) filename_to_uri = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::g_variant_builder_init) variant_builder_init = nullptr;
  decltype(&::g_variant_builder_add_value) variant_builder_add_value = nullptr;
  decltype(&::g_variant_builder_end) variant_builder_end = nullptr;
  decltype(&::g_variant_new_string) variant_new_string = nullptr;
  decltype(&::g_variant_new_tuple) variant_new_tuple = nullptr;
  decltype(&::g_variant_unref) variant_unref = nullptr;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

template <typename Fn>
bool gioSym(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// The table, or the reason GIO could not be used.
const GioAPI* gio(std::string& error) {
  // The table lives for the whole process and the library is never closed, so the returned pointer
  // stays valid. An empty failed means success; a failure is remembered and not tried again.
  static GioAPI api;
  static std::string failed;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    // The && chain stops at the first symbol that is missing, so the table is used only when
    // complete and dlerror below speaks of that one failure.
    bool ok = lib != nullptr && gioSym(lib, api.filename_to_uri, "g_filename_to_uri") &&
              gioSym(lib, api.error_free, "g_error_free") && gioSym(lib, api.free, "g_free") &&
              gioSym(lib, api.bus_get_sync, "g_bus_get_sync") &&
              gioSym(lib, api.variant_builder_init, "g_variant_builder_init") &&
              gioSym(lib, api.variant_builder_add_value, "g_variant_builder_add_value") &&
              gioSym(lib, api.variant_builder_end, "g_variant_builder_end") &&
              gioSym(lib, api.variant_new_string, "g_variant_new_string") &&
              gioSym(lib, api.variant_new_tuple, "g_variant_new_tuple") &&
              gioSym(lib, api.variant_unref, "g_variant_unref") &&
              gioSym(lib, api.dbus_connection_call_sync, "g_dbus_connection_call_sync") &&
              gioSym(lib, api.object_unref, "g_object_unref");
    if (!ok) {
      const char* e = ::dlerror();
      failed = e ? e : "libgio-2.0.so.0: cannot open shared object file";
    }
  });
  error = failed;
  return failed.empty() ? &api : nullptr;
}

// The file manager's ShowItems on the session bus.
kit::Status showItems(const std::string& path) {
  std::string load_error;
  const GioAPI* g = gio(load_error);
  if (g == nullptr) return kit::Failf("load gio: {}", load_error);
  GError* gerr = nullptr;
  gchar* uri = g->filename_to_uri(path.c_str(), nullptr, &gerr);
  if (uri == nullptr) {
    kit::Error e(gerr ? gerr->message : "cannot form a file uri");
    if (gerr) g->error_free(gerr);
    return kit::Fail(e);
  }
  GDBusConnection* bus = g->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (bus == nullptr) {
    kit::Error e(gerr ? gerr->message : "no session bus");
    if (gerr) g->error_free(gerr);
    g->free(uri);
    return kit::Fail(e);
  }
  // The arguments (ass): the one uri, and an empty startup id.
  GVariantBuilder uris;
  g->variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
  g->variant_builder_add_value(&uris, g->variant_new_string(uri));
  // New GVariants start with a floating reference: the tuple takes over both arguments and the
  // call takes over the tuple. That is why only the reply is unreferenced here.
  GVariant* args[] = {g->variant_builder_end(&uris), g->variant_new_string("")};
  // With NO_AUTO_START the bus does not launch a file manager for this call; if none is running,
  // the call fails.
  GVariant* reply = g->dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g->variant_new_tuple(args, 2), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &gerr);
  // The string variant holds its own copy, so the uri and the bus reference can go before the
  // reply is looked at.
  g->free(uri);
  g->object_unref(bus);
  if (reply == nullptr) {
    kit::Error e(gerr ? gerr->message : "ShowItems failed");
    if (gerr) g->error_free(gerr);
    return kit::Fail(e);
  }
  g->variant_unref(reply);
  return {};
}

int localHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

kit::Result<std::string> fromFileURL(const std::string& text) {
  if (kit::AsciiLower(text.substr(0, 7)) != "file://") return text;
  std::string rest = text.substr(7);
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  if (size_t cut = rest.find_first_of("?#"); cut != std::string::npos) rest = rest.substr(0, cut);
  size_t slash = rest.find('/');
  std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string raw = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (!host.empty() && kit::AsciiLower(host) != "localhost") {
    return kit::Failf(kit::ErrorKind::kInvalid, "local path must be absolute: {}", text);
  }
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // Needs two characters after the percent sign. For /a%4 the bound fails, both digits are -1
    // and the escape is reported as invalid.
    int hi = i + 2 < raw.size() ? localHex(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? localHex(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      kit::Error cause = kit::Errorf("invalid URL escape {}", kit::Quote(raw.substr(i, 3)));
      return kit::Fail(kit::LogWrap(cause, "parse file url {}", text));
    }
    // %2F gives 2 * 16 + 15 = 47, a slash. The bytes are joined one by one, so UTF-8 names written
    // as several escapes come out whole.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (path.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "file url path is empty: {}", text);
  return path;
}

// Only ~ itself and ~/ are expanded. A form like ~name is returned as it is and later refused by
// resolve for not being absolute.
kit::Result<std::string> expandHome(const std::string& text) {
  if (text != "~" && !kit::HasPrefix(text, "~/")) return text;
  std::string home;
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    // Asked only when HOME is unset or empty. A user without an entry gives err 0 and a null res,
    // so both are tested.
    int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
    if (err != 0 || res == nullptr || pw.pw_dir == nullptr) {
      kit::Error cause = err != 0 ? internal::platform::SyscallError("getpwuid_r", err)
                                  : kit::Error("$HOME is not defined");
      return kit::Fail(kit::LogWrap(cause, "user home dir"));
    }
    home = pw.pw_dir;
  }
  if (text == "~") return home;
  return kit::JoinPath(home, text.substr(2));
}

}  // namespace

void SetLauncher(std::string program) {
  kit::MutexLock lock(g_launcher_mu);
  g_launcher = std::move(program);
}

// Returns the cleaned path together with its stat result, so that the caller can tell a directory
// without asking again. The file url is decoded before the home folder is expanded, and only the
// final text must begin with a slash.
kit::Result<std::pair<std::string, struct stat>> resolve(std::string_view raw) {
  std::string text(kit::TrimSpace(raw));
  if (text.empty()) return kit::Fail(kit::Error::Invalid("local path is required"));
  if (text.find('\0') != std::string::npos) return kit::Fail(kit::Error::Invalid("local path contains NUL"));
  std::string lower = kit::AsciiLower(text);
  // Web addresses get their own message here; later they would fail merely as paths that are not
  // absolute.
  if (kit::HasPrefix(lower, "http://") || kit::HasPrefix(lower, "https://")) {
    return kit::Failf(kit::ErrorKind::kInvalid, "local path must not be a url: {}", text);
  }
  auto from_url = fromFileURL(text);
  if (!from_url) return kit::Fail(from_url.error());
  auto expanded = expandHome(*from_url);
  if (!expanded) return kit::Fail(expanded.error());
  if (expanded->empty() || expanded->front() != '/') {
    return kit::Failf(kit::ErrorKind::kInvalid, "local path must be absolute: {}", text);
  }
  std::string abs = kit::CleanPath(*expanded);
  struct stat st;
  if (internal::platform::Stat(abs, st) != 0) {
    // Saved at once, since building and logging the error may change errno.
    int err = errno;
    kit::Error cause = PathError("stat", abs, err);
    kit::Log("stat local path {}: {}", abs, cause);
    // A missing path gets the not found kind and the fixed text for the user, with the system
    // error kept as its cause.
    if (err == ENOENT) return kit::Fail(kit::Error(kit::ErrorKind::kNotFound, std::string(kNotExistText), {cause}));
    return kit::Fail(kit::Wrap(cause, "stat local path {}", abs));
  }
  return std::pair{abs, st};
}

// Blocks until the launcher ends and takes a nonzero exit status as failure.
kit::Status Open(const std::string& path) {
  if (auto s = runAndWait({launcher(), path}, false); !s) return kit::Fail(kit::Wrap(s.error(), "open {}", path));
  return {};
}

// The D-Bus error is dropped, as the launcher is tried next. That one opens the parent folder
// without selecting the item: for /a/b.txt it is given /a.
kit::Status Reveal(const std::string& path) {
  if (showItems(path)) return {};
  std::string parent = kit::DirName(path);
  if (auto s = runAndWait({launcher(), parent}, false); !s) {
    return kit::Fail(kit::Wrap(s.error(), "reveal {}", path));
  }
  return {};
}

// Success means only that the launcher started; a later failure is just logged. The child gets its
// own session, apart from the server's.
kit::Status OpenDetached(std::string_view target) {
  auto pid = spawn({launcher(), std::string(target)}, true);
  if (!pid) return kit::Fail(kit::Wrap(pid.error(), "open detached {}", target));
  // Some launchers stay until the program they start ends: the caller does
  // not wait, and no stop waits for the task that reaps the child and logs
  // a failure.
  kit::Unwaited().Submit([pid = *pid, target = std::string(target)] {
    if (auto s = waitFor(pid); !s) kit::Log("open detached {}: {}", target, s.error());
  });
  return {};
}

kit::Status Service::Open(std::string_view text) const {
  // Both callables must be set, even though each call uses one of them.
  if (!open || !reveal) return kit::Fail("local path service is required");
  auto r = resolve(text);
  if (!r) return kit::Fail(r.error());
  const auto& [abs, st] = *r;
  // A directory is opened itself, while anything else is only shown in its folder, so a file is
  // not opened or run by this call.
  if (S_ISDIR(st.st_mode)) {
    if (auto s = open(abs); !s) return kit::Fail(kit::LogWrap(s.error(), "open local dir {}", abs));
    return {};
  }
  if (auto s = reveal(abs); !s) return kit::Fail(kit::LogWrap(s.error(), "reveal local file {}", abs));
  return {};
}

}  // namespace app::localpath
