/*
 * Checks how a user's text becomes a path, what the launcher is started with, and what a file
 * manager on D-Bus receives. The fixture points HOME and the launcher at a temporary folder, where
 * a shell script writes its arguments to argv.txt for the tests to read back. HOME, the bus
 * address and the launcher are state of the whole process, so the tests put them back and must not
 * run side by side in one process. The D-Bus test runs a small file manager on a second thread and
 * a private bus, and hands over its start through a mutex and a condition variable.
 */
#include "app/localpath/localpath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/platform/process.h"
#include "internal/platform/syserror.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace app::localpath {
namespace {

// The temporary folder serves as HOME, so that "~" resolves to a path the tests know.
class LocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", dir_.path().c_str(), 1);
    // A fake launcher that records its arguments, one per line.
    // It also records a descriptor it should not have (FAKE_OPEN_LEAK).
    dir_.Write("fake-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + dir_.Path("argv.txt") +
                                "\"; done\n[ -e /proc/$$/fd/${FAKE_OPEN_LEAK:-none} ] && echo inherited >> \"" +
                                dir_.Path("argv.txt") + "\"\nexit ${FAKE_OPEN_STATUS:-0}\n");
    ::chmod(dir_.Path("fake-open").c_str(), 0755);
    SetLauncher(dir_.Path("fake-open"));
  }
  void TearDown() override {
    SetLauncher("xdg-open");
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("FAKE_OPEN_STATUS");
  }
  // Built before SetUp runs, which needs its path. Each test gets a fixture of its own, and the
  // exact checks of argv.txt rely on that file being absent at first.
  testing::fixtures::TempDir dir_{"localpath"};
  std::string old_home_;
};

TEST_F(LocalPathTest, ResolveReadsPathsUrlsAndHome) {
  dir_.Write("My Docs/a.txt", "a");
  std::string docs = dir_.Path("My Docs");
  // The field want is either the resolved path or the error's message, whichever resolve gives.
  struct Case {
    // A std::string rather than a char pointer, so that the NUL case keeps all its 4 bytes.
    std::string in, want;
  } cases[] = {
      {"   ", "local path is required"},
      {std::string("/a\0b", 4), "local path contains NUL"},
      {"HTTPS://example.com/x", "local path must not be a url: HTTPS://example.com/x"},
      {"file://" + dir_.path() + "/My%20Docs", docs},
      {"file://LocalHost" + dir_.path() + "/My%20Docs/", docs},
      {"file://server/share/a.txt", "local path must be absolute: file://server/share/a.txt"},
      {"file://", "file url path is empty: file://"},
      {"~", dir_.path()},
      {"~/My Docs/../My Docs", docs},
      {"~name", "local path must be absolute: ~name"},
      {"relative/x", "local path must be absolute: relative/x"},
  };
  for (const Case& c : cases) {
    auto r = resolve(c.in);
    EXPECT_EQ(r ? r->first : r.error().message(), c.want) << c.in;
  }
  auto missing = resolve(dir_.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "文件不存在");
  // The message is fixed text, so the file system's error must still be found by Is.
  EXPECT_TRUE(missing.error().Is(internal::platform::ErrNotExist));
}

TEST_F(LocalPathTest, OpenHandsOneArgumentToTheLauncher) {
  // Quotes, spaces and a command substitution in one name: a shell would split or expand it, a
  // plain argument arrives unchanged.
  std::string odd = dir_.Path("it's \"$(touch pwned)\" a file.txt");
  dir_.Write("it's \"$(touch pwned)\" a file.txt", "x");
  // The launcher gets none of the descriptors this process left open.
  int leaked = ::open("/dev/null", O_RDONLY);
  // 0 to 2 are the standard streams, which a child may well have; only a higher number can show a
  // leak.
  ASSERT_GE(leaked, 3);
  ::setenv("FAKE_OPEN_LEAK", std::to_string(leaked).c_str(), 1);
  // Open waits for the launcher to end, so argv.txt is complete when it is read below.
  ASSERT_TRUE(Open(odd));
  ::close(leaked);
  ::unsetenv("FAKE_OPEN_LEAK");
  // The exact match covers two things: a split name would give more lines, and a leaked descriptor
  // would add "inherited".
  EXPECT_EQ(dir_.Read("argv.txt"), odd + "\n");
  EXPECT_FALSE(dir_.Exists("pwned"));
  // The detached open does not wait for the launcher: its failure is
  // logged once the launcher ends; one that cannot start fails at once.
  ::setenv("FAKE_OPEN_STATUS", "3", 1);
  ::testing::fixtures::LogCapture log;
  ASSERT_TRUE(OpenDetached(odd));
  EXPECT_TRUE(::testing::wait::WaitUntil([&] { return log.Has("open detached " + odd + ": exit status 3"); }));
  SetLauncher(dir_.Path("no-such-launcher"));
  auto s = OpenDetached(odd);
  ASSERT_FALSE(s);
  // rfind from position 0 tests for a prefix; the words after "exec " are left open.
  EXPECT_EQ(s.error().message().rfind("open detached " + odd + ": exec ", 0), 0u) << s.error().message();
}

