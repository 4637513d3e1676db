// The server binary under the interruptions of ordinary use: a page saved
// again and again while another client moves it between notebooks, and
// multi-step file operations killed with SIGKILL at points spread over
// their span, then a restart that must find each all done or not done.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/server/devserver_test.h"
#include "harness/skill/testutil_test.h"
#include "kit/json.h"
#include "testing/httptest/client.h"
#include "testing/wait/wait.h"

namespace {

namespace ht = testing::httptest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "c0ffee11d00d22beef33f00d44cafe55babe66dead77feed88face99abad0011";
constexpr char kBoundary[] = "interruptions-boundary-7d2e";

class Interruptions : public cmd::server::DevServerTest {
 protected:
  Interruptions() : DevServerTest(kToken) {}

  // A multipart upload of one file under the field name.
  ht::Response Upload(const std::string& target, const std::string& field, const std::string& name,
                      const std::string& bytes, const std::string& type) {
    std::string b = kBoundary;
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
                       "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return ht::Do(port_, {"POST",
                          target,
                          {{"Authorization", "Bearer " + kToken}, {"Content-Type", "multipart/form-data; boundary=" + b}},
                          body});
  }
  std::string NewNotebook(const std::string& title) {
    auto [st, nb] = Call("POST", "/api/notebooks", kit::JSON{{"title", title}, {"bare", true}});
    EXPECT_EQ(st, 200) << nb.dump();
    return nb.value("id", "");
  }
  // An image of about size bytes stored for the notebook; its id.
  std::string NewImage(const std::string& notebook, size_t size) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(size, 'p');
    auto r = Upload("/api/notebooks/" + notebook + "/images", "file", "pic.png", png, "image/png");
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = kit::ParseJSON(r.body);
    return parsed ? parsed->value("id", "") : "";
  }
  // A multipart upload of many files under one field, with form values.
  ht::Response UploadMany(const std::string& target, const std::string& field,
                          const std::vector<std::pair<std::string, std::string>>& files,
                          const std::vector<std::pair<std::string, std::string>>& values) {
    std::string b = kBoundary, body;
    for (const auto& [name, value] : values) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    for (const auto& [name, bytes] : files) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return ht::Do(port_, {"POST",
                          target,
                          {{"Authorization", "Bearer " + kToken}, {"Content-Type", "multipart/form-data; boundary=" + b}},
                          body});
  }
  // A knowledge folder made below parent; its id.
  std::string KnowledgeFolder(const std::string& parent, const std::string& name) {
    auto [st, folder] = Call("POST", "/api/project/folders", kit::JSON{{"parent_id", parent}, {"name", name}});
    EXPECT_EQ(st, 200) << folder.dump();
    return folder.value("id", "");
  }
  // Uploads the files into the knowledge folder; their ids.
  std::vector<std::string> KnowledgeFiles(const std::string& folder,
                                          const std::vector<std::pair<std::string, std::string>>& files) {
    auto r = UploadMany("/api/project/files", "files", files, {{"parent_id", folder}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    std::vector<std::string> ids;
    if (auto parsed = kit::ParseJSON(r.body)) {
      for (const auto& n : (*parsed)["items"]) ids.push_back(n.value("id", ""));
    }
    EXPECT_EQ(ids.size(), files.size());
    return ids;
  }
  // The nodes listed below the knowledge folder, by the API.
  std::vector<kit::JSON> KnowledgeChildren(const std::string& folder) {
    auto [st, list] = Call("GET", "/api/project/nodes?parentId=" + folder);
    EXPECT_EQ(st, 200) << list.dump();
    std::vector<kit::JSON> out;
    if (st == 200) out.assign(list["items"].begin(), list["items"].end());
    return out;
  }
  // The files listed below folder and in all its folders, and the folders.
  void KnowledgeWalk(const std::string& folder, std::vector<kit::JSON>& files, size_t& folders) {
    for (const kit::JSON& n : KnowledgeChildren(folder)) {
      if (n.value("kind", "") == "folder") {
        ++folders;
        KnowledgeWalk(n.value("id", ""), files, folders);
      } else {
        files.push_back(n);
      }
    }
  }
  // The names in the knowledge storage folder that no listed file owns:
  // a stored file's folder is named by its node's id.
  std::vector<std::string> KnowledgeOrphans() {
    std::vector<kit::JSON> files;
    size_t folders = 0;
    KnowledgeWalk("", files, folders);
    std::set<std::string> owned{".trash"};
    for (const kit::JSON& f : files) owned.insert(f.value("id", ""));
    std::vector<std::string> out;
    for (const std::string& name : NamesIn(data_ + "/knowledge")) {
      if (!owned.contains(name)) out.push_back(name);
    }
    return out;
  }
  // After a kill during the addition of a whole folder below target: the
  // target lists it whole, every file readable, or lists nothing, and no
  // stored entry stays that no listed file owns. How many of the two
  // failed.
  int WholeOrNone(const std::string& target, size_t want_folders, size_t want_files, std::chrono::milliseconds delay) {
    int broken = 0;
    std::vector<kit::JSON> added = KnowledgeChildren(target);
    std::vector<kit::JSON> files;
    size_t folders = 0;
    if (added.size() == 1) KnowledgeWalk(added[0].value("id", ""), files, folders);
    // A listed file can be read when its stored file is in place; one is
    // read through the server.
    size_t readable = 0;
    for (const kit::JSON& f : files) {
      readable += fs::exists(data_ + "/knowledge/" + f.value("id", "") + "/" + f.value("name", "")) ? 1 : 0;
    }
    bool sample_reads =
        !files.empty() &&
        ht::DoWithToken(port_, kToken, "GET", "/api/project/nodes/" + files.back().value("id", "") + "/file").status == 200;
    bool whole = added.size() == 1 && folders == want_folders && files.size() == want_files && readable == want_files &&
                 sample_reads;
    if (!added.empty() && !whole) {
      ++broken;
      ADD_FAILURE() << "after a kill at " << delay.count() << " ms the target lists " << added.size()
                    << " folders, with " << folders << " folders and " << files.size() << " files, " << readable
                    << " of them readable";
    }
    if (auto orphans = KnowledgeOrphans(); !orphans.empty()) {
      ++broken;
      ADD_FAILURE() << "after a kill at " << delay.count() << " ms " << orphans.size()
                    << " stored entries belong to no listed file, as " << orphans.front();
    }
    return broken;
  }
  // SIGKILL, and the child is reaped.
  void Kill() {
    child_->Signal(SIGKILL);
    ASSERT_TRUE(child_->Wait(30s).has_value());
    child_.reset();
  }
  // How long one uninterrupted run of op takes; op must succeed.
  std::chrono::milliseconds Span(const std::function<void()>& op) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), 5ms);
  }
  // Sends the request of op on its own thread, kills the server after the
  // delay, and starts it again. What op gets back is of no account: the
  // kill may land before, during or after the work.
  void KillDuring(const std::function<void()>& op, std::chrono::milliseconds delay) {
    std::thread t(op);
    std::this_thread::sleep_for(delay);
    Kill();
    t.join();
    if (HasFatalFailure()) return;
    Start();
  }
  // The kill points of a run: kills spread over span (and a little past
  // it), each at a fixed-seed random place within its slice.
  static std::vector<std::chrono::milliseconds> KillPoints(std::chrono::milliseconds span, int kills,
                                                           unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < kills; ++i) {
      double at = (i + within(rng)) / kills * 1.2 * static_cast<double>(span.count());
      out.push_back(std::chrono::milliseconds(static_cast<int64_t>(at)));
    }
    return out;
  }
  static std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static size_t FilesBelow(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
};

