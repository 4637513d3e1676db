// Makes the source of the prepared empty databases: opens app.db, agent.db
// and a content index in a temporary folder through the stores themselves, so that
// every migration runs, empties and compacts them, and writes their bytes
// as the definitions of images.h.
// Usage: schemaimage <output.cpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/fts/store.h"
#include "app/store/store.h"
#include "harness/persist/engine.h"
#include "internal/sqlite/image.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "schemaimage: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// The bytes as one string literal: printable characters as they are, the
// rest as three-digit octal escapes, which no following digit can extend.
void WriteLiteral(std::ofstream& out, const std::string& bytes) {
  out << '"';
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 120) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++col;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      col += 4;
    }
  }
  out << '"';
}

void WriteImage(std::ofstream& out, const char* name, const std::string& bytes) {
  out << "// " << bytes.size() << " bytes.\nconst char k" << name << "[] =\n    ";
  WriteLiteral(out, bytes);
  out << ";\n\n";
}

// The image of the store just opened at path, which is closed first.
template <typename Opened>
std::string ImageOf(const std::string& path, Opened opened) {
  if (!opened) Die(opened.error().message());
  if (auto st = (*opened)->Close(); !st) Die(st.error().message());
  auto image = internal::sqlite::MakeImage(path);
  if (!image) Die(image.error().message());
  return *image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: schemaimage <output.cpp>");
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / ("schemaimage-" + std::to_string(::getpid()));
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec)) Die("create " + dir.string() + ": " + ec.message());

  const std::string app_path = (dir / "app.db").string();
  const std::string app_image = ImageOf(app_path, app::store::Open("sqlite", app_path));
  const std::string agent_path = (dir / "agent.db").string();
  const std::string agent_image = ImageOf(
      agent_path, harness::persist::Open("sqlite", agent_path, {.secret_key_path = (dir / "secret.key").string()}));
  const std::string fts_path = (dir / "fts.db").string();
  const std::string fts_image = ImageOf(fts_path, app::fts::Store::OpenKind(fts_path, app::fts::kArchiveKind, {.trigram = true}));
  fs::remove_all(dir, ec);

  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "// Made by schemaimage when the server is built.\n#include \"cmd/schemaimage/images.h\"\n\n"
           "namespace cmd::schemaimage {\n\nnamespace {\n\n";
    WriteImage(out, "AppDB", app_image);
    WriteImage(out, "AgentDB", agent_image);
    WriteImage(out, "FTS", fts_image);
    out << "std::span<const unsigned char> Bytes(const char* data, size_t size) {\n"
           "  return {reinterpret_cast<const unsigned char*>(data), size};\n}\n\n"
           "}  // namespace\n\n"
           "std::span<const unsigned char> AppDB() { return Bytes(kAppDB, sizeof kAppDB - 1); }\n"
           "std::span<const unsigned char> AgentDB() { return Bytes(kAgentDB, sizeof kAgentDB - 1); }\n"
           "std::span<const unsigned char> FTS() { return Bytes(kFTS, sizeof kFTS - 1); }\n\n"
           "}  // namespace cmd::schemaimage\n";
    if (!out) Die("write " + tmp);
  }
  fs::rename(tmp, argv[1], ec);
  if (ec) Die("rename " + tmp + ": " + ec.message());
  return 0;
}
