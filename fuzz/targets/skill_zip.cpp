// Skill zip import: any bytes as a package, then its SKILL.md front matter
// and the folder name the import gives it. The front matter reader also
// gets the bytes as a SKILL.md of their own.
#include <cstdlib>
#include <string>

#include "harness/skill/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)harness::skill::parseSkillMD(bytes);
  auto pkg = harness::skill::unpackZip(bytes);
  if (!pkg) return 0;
  auto md_file = pkg->files.find("SKILL.md");
  if (md_file == pkg->files.end()) std::abort();
  for (const auto& [rel, content] : pkg->files) {
    // No name leaves the package.
    if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos) std::abort();
  }
  (void)harness::skill::parseSkillMD(md_file->second);
  return 0;
}
