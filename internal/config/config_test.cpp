/*
 * Exercises the integer parser, the .env reader and the whole of Load against the real process
 * environment and real files. A test sets variables or writes a .env into its temporary directory,
 * calls the code, then compares the record, the environment or the full error text. The log sink
 * gathers lines in logs_, so a test can also count what was logged. Environment, working directory
 * and sink belong to the whole process, so two of these tests cannot run at the same time in one
 * process.
 */
#include "internal/config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/log.h"
#include "kit/loglimit.h"

namespace internal::config {
namespace {

using namespace std::string_literals;

// A variable that Load or a test uses but that is absent here would leak in from the machine and
// keep a test's change. HOME and XDG_CONFIG_HOME are listed because the default key file path
// depends on them.
const char* const kVars[] = {
    "PORT",           "GIN_MODE",     "MCP_CONFIG",           "DATA_DIR",      "MAX_STEPS",
    "DB_DRIVER",      "DB_DSN",       "APP_DB_DSN",           "APP_FTS_DB_DSN", "KNOWLEDGE_FTS_DB_DSN",
    "NODE_API_BASE",  "API_SIGN_SECRET", "LOCAL_API_TOKEN",   "HALVORA_T_A",   "HALVORA_T_B",
    "HALVORA_T_C",    "HALVORA_T_D",  "HALVORA_T_E",          "HALVORA_T_F",   "HALVORA_T_G",
    "HALVORA_SECRET_KEY_FILE", "XDG_CONFIG_HOME", "HOME",
};

// Each test runs in a fresh working directory with every variable it reads
// unset; the previous environment and directory come back afterwards.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = ::getenv(v);
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
    old_cwd_ = std::filesystem::current_path();
    std::string tmpl = testing::TempDir() + "frame-config-XXXXXX";
    // mkdtemp writes the real name over the X's in place, so it needs a writable buffer and dir_
    // is taken afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    kit::SetLogSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds this and must go before the fixture does.
    kit::SetLogSink(nullptr);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void Set(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Tells unset from empty, so a test can see that a secret was removed and not merely blanked.
  static std::optional<std::string> Get(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // reader opens the file. Binary mode keeps line endings as given.
  static void WriteDotEnv(const std::string& text) { std::ofstream(".env", std::ios::binary) << text; }

  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path old_cwd_;
  std::string dir_;
  std::vector<std::string> logs_;
};

const std::string kToken32(32, 't');

TEST_F(ConfigTest, DefaultsWithEmptyEnvironment) {
  Set({{"PORT", ""}, {"GIN_MODE", ""}, {"HOME", "/home/ann"}});  // empty counts as unset
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 3000);
  EXPECT_EQ(cfg->GinMode, "debug");
  EXPECT_EQ(cfg->MCPConfig, "");
  EXPECT_EQ(cfg->DataDir, "data");
  EXPECT_EQ(cfg->MaxSteps, 40);
  EXPECT_EQ(cfg->DBDriver, "sqlite");
  EXPECT_EQ(cfg->DBDSN, "data/agent.db");
  EXPECT_EQ(cfg->AppDBDSN, "data/app.db");
  EXPECT_EQ(cfg->AppFTSDBDSN, "data/app_fts.db");
  EXPECT_EQ(cfg->KnowledgeFTSDBDSN, "data/knowledge_fts.db");
  EXPECT_EQ(cfg->NodeAPIBase, "");
  EXPECT_EQ(cfg->APISignSecret, "");
  EXPECT_EQ(cfg->LocalAPIToken, "");
  EXPECT_EQ(cfg->SecretKeyFile, "/home/ann/.config/Halvora/secret.key");

  // HOME is still set, so XDG_CONFIG_HOME is shown to win over it; the variable set next wins over
  // both.
  Set({{"XDG_CONFIG_HOME", "/xdg"}});
  EXPECT_EQ(Load()->SecretKeyFile, "/xdg/Halvora/secret.key");
  Set({{"HALVORA_SECRET_KEY_FILE", "keys/halvora.key"}});
  EXPECT_EQ(Load()->SecretKeyFile, "keys/halvora.key");  // as given
}

// The integer parser takes a sign and leading zeros: "+8080" gives 8080 and "007" gives 7. Of the
// text values here the token alone loses its blanks. DATA_DIR keeps its spelling, while the path
// built from it is cleaned.
TEST_F(ConfigTest, ValuesAreTakenAsGivenExceptTheTrimmedOnes) {
  Set({{"PORT", "+8080"},
       {"GIN_MODE", " Test "},
       {"MCP_CONFIG", " mcp.json"},
       {"DATA_DIR", "./var//halvora/"},
       {"MAX_STEPS", "007"},
       {"DB_DRIVER", "sqlite3"},
       {"DB_DSN", "./x//agent.db"},
       {"API_SIGN_SECRET", " s "},
       {"LOCAL_API_TOKEN", "\t " + kToken32 + " \n"}});
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 8080);
  EXPECT_EQ(cfg->GinMode, " Test ");
  EXPECT_EQ(cfg->MCPConfig, " mcp.json");
  EXPECT_EQ(cfg->DataDir, "./var//halvora/");
  EXPECT_EQ(cfg->MaxSteps, 7);
  EXPECT_EQ(cfg->DBDriver, "sqlite3");
  EXPECT_EQ(cfg->DBDSN, "./x//agent.db");  // explicit: unchanged
  EXPECT_EQ(cfg->AppDBDSN, "var/halvora/app.db");  // joined and cleaned
  EXPECT_EQ(cfg->APISignSecret, " s ");
  EXPECT_EQ(cfg->LocalAPIToken, kToken32);
}

// A blank after the last slash shields it: the slash loop stops at once, and trimming then removes
// only the blank. The row made of slashes alone is used up to nothing.
TEST_F(ConfigTest, NodeAPIBaseLosesTrailingSlashesThenBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1:9/api///", "http://127.0.0.1:9/api"},
      {"http://h/ ", "http://h/"},
      {"  http://h//", "http://h"},
      {"///", ""},
  };
  for (const Case& c : cases) {
    Set({{"NODE_API_BASE", c.in}});
    auto cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->NodeAPIBase, c.want) << c.in;
  }
}