TEST_F(LocalPathTest, ServiceRevealsFilesAndOpensFolders) {
  dir_.Write("d/f.txt", "x");
  std::vector<std::string> opened, revealed;
  Service svc{[&](const std::string& p) -> kit::Status {
                opened.push_back(p);
                return {};
              },
              [&](const std::string& p) -> kit::Status {
                revealed.push_back(p);
                return {};
              }};
  ASSERT_TRUE(svc.Open(dir_.Path("d/f.txt")));
  // The blanks around the path must be gone by the time the callback gets it.
  ASSERT_TRUE(svc.Open(" " + dir_.Path("d") + " "));
  EXPECT_EQ(revealed, std::vector<std::string>{dir_.Path("d/f.txt")});
  EXPECT_EQ(opened, std::vector<std::string>{dir_.Path("d")});
  // "/" is a valid folder, so the error can come only from the unset functions.
  EXPECT_EQ(Service{}.Open("/").error().message(), "local path service is required");
}

// A file manager on a private session bus receives the item's URI.
TEST_F(LocalPathTest, RevealAsksTheFileManagerOverDBus) {
  // With --fork the started program ends while the bus lives on, so this call returns. The output
  // is the address on one line and the pid on the next, the pid being needed to stop the bus.
  auto daemon = internal::platform::RunProgram(
      {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
  ASSERT_TRUE(daemon && daemon->Success()) << "dbus-daemon did not start (scripts/bootstrap installs it)";
  std::istringstream out(daemon->out);
  std::string address, pid_text;
  std::getline(out, address);
  std::getline(out, pid_text);
  std::string old_bus = ::getenv("DBUS_SESSION_BUS_ADDRESS") ? ::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> uris;
  bool owned = false;
  // A context of its own, so that the bus calls are handled on the second thread while the main
  // thread blocks in Reveal.
  GMainContext* mctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(mctx, FALSE);
  std::thread fm([&] {
    // Must come before the object is registered: GIO delivers method calls to the context that is
    // the thread's default at that moment.
    g_main_context_push_thread_default(mctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(conn, nullptr);
    static const char kXML[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static GDBusInterfaceVTable vtable{};
    // GIO takes a plain function pointer, so the lambda captures nothing and gets its state
    // through data.
    vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
      auto* got = static_cast<std::pair<std::vector<std::string>*, std::condition_variable*>*>(data);
      GVariantIter* it = nullptr;
      const gchar* startup = nullptr;
      // "as" gives a new iterator that must be freed; "&s" only borrows the text from params.
      g_variant_get(params, "(as&s)", &it, &startup);
      const gchar* s = nullptr;
      while (g_variant_iter_next(it, "&s", &s)) got->first->push_back(s);
      g_variant_iter_free(it);
      got->second->notify_all();
      // Answers with no values and takes over inv, which must not be used afterwards.
      g_dbus_method_invocation_return_value(inv, nullptr);
    };
    auto* data = new std::pair<std::vector<std::string>*, std::condition_variable*>(&uris, &cv);
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, data,
                                      nullptr, nullptr);
    // The name is requested after the object is registered, so a caller that finds the name also
    // finds ShowItems.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    {
      std::lock_guard l(mu);
      owned = true;
    }
    cv.notify_all();
    // A call that arrives before the loop runs waits in the context.
    g_main_loop_run(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    delete data;
    g_main_context_pop_thread_default(mctx);
  });
  {
    std::unique_lock l(mu);
    // The predicate also covers a notice sent before this wait began.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return owned; }));
  }
  dir_.Write("with space.txt", "x");
  auto s = Reveal(dir_.Path("with space.txt"));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return !uris.empty(); });
  }
  g_main_loop_quit(loop);
  fm.join();
  g_main_loop_unref(loop);
  g_main_context_unref(mctx);
  ::kill(std::stoi(pid_text), SIGTERM);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  // Checked after the join, when no callback can still add to uris.
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0], "file://" + dir_.path() + "/with%20space.txt");
  EXPECT_FALSE(dir_.Exists("argv.txt"));  // the launcher was not needed
}

}  // namespace
}  // namespace app::localpath