constexpr int kKills = 6;

// One suite each, so that the test's groups run them side by side.
class PageSaves : public Interruptions {};
class LibraryCopyKills : public Interruptions {};
class KnowledgeDeleteKills : public Interruptions {};
class KnowledgeCopyKills : public Interruptions {};
class KnowledgeRestoreKills : public Interruptions {};
class KnowledgeTakeOverKills : public Interruptions {};
class SkillImportKills : public Interruptions {};
class NotebookDeleteKills : public Interruptions {};

// The body of a page that shows the images, as stored in the notebook.
std::string PageBody(const std::string& notebook, const std::vector<std::string>& images, int edit) {
  std::string body;
  for (const auto& id : images) body += "<img src=\"/api/notebooks/" + notebook + "/images/" + id + "\">";
  return body + "<p>EDIT-" + std::to_string(edit) + "</p>";
}

// One client saves the page again and again while another moves it (its
// images copied, which takes a while) to the other notebook and back. Each
// round the page must end with the last edit the server acknowledged.
TEST_F(PageSaves, APageMovedWhileItIsSavedKeepsEveryAcknowledgedSave) {
  Start();
  std::string A = NewNotebook("A"), B = NewNotebook("B");
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(B.empty());
  std::vector<std::string> images;
  for (int i = 0; i < 16; ++i) images.push_back(NewImage(A, 2 << 20));
  auto [st, page] = Call("POST", "/api/notebooks/" + A + "/pages", kit::JSON{{"title", "p"}, {"body", PageBody(A, images, 0)}});
  ASSERT_EQ(st, 200) << page.dump();
  std::string P = page["id"];

  int edit = 0;
  std::string here = A, there = B;
  int lost_rounds = 0;
  for (int round = 0; round < 8; ++round) {
    std::atomic<bool> moved{false}, first_sent{false};
    int last_ok = -1;
    std::thread writer([&] {
      // Saves into the notebook the page was in, until the move answered or
      // a save finds the page gone from it.
      while (!moved.load()) {
        int k = ++edit;
        auto r = ht::DoWithToken(port_, kToken, "PUT", "/api/notebooks/" + here + "/pages/" + P,
                                 kit::Dump(kit::JSON{{"title", "p"}, {"body", PageBody(here, images, k)}}));
        first_sent = true;
        if (r.status == 200) {
          last_ok = k;
        } else {
          EXPECT_EQ(r.status, 404) << r.body;
          break;
        }
      }
    });
    ASSERT_TRUE(testing::wait::WaitUntil([&] { return first_sent.load(); }));
    std::this_thread::sleep_for(50ms);
    auto [mst, mv] = Call("POST", "/api/notebooks/" + here + "/pages/" + P + "/move", kit::JSON{{"notebook_id", there}});
    moved = true;
    writer.join();
    ASSERT_EQ(mst, 200) << mv.dump();
    auto [gst, got] = Call("GET", "/api/notebooks/" + there + "/pages/" + P);
    ASSERT_EQ(gst, 200) << got.dump();
    std::string body = got.value("body", "");
    if (last_ok >= 0 && body.find("EDIT-" + std::to_string(last_ok) + "<") == std::string::npos) ++lost_rounds;
    std::swap(here, there);
  }
  EXPECT_EQ(lost_rounds, 0) << "rounds whose page lost the last acknowledged save";
}

