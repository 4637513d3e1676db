/*
 * Tests the start, the readiness wait and the stop of the server process, along with port parsing,
 * the health probe, the standard-error echo and the exit status texts. StartTest copies a stub
 * server into a fresh folder, starts it through StartBackend with an environment built by Inputs,
 * and reads back through Record what the child saw. STUB_ variables steer the stub, for example
 * how it answers the health route. LogCapture, Listener and FakeHealth supply the captured log, an
 * occupied port and a server that sends canned bytes.
 */
#include "src/server/backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/folderlock.h"
#include "kit/log.h"
#include "kit/text.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace src::server {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps bytes such as "\r" and 0xff unchanged. A file that cannot be opened gives "",
// so polling loops can call this before the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed before chmod runs. chmod sets the exact mode, which
// the umask could narrow at creation, and also changes a file that was already there.
void Spit(const std::string& path, const std::string& data, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

// Log lines, captured for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    kit::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Captures do not nest: this sets a null sink and not the one found at construction, so an inner
  // capture would leave the outer one without lines.
  ~LogCapture() { kit::SetLogSink(nullptr); }
  // Returns a copy, so a matcher can walk the lines without the lock while another thread still
  // logs.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// A listener on 127.0.0.1 that holds the port taken.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back. SO_REUSEADDR
  // has to be set before bind to have an effect on it. The checks are EXPECT because a fatal
  // assertion cannot be used in a constructor.
  explicit Listener(uint16_t port = 0, bool reuse = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A dead process that its parent has not reaped still answers signal 0, so a zombie counts as gone
// too. In /proc/<pid>/stat the state letter follows the name in parentheses, and the name may
// itself hold ")", so the last one is searched for: in "42 (a) b) Z 1" the letter stands two
// places after it.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit = 5s) {
  return ::testing::wait::WaitUntil([&] { return Gone(pid); }, limit);
}

bool WaitFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  return ::testing::wait::WaitUntil([&] { return fs::exists(path); }, limit);
}