TEST_F(ConfigTest, ValidationInOrder) {
  // Rows with several faults fix the order of the checks: PORT -1 beats the missing token and
  // MAX_STEPS 0, and three equal a.db paths report the first pair. The token rows sit on the
  // limit: 31 characters between blanks make 35 bytes yet fail, since the trimmed length counts,
  // while 32 pass.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "" = accepted
  } cases[] = {
      {{{"PORT", "0"}}, "PORT must be > 0"},
      {{{"PORT", "-1"}, {"MAX_STEPS", "0"}, {"GIN_MODE", "release"}}, "PORT must be > 0"},
      {{{"PORT", "70000"}}, ""},
      {{{"PORT", " 3000"}}, "parse PORT=\" 3000\": strconv.Atoi: parsing \" 3000\": invalid syntax"},
      {{{"GIN_MODE", "release"}}, "env LOCAL_API_TOKEN is required"},
      {{{"GIN_MODE", "release"}, {"LOCAL_API_TOKEN", "   "}}, "env LOCAL_API_TOKEN is required"},
      {{{"GIN_MODE", "Release"}}, ""},
      {{{"GIN_MODE", "release"}, {"LOCAL_API_TOKEN", kToken32}}, ""},
      {{{"GIN_MODE", "debug"}, {"LOCAL_API_TOKEN", "0123456789"}}, "LOCAL_API_TOKEN must be at least 32 characters"},
      {{{"LOCAL_API_TOKEN", "  " + std::string(31, 'x') + "  "}}, "LOCAL_API_TOKEN must be at least 32 characters"},
      {{{"LOCAL_API_TOKEN", "  " + kToken32 + "  "}}, ""},
      {{{"MAX_STEPS", "0"}}, "MAX_STEPS must be > 0"},
      {{{"APP_DB_DSN", "data/./agent.db"}}, "APP_DB_DSN \"data/./agent.db\" must differ from DB_DSN"},
      {{{"APP_FTS_DB_DSN", "data//agent.db"}}, "APP_FTS_DB_DSN \"data//agent.db\" must differ from DB_DSN"},
      {{{"APP_FTS_DB_DSN", "x/../data/app.db"}}, "APP_FTS_DB_DSN \"x/../data/app.db\" must differ from APP_DB_DSN"},
      {{{"KNOWLEDGE_FTS_DB_DSN", "./data/agent.db"}}, "KNOWLEDGE_FTS_DB_DSN \"./data/agent.db\" must differ from DB_DSN"},
      {{{"KNOWLEDGE_FTS_DB_DSN", "data/app.db/"}}, "KNOWLEDGE_FTS_DB_DSN \"data/app.db/\" must differ from APP_DB_DSN"},
      {{{"KNOWLEDGE_FTS_DB_DSN", "data/app_fts.db"}}, "KNOWLEDGE_FTS_DB_DSN \"data/app_fts.db\" must differ from APP_FTS_DB_DSN"},
      {{{"DB_DSN", "a.db"}, {"APP_DB_DSN", "a.db"}, {"KNOWLEDGE_FTS_DB_DSN", "a.db"}},
       "APP_DB_DSN \"a.db\" must differ from DB_DSN"},
      {{{"DB_DSN", "data/agent.db"}, {"APP_DB_DSN", "Data/agent.db"}}, ""},  // case counts
      {{{"DATA_DIR", "d"}, {"APP_DB_DSN", "d/agent.db"}}, "APP_DB_DSN \"d/agent.db\" must differ from DB_DSN"},
  };
  for (const Case& c : cases) {
    // A row lists only what it changes, so settings of the row before must go. HOME goes too, and
    // the accepted rows expect Load to succeed without it.
    for (const char* v : kVars) ::unsetenv(v);
    Set(c.env);
    auto cfg = Load();
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg) << c.want;
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

