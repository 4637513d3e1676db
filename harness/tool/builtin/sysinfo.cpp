/*
 * Gathers facts about the process and its machine into one indented JSON object. Run and Prompt
 * both go through report, which checks the service, the arguments and the execution environment
 * before it asks the system for anything. The helpers above it each wrap a system call or an
 * environment variable and choose the fallback. Most values are read afresh on each call; the
 * first one that cannot be had ends the report with an error, so a partial object is not returned.
 * The clock and the software section come from the environment service.
 */
#include "harness/tool/builtin/sysinfo.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "harness/tool/builtin/args.h"
#include "internal/platform/syserror.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::builtin {

namespace {

using ::internal::platform::SyscallError;

#if defined(__x86_64__)
// Chosen by the compiler's target, not by asking the machine: a 32-bit x86 build reports "386" on
// a 64-bit processor too.
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#else
constexpr char kArch[] = "unknown";
#endif
constexpr char kOS[] = "linux";
constexpr char kDefaultLocale[] = "en-US";

// Indexed by tm_wday, which counts from 0 for Sunday, so the order must stay.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// One instant seen in the local zone. All members are filled from the same reading, so the weekday
// and offset cannot disagree with the time.
struct LocalNow {
  kit::Time time;
  std::string zone;
  std::string abbr;
  int weekday = 0;
};

// The time at with the machine's local zone. When the system cannot give
// the local zone, the time is given in UTC.
LocalNow TakeLocalNow(const kit::Time& at) {
  const kit::Time::Nanos now = at.Instant();
  // Rounds down, not toward zero: half a second before 1970 becomes -1, which is the second that
  // holds it, and not 0.
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  // localtime_r need not look at TZ again on its own.
  ::tzset();
  struct tm tm {};
  LocalNow out;
  if (::localtime_r(&secs, &tm) == nullptr) {
    ::gmtime_r(&secs, &tm);
    out.time = kit::Time::FromInstant(now, 0);
    out.zone = "UTC";
    out.abbr = "UTC";
    out.weekday = tm.tm_wday;
    return out;
  }
  // tm_gmtoff is in seconds east of UTC, 28800 for +08:00. The instant passed on is now, not secs,
  // because secs has lost the fraction of a second.
  out.time = kit::Time::FromInstant(now, static_cast<int32_t>(tm.tm_gmtoff));
  out.zone = localZoneName();
  out.abbr = tm.tm_zone != nullptr ? tm.tm_zone : "";
  out.weekday = tm.tm_wday;
  return out;
}

kit::Result<std::string> Hostname() {
  // The array starts as zeros and gethostname is told of one byte less, so the last byte stays
  // zero and the text ends even if a long name is cut.
  std::array<char, HOST_NAME_MAX + 2> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return kit::Fail(SyscallError("gethostname", errno));
  return std::string(buf.data());
}

struct PasswdEntry {
  std::string name;
  std::string dir;
};

// The passwd entry of the process's user; nullopt when it has none.
kit::Result<std::optional<PasswdEntry>> LookupSelf() {
  uid_t uid = ::getuid();
  // Only a hint: sysconf gives -1 when there is no fixed limit, and an entry may still need more
  // room.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means that the buffer was too small. Starting at 16384 bytes, six doublings reach 1
    // MiB; at that size the error is no longer retried and is returned below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns its error number instead of setting errno, so rc is what gets reported.
    if (rc != 0) return kit::Fail(SyscallError("getpwuid_r", rc));
    // A return of 0 without an entry is an answer, not a failure, and callers treat the two
    // differently.
    if (found == nullptr) return std::optional<PasswdEntry>();
    // The fields of found point into buf, so they are copied into strings before buf goes away.
    return std::optional<PasswdEntry>(PasswdEntry{found->pw_name ? found->pw_name : "",
                                                  found->pw_dir ? found->pw_dir : ""});
  }
}

// Unset and empty look the same to callers: both give an empty string.
std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The account name of the user; $USER stands in for an account that the
// user database does not know (a container's bare uid).
kit::Result<std::string> CurrentUser() {
  auto self = LookupSelf();
  if (!self) return kit::Fail(self.error());
  // $USER is tried only when the lookup worked but gave no usable name. A failed lookup has
  // already returned its error above.
  if (*self && !(*self)->name.empty()) return (*self)->name;
  if (std::string user = Getenv("USER"); !user.empty()) return user;
  return kit::Failf("user: unknown userid {}", ::getuid());
}

kit::Result<std::string> HomeDir() {
  // The other way round from CurrentUser: the variable wins and the user database is the fallback.
  // A failed lookup is not passed on but ends in the same message as a missing folder.
  if (std::string home = Getenv("HOME"); !home.empty()) return home;
  auto self = LookupSelf();
  if (self && *self && !(*self)->dir.empty()) return (*self)->dir;
  return kit::Fail("$HOME is not defined");
}

kit::Result<std::string> Getwd() {
  std::array<char, PATH_MAX + 1> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return kit::Fail(SyscallError("getwd", errno));
  return std::string(buf.data());
}