// Gives each test its own folder with the stub in bin/HalvoraCore. Handles are locals of the test
// body, so their servers are stopped before TearDown removes the folder.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::httptest::TempDir();
    // Only the path is set. The directory is not made here, so the start has to create it unless a
    // test does so first.
    data_ = dir_ + "/data";
    record_ = dir_ + "/record.txt";
    exe_ = dir_ + "/bin/HalvoraCore";
    fs::create_directories(dir_ + "/bin");
    ASSERT_TRUE(testing::httptest::CopyExecutable(HALVORA_STUBCORE, exe_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The process environment minus what the test sets, plus the entries.
  StartInputs Inputs(std::vector<std::string> extra, bool with_exe = true, bool with_workdir = true) {
    StartInputs in;
    // Variables that could steer the start are dropped, or the results would depend on the machine
    // that runs the tests.
    static const char* kDropped[] = {"PORT", "ORVANTA_EXE", "ORVANTA_WORKDIR", "APPDATA", "GIN_MODE",
                                     "NODE_API_BASE", "API_SIGN_SECRET", "XDG_DATA_HOME", "HOME", "STUB_"};
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool drop = false;
      for (const char* d : kDropped) {
        std::string_view key(d);
        // A key must match in full up to "=", so "PORT" drops PORT=1 but not PORTAL=1. A key that
        // ends in "_" is a prefix and drops each name that begins with it.
        if (entry.substr(0, key.size()) == key && (key.back() == '_' || entry[key.size()] == '=')) drop = true;
      }
      if (!drop) in.environ.emplace_back(entry);
    }
    // The two switches let a test leave a variable unset and so reach the fallback: the shell's
    // own folder, or the default data directory.
    if (with_exe) in.environ.push_back("ORVANTA_EXE=" + exe_);
    if (with_workdir) in.environ.push_back("ORVANTA_WORKDIR=" + data_);
    in.environ.push_back("STUB_RECORD=" + record_);
    // Entries of the test come first, so that they win over the defaults.
    in.environ.insert(in.environ.begin(), extra.begin(), extra.end());
    // Points the default data directory into the test's folder instead of the user's home.
    in.environ.push_back("HOME=" + dir_ + "/home");
    // No such file is made; its folder is what leads to the HalvoraCore beside it.
    in.self_exe = dir_ + "/bin/Halvora";
    in.builtin = {"https://accounts.example.test", "0123456789abcdef0123456789abcdef"};
    return in;
  }

  // The child's record: "key=value" lines, env entries under "env:KEY".
  std::map<std::string, std::string> Record() {
    // The child writes its record in its own time after the start, so the read waits for the file.
    EXPECT_TRUE(WaitFile(record_)) << "the child wrote no record";
    std::map<std::string, std::string> out;
    std::istringstream in(Slurp(record_));
    for (std::string line; std::getline(in, line);) {
      // Splits at the first "=", so "env:A=b=c" gives the value "b=c". A repeated key keeps its
      // last value, so duplicates cannot be seen in the map.
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  std::string dir_, data_, record_, exe_;
  // Lives as long as the fixture, so it also receives what is logged while handles are destroyed
  // at the end of a test body.
  LogCapture log_;
};

TEST(ParsePortTest, ReadsPortsAsTheEnvironmentGivesThem) {
  struct Case {
    std::optional<std::string> in;
    std::optional<uint16_t> port;
    std::string error;
  };
  // The errors show the order of the checks. "70000x" is too large before the "x" is reached,
  // since 70000 already passes 65535. Zero is judged after the parse, so "+000" gets the same
  // error as "0".
  std::vector<Case> cases = {
      {std::nullopt, 3000, ""},
      {"", 3000, ""},
      {"8080", 8080, ""},
      {"+8080", 8080, ""},
      {"0080", 80, ""},
      {"65535", 65535, ""},
      {" 8080", std::nullopt, "parse PORT  8080: invalid digit found in string"},
      {"8080 ", std::nullopt, "parse PORT 8080 : invalid digit found in string"},
      {"+", std::nullopt, "parse PORT +: invalid digit found in string"},
      {"-", std::nullopt, "parse PORT -: invalid digit found in string"},
      {"-1", std::nullopt, "parse PORT -1: invalid digit found in string"},
      {"65536", std::nullopt, "parse PORT 65536: number too large to fit in target type"},
      {"70000x", std::nullopt, "parse PORT 70000x: number too large to fit in target type"},
      {"0", std::nullopt, "PORT must be > 0"},
      {"+000", std::nullopt, "PORT must be > 0"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's log lines out of the next one's expectations.
    LogCapture log;
    kit::Result<uint16_t> got = ParsePort(c.in);
    std::string label = c.in ? "\"" + *c.in + "\"" : "absent";
    if (c.port) {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(*got, *c.port) << label;
      EXPECT_THAT(log.lines(), IsEmpty()) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
      // The parse failure is logged, the zero port is not.
      if (kit::HasPrefix(c.error, "parse")) {
        EXPECT_THAT(log.lines(), ElementsAre(c.error)) << label;
      } else {
        EXPECT_THAT(log.lines(), IsEmpty()) << label;
      }
    }
  }
}

// Follows one server through its whole life: the files and environment it starts with, the health
// wait, a stop, and a second stop that must do nothing.
TEST_F(StartTest, StartsTheServerWithItsSettingsAndStopsItOnce) {
  auto handle = StartBackend(Inputs({}));
  ASSERT_TRUE(handle) << handle.error().message();
  auto rec = Record();

  std::string port_file = data_ + "/desktop-port";
  // The file holds digits alone, without a line end, so its raw content can be put straight into
  // the expected URL.
  std::string port = Slurp(port_file);
  EXPECT_THAT(port, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ((*handle)->url(), "http://127.0.0.1:" + port);
  EXPECT_THAT((*handle)->token(), ::testing::MatchesRegex("[0-9a-f]{64}"));

  EXPECT_EQ(rec["env:PORT"], port);
  EXPECT_EQ(rec["env:DATA_DIR"], data_);
  EXPECT_EQ(rec["cwd"], data_);
  EXPECT_EQ(rec["env:LOCAL_API_TOKEN"], (*handle)->token());
  EXPECT_EQ(rec["env:GIN_MODE"], "release");
  EXPECT_EQ(rec["env:NODE_API_BASE"], "https://accounts.example.test");
  EXPECT_EQ(rec["env:API_SIGN_SECRET"], "0123456789abcdef0123456789abcdef");
  // The server is a direct child, with no process in between; the shell can only reap it, and see
  // its exit status, as its parent.
  EXPECT_EQ(rec["ppid"], std::to_string(::getpid()));
  EXPECT_EQ(rec["pgid"], rec["pid"]);  // its own group
  EXPECT_EQ(rec["stdin_tty"], "0");
  EXPECT_TRUE((*handle)->HasJob());

  ASSERT_TRUE(WaitForHealth(**handle, {.limit = 10s}));

  // Taken before the stop, because pid() is empty once the shell has let go of the child.
  pid_t pid = *(*handle)->pid();
  EXPECT_EQ(std::to_string(pid), rec["pid"]);
  // From here on the log may hold only what the two stops write, which must be nothing.
  log_.clear();
  StopBackend(**handle);
  EXPECT_FALSE((*handle)->pid());
  // Checked without polling: StopBackend reaps the child before it returns.
  EXPECT_TRUE(Gone(pid));
  StopBackend(**handle);
  EXPECT_THAT(log_.lines(), IsEmpty());
  // With no child left, the wait reports that instead of probing until its limit.
  EXPECT_EQ(WaitForHealth(**handle).error().message(), "backend child is missing");
}

TEST_F(StartTest, PortFromTheEnvironmentSkipsThePortFile) {
  uint16_t free_port = testing::httptest::FreePort();
  // The "+" is accepted on input but must not reach the URL or the child, which both show the
  // plain number.
  auto handle = StartBackend(Inputs({fmt::format("PORT=+{}", free_port)}));
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ((*handle)->url(), fmt::format("http://127.0.0.1:{}", free_port));
  EXPECT_EQ(Record()["env:PORT"], std::to_string(free_port));
  EXPECT_FALSE(fs::exists(data_ + "/desktop-port"));
}

TEST_F(StartTest, ChildEnvironmentKeepsOwnValuesAndFillsMissingOnes) {
  // Each variable has its own rule. An empty GIN_MODE is kept, an empty NODE_API_BASE counts as
  // missing and takes the built-in value, a secret that is set stays, and DATA_DIR is replaced by
  // the directory the start settled on.
  auto handle = StartBackend(
      Inputs({"GIN_MODE=", "NODE_API_BASE=", "API_SIGN_SECRET=own-secret", "PORT=", "DATA_DIR=/elsewhere"}));
  ASSERT_TRUE(handle) << handle.error().message();
  auto rec = Record();
  EXPECT_TRUE(rec.contains("env:GIN_MODE"));
  EXPECT_EQ(rec["env:GIN_MODE"], "");
  EXPECT_EQ(rec["env:NODE_API_BASE"], "https://accounts.example.test");
  EXPECT_EQ(rec["env:API_SIGN_SECRET"], "own-secret");
  EXPECT_EQ(rec["env:DATA_DIR"], data_);
  // An empty PORT is no port: the port file decides.
  EXPECT_EQ(rec["env:PORT"], Slurp(data_ + "/desktop-port"));
  // Every variable appears once.
  std::string all = Slurp(record_);
  // The first and the last match are the same place only when there is a single entry. The raw
  // text is searched because the map would hide a second one.
  EXPECT_EQ(all.find("env:DATA_DIR="), all.rfind("env:DATA_DIR="));
}

TEST_F(StartTest, ThePortFileIsTrimmedProbedAndReplacedWhenTaken) {
  fs::create_directories(data_);
  std::string port_file = data_ + "/desktop-port";
  uint16_t free_port = testing::httptest::FreePort();
  // Blanks and a line end around the number are ignored when it is read, and a port that is free
  // leaves the file byte for byte as it was.
  std::string content = fmt::format("  {} \r\n", free_port);
  Spit(port_file, content);
  {
    auto handle = StartBackend(Inputs({}));
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ((*handle)->url(), fmt::format("http://127.0.0.1:{}", free_port));
    EXPECT_EQ(Slurp(port_file), content);
    EXPECT_THAT(log_.lines(), IsEmpty());
  }

  // Listens until the end of the test, so the port named in the file is occupied when the start
  // probes it.
  Listener taken;
  Spit(port_file, std::to_string(taken.port()));
  auto handle = StartBackend(Inputs({}));
  ASSERT_TRUE(handle) << handle.error().message();
  std::string now = Slurp(port_file);
  EXPECT_NE(now, std::to_string(taken.port()));
  // The replacement port is written back, so the file and the URL agree and a later start can find
  // it.
  EXPECT_EQ((*handle)->url(), "http://127.0.0.1:" + now);
  EXPECT_THAT(log_.lines(), Contains(fmt::format("desktop port {} is in use, picking another", taken.port())));
}

TEST_F(StartTest, APortWhoseConnectionsLingerInTimeWaitIsStillFree) {
  uint16_t port = 0;
  {
    // The server side closes first, as a server does after "Connection:
    // close": its end of the connection stays in TIME_WAIT on the port.
    // The server's listener sets SO_REUSEADDR too, which Linux requires of
    // both sides.
    Listener listener(0, true);
    port = listener.port();
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int conn = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ::close(conn);
    // The server's close has reached the client before the client closes.
    char byte;
    ASSERT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
  }
  fs::create_directories(data_);
  Spit(data_ + "/desktop-port", std::to_string(port));
  auto handle = StartBackend(Inputs({}));
  ASSERT_TRUE(handle) << handle.error().message();
  // A probe that binds without SO_REUSEADDR would find the port in use here and pick another one.
  EXPECT_EQ((*handle)->url(), fmt::format("http://127.0.0.1:{}", port));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(StartTest, BadPortFilesFailTheStartBeforeAnyChild) {
  fs::create_directories(data_);
  std::string port_file = data_ + "/desktop-port";
  struct Case {
    std::string content;
    std::string error;
  };
  // The contents fail at different stages: the digits, the zero check, and the UTF-8 check made
  // while reading.
  std::vector<Case> cases = {
      {"abc", "parse PORT abc: invalid digit found in string"},
      {"0", "PORT must be > 0"},
      {"\xff\xfe", "read " + port_file + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Spit(port_file, c.content);
    auto handle = StartBackend(Inputs({}));
    ASSERT_FALSE(handle) << c.content;
    EXPECT_EQ(handle.error().message(), c.error);
  }
  // A missing port file is no error, but one that exists and cannot be read is; a directory in its
  // place brings that about.
  fs::remove(port_file);
  fs::create_directory(port_file);
  auto handle = StartBackend(Inputs({}));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "read " + port_file + ": is a directory");
  // The stub records itself when it runs, so a missing record shows that none of these starts got
  // that far.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(StartTest, ABlankPortFileMeans3000) {
  fs::create_directories(data_);
  // Trimming leaves an empty text, which ParsePort turns into 3000.
  Spit(data_ + "/desktop-port", " \n");
  auto handle = StartBackend(Inputs({}));
  ASSERT_TRUE(handle) << handle.error().message();
  // 3000 unless something else already holds it.
  bool in_use = !log_.lines().empty() && log_.lines()[0] == "desktop port 3000 is in use, picking another";
  if (!in_use) {
    EXPECT_EQ((*handle)->url(), "http://127.0.0.1:3000");
  }
}

TEST_F(StartTest, DataDirectoryComesFromWorkdirAppdataOrXdg) {
  struct Case {
    std::vector<std::string> env;
    bool workdir;
    std::string want;  // the data directory, or the error
    bool ok;
  };
  // None of these folders exist yet, so the start has to make the parents as well.
  std::string deep = dir_ + "/a/b/c";
  // A relative XDG_DATA_HOME is passed over in favour of HOME. An empty APPDATA is an error and
  // does not fall through to the next source. An empty ORVANTA_WORKDIR counts as set, so the start
  // fails on a directory with an empty name, which explains the two blanks in that message.
  std::vector<Case> cases = {
      {{"ORVANTA_WORKDIR=" + deep}, false, deep, true},
      {{"APPDATA=" + dir_ + "/roaming"}, false, dir_ + "/roaming/Halvora", true},
      {{"XDG_DATA_HOME=" + dir_ + "/xdg"}, false, dir_ + "/xdg/Halvora", true},
      {{"XDG_DATA_HOME=relative/xdg"}, false, dir_ + "/home/.local/share/Halvora", true},
      {{"APPDATA="}, false, "env APPDATA is empty", false},
      {{"APPDATA=\xff"}, false, "env APPDATA is required: environment variable was not valid unicode",
       false},
      {{"ORVANTA_WORKDIR="}, false, "server working directory  is not a directory", false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // A record left by the previous case would satisfy Record at once, before the new child has
    // written its own.
    fs::remove(record_, ec);
    auto handle = StartBackend(Inputs(c.env, true, c.workdir));
    if (!c.ok) {
      ASSERT_FALSE(handle) << c.env[0];
      EXPECT_EQ(handle.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(handle) << c.env[0] << ": " << handle.error().message();
    auto rec = Record();
    EXPECT_EQ(rec["cwd"], c.want);
    EXPECT_EQ(rec["env:DATA_DIR"], c.want);
    // A data folder the shell makes is its user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(c.want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.want;
  }
  // One that exists keeps its mode.
  std::string shared = dir_ + "/shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  // The handle is a temporary, so this server is stopped again before the mode is read.
  ASSERT_TRUE(StartBackend(Inputs({"ORVANTA_WORKDIR=" + shared}, true, false)));
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StartTest, RelativePathsNameFilesBesideTheShellNotInTheDataDirectory) {
  std::string old_cwd = fs::current_path();
  fs::current_path(dir_);
  auto handle = StartBackend(Inputs({"ORVANTA_EXE=bin/HalvoraCore", "ORVANTA_WORKDIR=rel/data"}, false, false));
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(old_cwd);
  ASSERT_TRUE(handle) << handle.error().message();
  auto rec = Record();
  // The child runs inside the data directory, where "rel/data" would name another place, so the
  // start has to make the paths absolute first.
  EXPECT_EQ(rec["cwd"], dir_ + "/rel/data");
  EXPECT_EQ(rec["env:DATA_DIR"], dir_ + "/rel/data");
}

TEST_F(StartTest, ADataDirectoryThatIsNoDirectoryFails) {
  Spit(dir_ + "/file", "x");
  auto handle = StartBackend(Inputs({"ORVANTA_WORKDIR=" + dir_ + "/file"}, true, false));
  ASSERT_FALSE(handle);
  EXPECT_THAT(handle.error().message(), StartsWith("create data dir " + dir_ + "/file: "));

  // Here the plain file stands in the middle of the path, so making the folder fails with "not a
  // directory". The same text is returned and logged.
  handle = StartBackend(Inputs({"ORVANTA_WORKDIR=" + dir_ + "/file/sub"}, true, false));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "create data dir " + dir_ + "/file/sub: not a directory");
  EXPECT_THAT(log_.lines(), Contains(handle.error().message()));
}

TEST_F(StartTest, FindsTheServerBesideTheShellOrFailsNamingIt) {
  auto handle = StartBackend(Inputs({}, false));
  ASSERT_TRUE(handle) << handle.error().message();
  // The record proves that the copy beside self_exe was really run.
  Record();

  StartInputs in = Inputs({}, false);
  // Without ORVANTA_EXE the shell's own path is the only hint to the server, so its error has to
  // reach the caller.
  in.self_exe = kit::Fail("no /proc");
  handle = StartBackend(in);
  ASSERT_FALSE(handle);
  EXPECT_THAT(handle.error().message(), HasSubstr("no /proc"));

  // The empty path is refused like the others. It is not treated as unset, or the fallback would
  // have found the stub in bin and started it.
  for (std::string exe : {dir_ + "/nothing", std::string(), dir_}) {
    handle = StartBackend(Inputs({"ORVANTA_EXE=" + exe}, false));
    ASSERT_FALSE(handle) << exe;
    EXPECT_THAT(handle.error().message(), AllOf(HasSubstr("server executable " + exe + " "), HasSubstr("rebuild")));
  }
}

TEST_F(StartTest, AMissingServerIsRestoredFromItsBackup) {
  // Leaves what a swap cut short leaves: no executable, only its backup.
  fs::rename(exe_, exe_ + ".bak");
  auto handle = StartBackend(Inputs({}));
  ASSERT_TRUE(handle) << handle.error().message();
  Record();
  EXPECT_TRUE(fs::exists(exe_));
  EXPECT_FALSE(fs::exists(exe_ + ".bak"));
}

TEST_F(StartTest, AStagedBuildIsSwappedInExecutableAndStarted) {
  std::string stub = Slurp(exe_);
  // This build exits at once and writes no record, so Record can succeed only if the staged build
  // was started.
  Spit(exe_, "#!/bin/sh\nexit 9\n", 0755);
  fs::create_directories(data_ + "/updates");
  std::string staged = data_ + "/updates/pending-HalvoraCore";
  Spit(staged, stub, 0644);  // downloads are not executable

  auto handle = StartBackend(Inputs({}));
  ASSERT_TRUE(handle) << handle.error().message();
  Record();
  EXPECT_EQ(Slurp(exe_), stub);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(exe_ + ".bak"));
  EXPECT_THAT(log_.lines(), IsEmpty());
  for (const auto& entry : fs::directory_iterator(dir_ + "/bin")) {
    EXPECT_EQ(entry.path().filename(), "HalvoraCore");  // no temporary file left
  }
}

TEST_F(StartTest, AFailedCopyPutsThePreviousBuildBack) {
  Spit(exe_, "old build", 0755);
  fs::create_directories(data_ + "/updates");
  std::string staged = data_ + "/updates/pending-HalvoraCore";
  // 256 KiB is four times the limit set below, so the copy breaks off part way.
  Spit(staged, std::string(256 * 1024, 'x'));

  // A file size limit makes the copy fail the way a full disk does.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of ending the process.
  rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges. The
  // limit covers the whole process and is therefore held for a single call.
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  ApplyPendingCore(exe_, data_);
  ::setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(Slurp(exe_), "old build");
  // The staged build stays where it was, so a later start can try it again.
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(exe_ + ".bak"));
  std::string copy_line = "copy pending core to " + exe_ + ": file too large";
  // One failure gives two lines: the copy step logs its own error, and the caller logs it again
  // with the staged path in front.
  EXPECT_THAT(log_.lines(), ElementsAre(copy_line, "apply pending core " + staged + ": " + copy_line));
  for (const auto& entry : fs::directory_iterator(dir_ + "/bin")) {
    EXPECT_EQ(entry.path().filename(), "HalvoraCore");
  }
}

TEST_F(StartTest, AStagedLinkIsNeverSwappedIn) {
  std::string before = Slurp(exe_);
  Spit(dir_ + "/elsewhere", "not ours", 0755);
  fs::create_directories(data_ + "/updates");
  std::string staged = data_ + "/updates/pending-HalvoraCore";
  // The target is a regular executable file, so being a link is the only ground for refusing it.
  fs::create_symlink(dir_ + "/elsewhere", staged);
  ApplyPendingCore(exe_, data_);
  EXPECT_EQ(Slurp(exe_), before);
  EXPECT_TRUE(fs::is_symlink(staged));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("symbolic link")));
}

TEST_F(StartTest, AProgramThatCannotStartFailsTheStart) {
  // Mode 0644 has no execute bit. The failure must come back from StartBackend itself and not
  // later as an early exit seen by WaitForHealth.
  Spit(exe_, "not a program", 0644);
  auto handle = StartBackend(Inputs({}));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "start " + exe_ + ": permission denied");
  EXPECT_THAT(log_.lines(), Contains(handle.error().message()));
}

TEST_F(StartTest, StoppingKillsTheWholeGroup) {
  std::string grandchild = dir_ + "/grandchild";
  auto handle = StartBackend(Inputs({"STUB_GRANDCHILD=" + grandchild}));
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(WaitFile(grandchild));
  pid_t other = std::stoi(Slurp(grandchild));
  ASSERT_FALSE(Gone(other));
  // The arrow reaches the unique_ptr inside the Result, so this destroys the handle, whose
  // destructor stops the server.
  handle->reset();  // the release stops the server
  // The grandchild is not the shell's own child, so StopBackend cannot reap it and its end may
  // show a moment later; hence the polling.
  EXPECT_TRUE(WaitGone(other));
}

// The shell of the test below: this program run again with these set, the
// descriptor to write the server's pid to and the folder of the test that
// started it. A child forked from the test would start the server with
// whatever lock another thread of the test held at the fork, and wait on it
// for good; a program run afresh has only its own thread.
constexpr const char* kShellFdEnv = "HALVORA_TEST_SHELL_FD";
constexpr const char* kShellDirEnv = "HALVORA_TEST_SHELL_DIR";

TEST_F(StartTest, AShellKilledBySignalTakesTheServerWithIt) {
  // This branch runs in the second copy of the program. It removes the folder its own SetUp made
  // and takes over the paths of the test that started it.
  if (const char* fd = std::getenv(kShellFdEnv)) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_ = std::getenv(kShellDirEnv);
    data_ = dir_ + "/data";
    record_ = dir_ + "/record.txt";
    exe_ = dir_ + "/bin/HalvoraCore";
    auto handle = StartBackend(Inputs({}));
    // A pid of -1 tells the waiting test that the start failed, and its check for a positive pid
    // then ends it.
    pid_t pid = handle ? *(*handle)->pid() : -1;
    ssize_t ignored = ::write(std::atoi(fd), &pid, sizeof pid);
    (void)ignored;
    // Waits to be killed. Returning would destroy the handle and stop the server in the ordinary
    // way, which is not what is tested here.
    for (;;) ::pause();
  }
  // Orphans come back to this process, so the server's end can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
  // Limits the second run to this one test.
  std::string filter = fmt::format("--gtest_filter={}.{}", self->test_suite_name(), self->name());
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) env_entries.emplace_back(*e);
  env_entries.push_back(fmt::format("{}={}", kShellFdEnv, fds[1]));
  env_entries.push_back(fmt::format("{}={}", kShellDirEnv, dir_));
  // The pointers lead into the strings of env_entries, which must not change until execve.
  // Everything is built before the fork, so the child calls nothing but execve and _exit.
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, filter.data(), nullptr};
  pid_t shell = ::fork();
  if (shell == 0) {
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  ASSERT_GT(shell, 0);
  ::close(fds[1]);
  pid_t server = -1;
  // Blocks until the shell reports. This process has closed its own write end, so a shell that
  // dies first gives end of file here and not a hang.
  ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ASSERT_GT(server, 0);
  ::kill(shell, SIGKILL);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);

  int status = 0;
  pid_t reaped = -1;
  ::testing::wait::WaitUntil([&] {
    // The orphaned server now belongs to this process, which can therefore reap it and read its
    // status. WNOHANG keeps each try short, so a server that lives on fails the test instead of
    // blocking it.
    reaped = ::waitpid(server, &status, WNOHANG);
    return reaped == server;
  });
  ASSERT_EQ(reaped, server);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The killed shell could run no stop of its own, so this signal is the parent-death signal set
  // up at the start.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(StartTest, TheServerStandardErrorIsEchoedWithATag) {
  // Standard error goes to a file while the server runs.
  std::string captured = dir_ + "/stderr.txt";
  // Keeps the real standard error for the way back. No fatal assertion stands between the redirect
  // and the restore, since leaving there would keep later output in the file.
  int saved = ::dup(2);
  int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ::dup2(file, 2);
  ::close(file);
  std::string text;
  {
    auto handle = StartBackend(Inputs({"STUB_STDERR=first line\\r\\nsecond"}));
    if (handle) {
      (void)WaitForHealth(**handle, {.limit = 10s});
      // The server ends here, but its echo may still be writing, so the file is polled before it
      // is read.
      handle->reset();
    }
    ::testing::wait::WaitUntil([&] { return Slurp(captured).find("second\n") != std::string::npos; });
    text = Slurp(captured);
  }
  ::dup2(saved, 2);
  ::close(saved);
  // Each line whole and tagged, in order; the shell's own log lines may come
  // between them.
  size_t first = text.find("[HalvoraCore] first line\n");
  size_t second = text.find("[HalvoraCore] second\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second) << text;
}

