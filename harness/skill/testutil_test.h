// Shared pieces of the skill tests: zip packages built with libzip in a
// temp folder and read back as bytes, a fresh agent store, and the skill
// service over it with GIN_MODE=release.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/skill/service.h"
#include "kit/id.h"
#include "testing/fixtures/tempdir.h"

namespace harness::skill::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  int method = ZIP_CM_DEFLATE;
  bool symlink = false;
  bool dir = false;
};

// The bytes of a zip archive of the entries, in their order, with an
// optional archive comment.
inline std::string BuildZip(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
  ::testing::fixtures::TempDir tmp("zip");
  std::string path = tmp.Path("p.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return "";
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (idx < 0) continue;
    if (!e.dir) zip_set_file_compression(za, zip_uint64_t(idx), e.method, 0);
    if (e.symlink) {
      zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  if (!comment.empty()) zip_set_archive_comment(za, comment.data(), zip_uint16_t(comment.size()));
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  return tmp.Read("p.zip");
}

inline std::string SkillMDText(const std::string& name, const std::string& description,
                               const std::string& body = "Do the thing.") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body + "\n";
}

// Sets GIN_MODE to release for the life of the object.
class ReleaseMode {
 public:
  ReleaseMode() {
    if (const char* v = std::getenv("GIN_MODE")) old_ = v;
    ::setenv("GIN_MODE", "release", 1);
  }
  ~ReleaseMode() {
    if (old_) {
      ::setenv("GIN_MODE", old_->c_str(), 1);
    } else {
      ::unsetenv("GIN_MODE");
    }
  }

 private:
  std::optional<std::string> old_;
};

class SkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = persist::Open("", tmp_.Path("data/agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    auto s = New(engine_->Skills(), tmp_.Path("data"));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
  }

  ReleaseMode release_;
  ::testing::fixtures::TempDir tmp_{"skill"};
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace harness::skill::testing