// A folder of the library copied into another: after a kill and a restart
// the copy is absent or whole, and no half copy stays anywhere.
TEST_F(LibraryCopyKills, ALibraryFolderCopyKilledIsAbsentOrWholeAfterARestart) {
  constexpr size_t kFiles = 120;
  std::string lib = dir_ + "/library";
  for (size_t i = 0; i < kFiles; ++i) {
    std::string sub = lib + "/src/d" + std::to_string(i % 4);
    fs::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i) + ".txt") << std::string(4096, 'a' + i % 26);
  }
  fs::create_directories(lib + "/dst");
  Start();
  auto [wst, ws] = Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", lib}});
  ASSERT_EQ(wst, 200) << ws.dump();
  auto srcID = [&] {
    auto [st, list] = Call("GET", "/api/archives/entries");
    EXPECT_EQ(st, 200) << list.dump();
    for (const auto& e : list) {
      if (e.value("name", "") == "src") return e.value("id", "");
    }
    return std::string();
  };
  std::string id;
  auto copy = [&] {
    ht::DoWithToken(port_, kToken, "POST", "/api/archives/entries/" + id + "/copy",
                    kit::Dump(kit::JSON{{"dest_dir", "dst"}}));
  };
  id = srcID();
  ASSERT_FALSE(id.empty());
  auto span = Span(copy);
  ASSERT_EQ(FilesBelow(lib + "/dst/src"), kFiles);
  int partial = 0;
  for (auto delay : KillPoints(span, kKills, 51)) {
    Kill();
    fs::remove_all(lib + "/dst");
    fs::create_directories(lib + "/dst");
    Start();
    id = srcID();
    ASSERT_FALSE(id.empty());
    KillDuring(copy, delay);
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& name : NamesIn(lib + "/dst")) {
      size_t n = FilesBelow(lib + "/dst/" + name);
      if (name.front() == '.' || n != kFiles) {
        ++partial;
        ADD_FAILURE() << "after a kill at " << delay.count() << " ms: dst/" << name << " holds " << n << " of "
                      << kFiles << " files";
      }
    }
    auto [lst, listed] = Call("GET", "/api/archives/entries?dir=dst");
    ASSERT_EQ(lst, 200) << listed.dump();
    for (const auto& e : listed) {
      EXPECT_EQ(FilesBelow(lib + "/dst/" + e.value("name", "")), kFiles) << e.dump();
    }
  }
  EXPECT_EQ(partial, 0);
}