TEST_F(StartTest, WaitReportsAServerThatEndsEarly) {
  struct Case {
    std::string mode;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{"exit:3", "exit code: 3"}, {"signal:9", "killed by signal 9"}}) {
    auto handle = StartBackend(Inputs({"STUB_HEALTH=" + c.mode}));
    ASSERT_TRUE(handle) << handle.error().message();
    pid_t pid = *(*handle)->pid();
    ASSERT_TRUE(WaitGone(pid));  // ended (a zombie) before the first pass
    kit::Status st = WaitForHealth(**handle);
    ASSERT_FALSE(st);
    // The child ended before the wait began, so the message carries the general "backend not
    // reachable" and no error of a probe.
    EXPECT_EQ(st.error().message(),
              "backend exited before it listened (" + c.status + "); last error: backend not reachable");
  }
}

TEST_F(StartTest, WaitTellsAServerRefusedForItsDataFolderFromAFailedStart) {
  // The exit code alone marks this case: the same stub mode with code 3 gives the ordinary
  // early-exit error.
  auto handle = StartBackend(Inputs({fmt::format("STUB_HEALTH=exit:{}", internal::platform::kExitFolderInUse)}));
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(WaitGone(*(*handle)->pid()));
  kit::Status st = WaitForHealth(**handle);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), internal::platform::ErrFolderInUse)) << st.error().message();
  EXPECT_EQ(st.error().message(), "the server refused to start: another Halvora already runs on its data folder");
}