TEST_F(ConfigTest, EnvIntParsesLikeAtoi) {
  // The rows sit on both sides of the 64-bit limits: 9223372036854775807 passes and one more is
  // out of range. Two rows end in x and differ in which error comes first. 99999999999999999999 is
  // too large even for an unsigned 64-bit value before the x is reached, so the range error wins;
  // 9223372036854775808 still fits one, so the x is read and the syntax error wins.
  struct Case {
    std::string raw;
    int64_t want;
    std::string err;
  } cases[] = {
      {"", 11, ""},
      {"+5", 5, ""},
      {"-0", 0, ""},
      {"-12", -12, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},
      {"9223372036854775808x", 0, "invalid syntax"},
      {"18446744073709551616", 0, "value out of range"},
      {"abc", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {"0x10", 0, "invalid syntax"},
      {"3 ", 0, "invalid syntax"},
      {"٣", 0, "invalid syntax"},
  };
  for (const Case& c : cases) {
    Set({{"HALVORA_T_A", c.raw}});
    logs_.clear();
    // Each case logs the same line anew, as a start of its own would.
    kit::ResetLogLimit();
    auto n = envInt("HALVORA_T_A", 11);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.raw << ": " << n.error().message();
      EXPECT_EQ(*n, c.want) << c.raw;
      EXPECT_TRUE(logs_.empty());
    } else {
      ASSERT_FALSE(n) << c.raw;
      // The raw text is pasted between plain quotes, which works as long as no row needs escaping,
      // such as one with a quote or a newline.
      std::string want = "parse HALVORA_T_A=\"" + c.raw + "\": strconv.Atoi: parsing \"" + c.raw + "\": " + c.err;
      EXPECT_EQ(n.error().message(), want);
      ASSERT_EQ(logs_.size(), 1u);
      EXPECT_EQ(logs_[0], want);
    }
  }
}

TEST_F(ConfigTest, BadMaxStepsIsLoggedAndFailsLoad) {
  Set({{"PORT", "3001"}, {"MAX_STEPS", "ten"}});
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  const std::string want = "parse MAX_STEPS=\"ten\": strconv.Atoi: parsing \"ten\": invalid syntax";
  EXPECT_EQ(cfg.error().message(), want);
  // Comparing the whole list shows that the line is logged once: envInt logs it and Load only
  // passes the error on.
  EXPECT_EQ(logs_, std::vector<std::string>{want});
}

TEST_F(ConfigTest, DotEnvLinesQuotesAndPrecedence) {
  Set({{"HALVORA_T_F", "kept"}, {"HALVORA_T_G", ""}});
  // Line endings are mixed, and the last line has none. The lone opening quote of HALVORA_T_E is
  // dropped, so the later line finds the variable filled. The # in HALVORA_T_B is text, because a
  // comment must start the line.
  WriteDotEnv(
      "# comment\r\n"
      "\r\n"
      "  HALVORA_T_A = \"a b\"  \r\n"
      "HALVORA_T_B='x=y#not a comment'\n"
      "HALVORA_T_C=\"'mixed\"'\n"
      "HALVORA_T_D=\"\"''\n"
      "HALVORA_T_D=second\n"
      "HALVORA_T_E=\"open\n"
      "HALVORA_T_E=later\n"
      "HALVORA_T_F=from-file\n"
      "HALVORA_T_G=filled\n"
      "   # indented comment\n"
      "HALVORA_T_A=again");
  ASSERT_TRUE(loadDotEnv(".env"));
  EXPECT_EQ(Get("HALVORA_T_A"), "a b");  // first non-empty value wins
  EXPECT_EQ(Get("HALVORA_T_B"), "x=y#not a comment");
  EXPECT_EQ(Get("HALVORA_T_C"), "mixed");
  EXPECT_EQ(Get("HALVORA_T_D"), "second");  // quotes only: empty, so the later line sets it
  EXPECT_EQ(Get("HALVORA_T_E"), "open");
  EXPECT_EQ(Get("HALVORA_T_F"), "kept");
  EXPECT_EQ(Get("HALVORA_T_G"), "filled");
}

