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
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/devserver_test.h"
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
  // SIGKILL, and the child is reaped.
  void Kill() {
    child_->Signal(SIGKILL);
    ASSERT_TRUE(child_->Wait(30s).has_value());
    child_.reset();
  }
};

// The body of a page that shows the images, as stored in the notebook.
std::string PageBody(const std::string& notebook, const std::vector<std::string>& images, int edit) {
  std::string body;
  for (const auto& id : images) body += "<img src=\"/api/notebooks/" + notebook + "/images/" + id + "\">";
  return body + "<p>EDIT-" + std::to_string(edit) + "</p>";
}

// One client saves the page again and again while another moves it (its
// images copied, which takes a while) to the other notebook and back. Each
// round the page must end with the last edit the server acknowledged.
TEST_F(Interruptions, APageMovedWhileItIsSavedKeepsEveryAcknowledgedSave) {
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

}  // namespace