TEST_F(StartTest, TheDataFolderIsNamedTheSameHoweverItIsSpelled) {
  std::string real = dir_ + "/data";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_ + "/link");
  EXPECT_EQ(FolderIdentity(real), FolderIdentity(dir_ + "/link"));
  EXPECT_EQ(FolderIdentity(real + "/."), FolderIdentity(real));
  // realpath alone would fail on the part that does not exist, so ".." has to be resolved in the
  // text.
  EXPECT_EQ(FolderIdentity(dir_ + "/missing/../data"), FolderIdentity(real));
  StartInputs in;
  in.environ = {"ORVANTA_WORKDIR=" + dir_ + "/link", "HOME=" + dir_};
  // DataDir keeps the spelling it was given; resolving links is left to FolderIdentity.
  EXPECT_EQ(*DataDir(in), dir_ + "/link");
  in.environ = {"HOME=" + dir_};
  EXPECT_EQ(*DataDir(in), dir_ + "/.local/share/Halvora");
}

TEST_F(StartTest, WaitGivesUpOnAServerThatRefusesTheToken) {
  // A refusal counts as not ready yet, so the wait goes on probing until its limit and then
  // reports the last answer.
  auto handle = StartBackend(Inputs({"STUB_HEALTH=401"}));
  ASSERT_TRUE(handle) << handle.error().message();
  kit::Status st = WaitForHealth(**handle, {.limit = 1000ms, .interval = 50ms});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              AllOf(StartsWith("backend " + (*handle)->url() + "/api/health not ready within 1s: "),
                    HasSubstr("unexpected health response: HTTP/1.1 401 Unauthorized\r\n")));
  std::vector<std::string> lines = log_.lines();
  size_t probes = 0;
  for (const std::string& l : lines) probes += kit::HasPrefix(l, "health check GET /api/health: ");
  // About 20 probes fit into 1000 ms at 50 ms each; asking for three leaves room for a slow
  // machine.
  EXPECT_GE(probes, 3u);
}