// A knowledge folder deleted: after a kill and a restart it is listed with
// every file readable, or gone with its files.
TEST_F(KnowledgeDeleteKills, AKnowledgeFolderDeleteKilledKeepsTheFolderWholeOrTakesItAll) {
  constexpr size_t kFiles = 120;
  Start();
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < kFiles; ++i) files.emplace_back("n" + std::to_string(i) + ".txt", "note " + std::to_string(i));
  // A folder with the files; its id and theirs.
  auto fill = [&](const std::string& name) {
    auto [st, folder] = Call("POST", "/api/project/folders", kit::JSON{{"parent_id", ""}, {"name", name}});
    EXPECT_EQ(st, 200) << folder.dump();
    std::string id = folder.value("id", "");
    auto r = UploadMany("/api/project/files", "files", files, {{"parent_id", id}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    std::vector<std::string> ids;
    if (auto parsed = kit::ParseJSON(r.body)) {
      for (const auto& n : (*parsed)["items"]) ids.push_back(n.value("id", ""));
    }
    EXPECT_EQ(ids.size(), kFiles);
    return std::pair{id, ids};
  };
  auto [first, first_files] = fill("first");
  std::string first_trash;
  auto span = Span([&, id = first] {
    auto [st, trash] = Call("DELETE", "/api/project/nodes/" + id);
    first_trash = trash.is_object() ? trash.value("trash_id", trash.value("id", "")) : "";
    EXPECT_EQ(st, 200) << trash.dump();
  });
  ASSERT_EQ(Call("GET", "/api/project/nodes/" + first).first, 404);
  int broken = 0, round = 0;
  for (auto delay : KillPoints(span, kKills, 52)) {
    auto [folder, ids] = fill("folder-" + std::to_string(round++));
    ASSERT_FALSE(HasFatalFailure());
    KillDuring([&, id = folder] { Call("DELETE", "/api/project/nodes/" + id); }, delay);
    ASSERT_FALSE(HasFatalFailure());
    int listed = Call("GET", "/api/project/nodes/" + folder).first;
    ASSERT_TRUE(listed == 200 || listed == 404) << listed;
    // A listed file can be read when its stored folder is in place.
    auto [cst, children] = Call("GET", "/api/project/nodes?parentId=" + folder);
    size_t readable = 0, children_listed = cst == 200 ? children["items"].size() : 0;
    for (const auto& f : ids) readable += fs::exists(data_ + "/knowledge/" + f) ? 1 : 0;
    bool sample_reads = ht::DoWithToken(port_, kToken, "GET", "/api/project/nodes/" + ids.back() + "/file").status == 200;
    bool whole = listed == 200 && children_listed == kFiles && readable == kFiles && sample_reads;
    bool all_gone = listed == 404 && children_listed == 0 && Call("GET", "/api/project/nodes/" + ids.front()).first == 404 &&
                    Call("GET", "/api/project/nodes/" + ids.back()).first == 404;
    if (!whole && !all_gone) {
      ++broken;
      ADD_FAILURE() << "after a kill at " << delay.count() << " ms the folder answers " << listed << " listing "
                    << children_listed << " files, of which " << readable << " of " << kFiles << " are in place";
    }
  }
  EXPECT_EQ(broken, 0);
  // A delete that finished stays in the trash through the restarts, whole.
  auto [rst, restored] = Call("POST", "/api/project/trash/" + first_trash + "/restore");
  ASSERT_EQ(rst, 200) << first_trash << " " << restored.dump();
  for (const auto& f : first_files) {
    EXPECT_EQ(ht::DoWithToken(port_, kToken, "GET", "/api/project/nodes/" + f + "/file").status, 200) << f;
  }
}

// A knowledge folder of many files copied into another: after a kill and a
// restart the copy is listed whole, every file readable, or not at all, and
// no stored file stays that no listed file owns.
TEST_F(KnowledgeCopyKills, AKnowledgeFolderCopyKilledIsListedWholeOrNotAtAll) {
  constexpr size_t kFolders = 3, kPerFolder = 100;
  Start();
  std::string src = KnowledgeFolder("", "src");
  for (size_t d = 0; d < kFolders; ++d) {
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < kPerFolder; ++i) {
      files.emplace_back("n" + std::to_string(i) + ".txt", "note " + std::to_string(d) + "/" + std::to_string(i));
    }
    KnowledgeFiles(KnowledgeFolder(src, "d" + std::to_string(d)), files);
  }
  ASSERT_FALSE(HasFatalFailure());
  auto copyInto = [&](const std::string& target) {
    return [&, target] {
      ht::DoWithToken(port_, kToken, "POST", "/api/project/nodes/" + src + "/copy",
                      kit::Dump(kit::JSON{{"parent_id", target}}));
    };
  };
  std::string first = KnowledgeFolder("", "first");
  auto span = Span(copyInto(first));
  ASSERT_EQ(KnowledgeChildren(first).size(), 1u);
  int broken = 0, round = 0;
  for (auto delay : KillPoints(span, kKills, 55)) {
    std::string target = KnowledgeFolder("", "target-" + std::to_string(round++));
    ASSERT_FALSE(HasFatalFailure());
    KillDuring(copyInto(target), delay);
    ASSERT_FALSE(HasFatalFailure());
    broken += WholeOrNone(target, kFolders, kFolders * kPerFolder, delay);
  }
  EXPECT_EQ(broken, 0);
}