int64_t NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on: pinned to 2 of 8, it reports 2. If the mask
  // cannot be read, the number of processors online is used, and the result is at least 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

}  // namespace

std::string localeTag(std::string_view name) {
  size_t cut = name.find_first_of(".@");
  // The cut comes before the test for "C", so "C.UTF-8" also gives the default. "zh_CN.UTF-8" is
  // cut to "zh_CN" and then becomes "zh-CN".
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  if (name.empty() || name == "C" || name == "POSIX") return kDefaultLocale;
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

kit::Result<std::string> userLocale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty variable is skipped like an unset one. The first one with text decides alone:
    // LC_ALL=C gives "en-US" even when LANG is "zh_CN.UTF-8".
    if (std::string v = Getenv(var); !v.empty()) return localeTag(v);
  }
  return std::string(kDefaultLocale);
}

std::string localZoneName() {
  // The C library reads an empty TZ as UTC, without any zone information.
  if (const char* tz = ::getenv("TZ"); tz != nullptr && *tz == '\0') return "UTC";
  return "Local";
}

kit::Result<std::shared_ptr<GetSystemInfoTool>> NewGetSystemInfo(
    std::shared_ptr<const ::internal::envinfo::Service> env) {
  if (!env) return kit::Fail("envinfo is required");
  return std::make_shared<GetSystemInfoTool>(std::move(env));
}

kit::JSON GetSystemInfoTool::Schema() {
  return kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}};
}

kit::Result<core::ToolResult> GetSystemInfoTool::Run(const kit::Context& ctx, std::string_view args) {
  kit::Result<std::string> text = report(ctx, args);
  if (!text) return kit::Fail(text.error());
  core::ToolResult r;
  r.Output = std::move(*text);
  return r;
}

kit::Result<std::string> GetSystemInfoTool::Prompt(const kit::Context& ctx) {
  kit::Result<std::string> text = report(ctx, "");
  if (!text) return text;
  if (text->empty()) return kit::Fail("system info is empty");
  return text;
}

kit::Result<std::string> GetSystemInfoTool::report(const kit::Context& ctx, std::string_view args) const {
  if (!env_) return kit::Fail("envinfo is required");
  NoArgs none;
  // Decoded only so that malformed arguments are refused; nothing is read from none. Prompt passes
  // an empty text, which becomes {} here.
  if (auto st = decodeArgs(args.empty() ? std::string_view("{}") : args, none); !st) return kit::Fail(st.error());
  kit::Result<core::ExecEnv> env = core::EnvFrom(ctx);
  if (!env) return kit::Fail(env.error());

  // The time comes from the service's clock, so a test can fix it, while the zone comes from the
  // system.
  LocalNow now = TakeLocalNow(env_->Clock().Now());
  if (now.abbr.empty()) return kit::Fail("timezone name is empty");
  kit::Result<std::string> language = userLocale();
  if (!language) return kit::Fail(language.error());
  kit::Result<std::string> host = Hostname();
  if (!host) {
    kit::Log("hostname: {}", host.error());
    return kit::Fail(kit::Wrap(host.error(), "hostname"));
  }
  kit::Result<std::string> user = CurrentUser();
  if (!user) {
    kit::Log("current user: {}", user.error());
    return kit::Fail(kit::Wrap(user.error(), "current user"));
  }
  kit::Result<std::string> cwd = Getwd();
  if (!cwd) {
    kit::Log("getwd: {}", cwd.error());
    return kit::Fail(kit::Wrap(cwd.error(), "getwd"));
  }
  kit::Result<std::string> home = HomeDir();
  if (!home) {
    kit::Log("user home dir: {}", home.error());
    return kit::Fail(kit::Wrap(home.error(), "user home dir"));
  }
  kit::Result<::internal::envinfo::Snapshot> software = env_->Snapshot(ctx);
  if (!software) return kit::Fail(software.error());

  // Top-level members in ascending order of their names; the environment
  // report keeps its own order.
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["arch"] = kArch;
  out["cwd"] = *cwd;
  out["home_dir"] = *home;
  out["hostname"] = *host;
  out["language"] = *language;
  out["num_cpu"] = NumCPU();
  out["os"] = kOS;
  out["software"] = ::internal::envinfo::ToJSON(*software);
  out["time"] = kit::FormatRFC3339Nano(now.time);
  out["timezone"] = now.zone;
  out["timezone_abbr"] = now.abbr;
  out["username"] = *user;
  out["utc_offset_sec"] = now.time.offset_sec;
  // The remainder keeps the index within the seven names whatever number weekday holds.
  out["weekday"] = kWeekdays[static_cast<size_t>(now.weekday) % kWeekdays.size()];
  out["workspace"] = env->Workspace;
  try {
    return kit::DumpIndent(out);
  } catch (const std::exception& e) {
    kit::Error cause(e.what());
    kit::Log("encode system info: {}", cause);
    return kit::Fail(kit::Wrap(cause, "encode system info"));
  }
}

}  // namespace harness::tool::builtin