TEST_F(StartTest, WaitSucceedsOnceTheServerListensAndCanBeCancelled) {
  auto handle = StartBackend(Inputs({"STUB_HEALTH=delay:300"}));
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(WaitForHealth(**handle, {.limit = 10s, .interval = 50ms}));
  // Refused connections before that were logged as probe failures.
  EXPECT_THAT(log_.lines(), Contains("health check GET /api/health: connection refused"));

  auto slow = StartBackend(Inputs({"STUB_HEALTH=none"}));
  ASSERT_TRUE(slow) << slow.error().message();
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([c = cancel] {
    // A head start, so that the cancel most likely finds the wait polling;
    // a cancel before it ends the wait the same.
    std::this_thread::sleep_for(200ms);
    c();
  });
  kit::Status st = WaitForHealth(**slow, {.limit = 30s, .ctx = ctx});
  // Joined before the assertions, because leaving the test with a joinable thread would call
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrCanceled));
}

// A one-shot fake that answers the first connection with canned bytes and
// keeps what it received.
class FakeHealth {
 public:
  // The socket is listening before the thread starts, so a probe can connect even if accept has
  // not been called yet.
  explicit FakeHealth(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
    thread_ = std::thread([this] {
      int conn = ::accept(listener_.fd(), nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Reads up to the blank line that ends the request head. The two-second receive timeout ends
      // the loop if that line never comes.
      while (received_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      if (silent_) {
        ::recv(conn, buf, sizeof buf, 0);  // until the prober gives up
      } else {
        ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    });
  }
  ~FakeHealth() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    // The shutdown above wakes a thread still blocked in accept because no probe came; otherwise
    // this join would not return.
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }
  // What the one connection sent; call after the probe.
  std::string received() {
    // The join puts the thread's last write to received_ before this read, so no lock is needed.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  Listener listener_;
  std::string answer_;
  bool silent_;
  std::string received_;
  std::thread thread_;
};

TEST(ProbeHealthTest, SendsTheFixedRequestAndReadsOnlyTheStatusLine) {
  FakeHealth ok("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot json!");
  std::string token(64, 'a');
  EXPECT_TRUE(ProbeHealth(ok.url(), token));
  EXPECT_EQ(ok.received(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + ok.url().substr(17) +
                               "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
}

TEST(ProbeHealthTest, AnythingButStatus200IsNotReady) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // "2000" begins with 200, and "X: 200 " carries it in a later line, so a plain search for the
  // digits would accept both. An invalid byte spoils even a status of 200. The empty answer stands
  // for a connection closed without a word.
  std::vector<Case> cases = {
      {"", "unexpected health response: "},
      {"HTTP/1.1 2000 OK\r\n\r\n", "unexpected health response: HTTP/1.1 2000 OK\r\n\r\n"},
      {"HTTP/1.1 503 Busy\r\nX: 200 \r\n\r\n", "unexpected health response: HTTP/1.1 503 Busy\r\nX: 200 \r\n\r\n"},
      {"HTTP/1.1 200 OK\xff\r\n\r\n", "read health response: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    FakeHealth fake(c.answer);
    kit::Status st = ProbeHealth(fake.url(), "t");
    ASSERT_FALSE(st) << c.answer;
    EXPECT_EQ(st.error().message(), c.error);
  }
  FakeHealth bare("HTTP/1.0 200 OK");  // no line end at all
  // The end of the stream completes the status line here, and HTTP/1.0 is accepted as well as 1.1.
  EXPECT_TRUE(ProbeHealth(bare.url(), "t"));
}

TEST(ProbeHealthTest, ASilentServerTimesOutAndANoneIsRefused) {
  FakeHealth silent("", true);
  // The 200 ms run out long before the fake's own two seconds, so the prober gives up first. A
  // receive that times out reports EAGAIN, whose text is expected below.
  kit::Status st = ProbeHealth(silent.url(), "t", 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read health response: resource temporarily unavailable");

  uint16_t port = testing::httptest::FreePort();
  st = ProbeHealth(fmt::format("http://127.0.0.1:{}", port), "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection refused");
}

// Runs the echo over a pipe fed by writer, collecting the lines.
std::vector<std::string> Echo(const std::function<void(int)>& writer) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::vector<std::string> lines;
  // The reader runs beside the writer, since a full pipe would block a writer that nobody reads
  // from. Closing the write end gives the end of stream that lets the reader return; it closes
  // fds[0] itself. The lines are read only after the join.
  std::thread reader([&] { PipeBackendStderr(fds[0], [&](std::string_view l) { lines.emplace_back(l); }); });
  writer(fds[1]);
  ::close(fds[1]);
  reader.join();
  return lines;
}

void Write(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may take only part of the data, so the rest is sent again until nothing is left.
    ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

TEST(EchoTest, SplitsLinesDropsLineEndsAndKeepsTheLastLine) {
  LogCapture log;
  std::string longline(20000, 'x');
  auto lines = Echo([&](int fd) {
    // "two" is split over two writes, and the long line has 20000 bytes, so lines must be put
    // together across reads. A "\r" is dropped only before "\n", so the unfinished "last\r" keeps
    // its own.
    Write(fd, "one\r\ntw");
    Write(fd, "o\n\n" + longline + "\nlast\r");
  });
  EXPECT_THAT(lines, ElementsAre("one", "two", "", longline, "last\r"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(EchoTest, ABadLineEndsTheEchoButThePipeIsStillDrained) {
  LogCapture log;
  auto lines = Echo([](int fd) {
    Write(fd, "good\nbad \xff\nafter\n");
    // Far more than a pipe holds: the writer would block if nobody read.
    std::string chunk(64 * 1024, 'y');
    // Eight chunks make 512 KiB, against the 64 KiB a Linux pipe holds by default.
    for (int i = 0; i < 8; ++i) Write(fd, chunk);
  });
  // "after" is valid text, yet it is missing: the first bad line ends the echo for good.
  EXPECT_THAT(lines, ElementsAre("good"));
  EXPECT_THAT(log.lines(), ElementsAre("read backend stderr: stream did not contain valid UTF-8"));
}

TEST(ExitStatusTest, DescribesCodesAndSignals) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ExitStatus{false, 1}).Describe(), "exit code: 1");
  EXPECT_EQ((ExitStatus{false, 0}).Describe(), "exit code: 0");
  // As an int this code is negative, -1073741819; it is shown in hexadecimal from its 32 unsigned
  // bits, while small codes stay decimal.
  EXPECT_EQ((ExitStatus{false, static_cast<int>(0xC0000005u)}).Describe(), "exit code: 0xc0000005");
  EXPECT_EQ((ExitStatus{true, 9}).Describe(), "killed by signal 9");
}

}  // namespace
}  // namespace src::server