// A knowledge folder restored from the trash: after a kill and a restart it
// is listed whole, every file readable, or it is still in the trash, whole
// and restorable; no stored file stays that no listed file owns.
TEST_F(KnowledgeRestoreKills, AKnowledgeRestoreKilledIsFinishedOrUndoneAtStart) {
  constexpr size_t kFiles = 150;
  Start();
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < kFiles; ++i) files.emplace_back("n" + std::to_string(i) + ".txt", "note " + std::to_string(i));
  // A folder with the files, deleted into the trash: its id, its files'
  // ids and the trash id.
  auto trashed = [&](const std::string& name) {
    std::string folder = KnowledgeFolder("", name);
    std::vector<std::string> ids = KnowledgeFiles(folder, files);
    auto [st, trash] = Call("DELETE", "/api/project/nodes/" + folder);
    EXPECT_EQ(st, 200) << trash.dump();
    return std::tuple{folder, ids, trash.is_object() ? trash.value("trash_id", trash.value("id", "")) : ""};
  };
  auto restore = [&](const std::string& trash) {
    return [&, trash] { ht::DoWithToken(port_, kToken, "POST", "/api/project/trash/" + trash + "/restore", ""); };
  };
  auto [first, first_ids, first_trash] = trashed("first");
  auto span = Span(restore(first_trash));
  ASSERT_EQ(KnowledgeChildren(first).size(), kFiles);
  int broken = 0, round = 0;
  for (auto delay : KillPoints(span, kKills, 56)) {
    auto [folder, ids, trash] = trashed("folder-" + std::to_string(round++));
    ASSERT_FALSE(HasFatalFailure());
    KillDuring(restore(trash), delay);
    ASSERT_FALSE(HasFatalFailure());
    int listed = Call("GET", "/api/project/nodes/" + folder).first;
    ASSERT_TRUE(listed == 200 || listed == 404) << listed;
    // The files read through the server, the first and the last, and the
    // others found in place.
    auto readable = [&] {
      size_t n = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i == 0 || i + 1 == ids.size()) {
          n += ht::DoWithToken(port_, kToken, "GET", "/api/project/nodes/" + ids[i] + "/file").status == 200;
        } else {
          n += fs::exists(data_ + "/knowledge/" + ids[i] + "/n" + std::to_string(i) + ".txt") ? 1 : 0;
        }
      }
      return n;
    };
    size_t children = listed == 200 ? KnowledgeChildren(folder).size() : 0;
    size_t read = readable();
    bool whole = listed == 200 && children == kFiles && read == kFiles;
    bool in_trash = listed == 404 && read == 0;
    if (!whole && !in_trash) {
      ++broken;
      ADD_FAILURE() << "after a kill at " << delay.count() << " ms the folder answers " << listed << " listing "
                    << children << " files, " << read << " of " << kFiles << " readable";
    }
    if (auto orphans = KnowledgeOrphans(); !orphans.empty()) {
      ++broken;
      ADD_FAILURE() << "after a kill at " << delay.count() << " ms " << orphans.size()
                    << " stored entries belong to no listed file, as " << orphans.front();
    }
    if (in_trash) {
      // Still in the trash: it comes back whole.
      auto r = ht::DoWithToken(port_, kToken, "POST", "/api/project/trash/" + trash + "/restore", "");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(readable(), kFiles);
    }
  }
  EXPECT_EQ(broken, 0);
}

