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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: schemaimage <output.cpp>");
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / ("schemaimage-" + std::to_string(::getpid()));
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec)) Die("create " + dir.string() + ": " + ec.message());

  std::string app_path = (dir / "app.db").string();
  auto app = app::store::Open("sqlite", app_path);
  if (!app) Die(app.error().message());
  if (auto st = (*app)->Close(); !st) Die(st.error().message());
  auto app_image = internal::sqlite::MakeImage(app_path);
  if (!app_image) Die(app_image.error().message());

  std::string agent_path = (dir / "agent.db").string();
  auto agent = harness::persist::Open("sqlite", agent_path, {.secret_key_path = (dir / "secret.key").string()});
  if (!agent) Die(agent.error().message());
  if (auto st = (*agent)->Close(); !st) Die(st.error().message());
  auto agent_image = internal::sqlite::MakeImage(agent_path);
  if (!agent_image) Die(agent_image.error().message());
  std::string fts_path = (dir / "fts.db").string();
  auto fts = app::fts::Store::OpenKind(fts_path, app::fts::kArchiveKind);
  if (!fts) Die(fts.error().message());
  if (auto st = (*fts)->Close(); !st) Die(st.error().message());
  auto fts_image = internal::sqlite::MakeImage(fts_path);
  if (!fts_image) Die(fts_image.error().message());
  fs::remove_all(dir, ec);

  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "// Made by schemaimage when the server is built.\n#include \"cmd/schemaimage/images.h\"\n\n"
           "namespace cmd::schemaimage {\n\nnamespace {\n\n";
    WriteImage(out, "AppDB", *app_image);
    WriteImage(out, "AgentDB", *agent_image);
    WriteImage(out, "FTS", *fts_image);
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