TEST_F(ConfigTest, DotEnvErrorsStopAtTheirLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"HALVORA_T_A=1\n# note\n\nFOO\nHALVORA_T_B=2\n", ".env:4: missing '='"},
      {"HALVORA_T_A=1\n = x\nHALVORA_T_B=2\n", ".env:2: empty key"},
      {"HALVORA_T_A=1\nHAL\0VORA=1\n"s, "set HAL\0VORA from .env: setenv: invalid argument"s},
      {"HALVORA_T_A=1\nHALVORA_T_B=a\0b\n"s, "set HALVORA_T_B from .env: setenv: invalid argument"},
  };
  for (const Case& c : cases) {
    ::unsetenv("HALVORA_T_A");
    ::unsetenv("HALVORA_T_B");
    WriteDotEnv(c.text);
    auto st = loadDotEnv(".env");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(Get("HALVORA_T_A"), "1") << c.want;  // earlier lines stay applied
    // Later lines were not applied, and in the last row the value was refused whole rather than
    // cut to "a".
    EXPECT_EQ(Get("HALVORA_T_B"), std::nullopt);
  }
}

TEST_F(ConfigTest, DotEnvMissingIsSilentAndUnreadableIsAnError) {
  EXPECT_TRUE(loadDotEnv(".env"));
  EXPECT_TRUE(loadDotEnv("no/such/dir/.env"));
  // A directory under that name cannot be read as a file, which gives a read error even for root,
  // where removed permissions would not.
  std::filesystem::create_directory(".env");
  auto st = loadDotEnv(".env");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read .env: read .env: is a directory");
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "read .env: read .env: is a directory");
}

TEST_F(ConfigTest, LoadAppliesDotEnvFromTheWorkingDirectory) {
  Set({{"PORT", "4100"}});
  WriteDotEnv("PORT=4000\nMAX_STEPS=12\nGIN_MODE=release\nLOCAL_API_TOKEN=\"" + kToken32 + "\"\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 4100);  // the environment holds over the file
  EXPECT_EQ(cfg->MaxSteps, 12);
  EXPECT_EQ(cfg->GinMode, "release");
  EXPECT_EQ(cfg->LocalAPIToken, kToken32);

  // GIN_MODE is still release and the token has been removed, but the .env error comes before the
  // token check.
  WriteDotEnv("PORT=1\nMAX_STEPS\n");
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), ".env:2: missing '='");
}

TEST_F(ConfigTest, SecretsLeaveTheEnvironmentOnEveryPath) {
  // One secret comes from the environment and one from the file; both must be gone afterwards.
  Set({{"GIN_MODE", "release"}, {"API_SIGN_SECRET", "sign"}});
  WriteDotEnv("LOCAL_API_TOKEN=" + kToken32 + "\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->LocalAPIToken, kToken32);
  EXPECT_EQ(cfg->APISignSecret, "sign");
  EXPECT_EQ(Get("LOCAL_API_TOKEN"), std::nullopt);
  EXPECT_EQ(Get("API_SIGN_SECRET"), std::nullopt);
  EXPECT_EQ(Get("GIN_MODE"), "release");

  std::filesystem::remove(".env");
  // Now the token is 5 characters long, so Load fails in its checks, after both secrets were read.
  Set({{"LOCAL_API_TOKEN", "short"}, {"API_SIGN_SECRET", "sign"}});
  ASSERT_FALSE(Load());
  EXPECT_EQ(Get("LOCAL_API_TOKEN"), std::nullopt);
  EXPECT_EQ(Get("API_SIGN_SECRET"), std::nullopt);
}

}  // namespace
}  // namespace internal::config