// A library folder of many files taken over into the knowledge base: after
// a kill and a restart it is listed whole or not at all, and no stored file
// stays that no listed file owns.
TEST_F(KnowledgeTakeOverKills, ALibraryFolderTakenOverKilledIsListedWholeOrNotAtAll) {
  constexpr size_t kFolders = 3, kPerFolder = 100;
  std::string lib = dir_ + "/library";
  for (size_t d = 0; d < kFolders; ++d) {
    std::string sub = lib + "/src/d" + std::to_string(d);
    fs::create_directories(sub);
    for (size_t i = 0; i < kPerFolder; ++i) std::ofstream(sub + "/n" + std::to_string(i) + ".txt") << "note " << i;
  }
  Start();
  auto [wst, ws] = Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", lib}});
  ASSERT_EQ(wst, 200) << ws.dump();
  auto srcID = [&] {
    auto [st, list] = Call("GET", "/api/archives/entries");
    EXPECT_EQ(st, 200) << list.dump();
    for (const auto& e : list) {
      if (e.value("name", "") == "src") return e.value("id", "");
    }
    return std::string();
  };
  std::string src = srcID();
  ASSERT_FALSE(src.empty());
  auto takeInto = [&](const std::string& target) {
    return [&, target] {
      ht::DoWithToken(port_, kToken, "POST", "/api/project/from-archive",
                      kit::Dump(kit::JSON{{"entry_id", src}, {"parent_id", target}}));
    };
  };
  std::string first = KnowledgeFolder("", "first");
  auto span = Span(takeInto(first));
  ASSERT_EQ(KnowledgeChildren(first).size(), 1u);
  int broken = 0, round = 0;
  for (auto delay : KillPoints(span, kKills, 57)) {
    std::string target = KnowledgeFolder("", "target-" + std::to_string(round++));
    ASSERT_FALSE(HasFatalFailure());
    src = srcID();
    KillDuring(takeInto(target), delay);
    ASSERT_FALSE(HasFatalFailure());
    broken += WholeOrNone(target, kFolders, kFolders * kPerFolder, delay);
  }
  EXPECT_EQ(broken, 0);
}

