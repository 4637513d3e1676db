// Test support: a fresh temp folder per test with small file helpers, and
// the process log captured line by line.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/log.h"

namespace harness::workspace {

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "workspace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The real path, so that expected paths match what links resolve to.
    char* real = ::realpath(tmpl.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    dir_ = real;
    ::free(real);
    kit::SetLogSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    kit::SetLogSink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& rel) const { return rel.empty() ? dir_ : dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  bool IsDir(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : logs_) {
      if (l == line) return true;
    }
    return false;
  }

  std::string dir_;
  std::vector<std::string> logs_;
};

}  // namespace harness::workspace