// A skill imported from a zip of many files: after a kill and a restart no
// staging is left in the skills folder, and every listed skill has all its
// files.
TEST_F(SkillImportKills, ASkillImportKilledLeavesNoStagingAndNoSkillWithoutItsFiles) {
  constexpr size_t kFiles = 150;
  Start();
  auto zipOf = [&](const std::string& name) {
    std::vector<harness::skill::testing::ZipEntry> entries;
    entries.push_back({name + "/SKILL.md", harness::skill::testing::SkillMDText(name, "when asked")});
    for (size_t i = 0; i < kFiles; ++i) {
      entries.push_back({name + "/ref/r" + std::to_string(i) + ".md", std::string(2048, 'a' + i % 26)});
    }
    return harness::skill::testing::BuildZip(entries);
  };
  auto import = [&](const std::string& zip) {
    return [&, zip] {
      UploadMany("/api/skills/import", "file", {{"skill.zip", zip}}, {{"enabled", "true"}});
    };
  };
  auto span = Span(import(zipOf("first")));
  const std::string skills = data_ + "/skills";
  int broken = 0, round = 0;
  for (auto delay : KillPoints(span, kKills, 53)) {
    KillDuring(import(zipOf("skill-" + std::to_string(round++))), delay);
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& name : NamesIn(skills)) {
      if (name.front() == '.') {
        ++broken;
        ADD_FAILURE() << "after a kill at " << delay.count() << " ms staging is left: " << name;
      }
    }
    auto [st, list] = Call("GET", "/api/skills");
    ASSERT_EQ(st, 200) << list.dump();
    for (const auto& s : list) {
      size_t n = FilesBelow(skills + "/" + s.value("id", ""));
      if (n != kFiles + 1) {
        ++broken;
        ADD_FAILURE() << "after a kill at " << delay.count() << " ms skill " << s.value("name", "") << " has " << n
                      << " of " << kFiles + 1 << " files";
      }
    }
  }
  EXPECT_EQ(broken, 0);
  // The import that finished is listed still.
  auto [st, list] = Call("GET", "/api/skills");
  ASSERT_EQ(st, 200);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const kit::JSON& s) { return s.value("name", "") == "first"; }))
      << list.dump().substr(0, 400);
}

// A notebook with many images deleted: after a kill and a restart no image
// folder stays whose notebook is gone.
TEST_F(NotebookDeleteKills, ANotebookDeleteKilledLeavesNoImagesWithoutTheirNotebook) {
  Start();
  // A notebook with a child notebook, each with images; the parent's id.
  auto fill = [&](const std::string& title) {
    std::string parent = NewNotebook(title);
    auto [st, child] = Call("POST", "/api/notebooks", kit::JSON{{"title", title + "-child"}, {"parent_id", parent}, {"bare", true}});
    EXPECT_EQ(st, 200) << child.dump();
    for (int i = 0; i < 20; ++i) {
      NewImage(parent, 64 << 10);
      NewImage(child.value("id", ""), 64 << 10);
    }
    return parent;
  };
  std::string first = fill("first");
  auto span = Span([&] { Call("DELETE", "/api/notebooks/" + first); });
  const std::string images = data_ + "/notebook-images";
  int orphans = 0, round = 0;
  for (auto delay : KillPoints(span, kKills, 54)) {
    std::string nb = fill("nb-" + std::to_string(round++));
    ASSERT_FALSE(HasFatalFailure());
    KillDuring([&] { Call("DELETE", "/api/notebooks/" + nb); }, delay);
    ASSERT_FALSE(HasFatalFailure());
    auto [st, list] = Call("GET", "/api/notebooks");
    ASSERT_EQ(st, 200) << list.dump();
    std::set<std::string> live{"root"};
    for (const auto& n : list) live.insert(n.value("id", ""));
    for (const std::string& name : NamesIn(images)) {
      if (!live.contains(name)) {
        ++orphans;
        ADD_FAILURE() << "after a kill at " << delay.count() << " ms images stay for notebook " << name;
      }
    }
  }
  EXPECT_EQ(orphans, 0);
  // The notebooks that stayed keep all their images.
  auto [st, list] = Call("GET", "/api/notebooks");
  ASSERT_EQ(st, 200);
  for (const auto& n : list) EXPECT_EQ(NamesIn(images + "/" + n.value("id", "")).size(), 20u) << n.dump();
}

}  // namespace
