// Private to the agent store: what its SQLite repositories share (the
// connection, the secret box, logging, time texts, LIKE escaping) and the
// constructors of the repositories the engine hands out. Not for other
// packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "harness/persist/engine.h"
#include "internal/secret/box.h"
#include "internal/sqlite/conn.h"
#include "kit/error.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::persist {

using internal::sqlite::Args;
using internal::sqlite::Conn;
using internal::sqlite::Row;

// A store failure: logged once as "<context>: <cause>" and returned with the
// same text, the cause kept attached.
template <typename... A>
kit::Error Logged(const kit::Error& cause, fmt::format_string<A...> f, A&&... args) {
  kit::Error err = kit::Wrap(cause, f, std::forward<A>(args)...);
  kit::LogLine(err.message());
  return err;
}

// The stored form of a time: UTC, RFC 3339, trailing zeros of the fraction
// dropped, "Z".
inline std::string FormatTime(const kit::Time& t) { return kit::FormatStored(t); }
inline kit::Result<kit::Time> ParseTime(std::string_view s) { return kit::ParseRFC3339(s); }

// A fixed-width key of a stored time text that sorts in time order: the
// seconds part and the fraction padded to nine digits. Stored times drop
// trailing zeros, so their own text does not sort in time order within a
// second ("05.5Z" < "05Z"). TimeKeySQL is the same key as an SQL expression
// over a column holding stored times.
std::string TimeKey(const kit::Time& t);
std::string TimeKeySQL(std::string_view column);

// Every backslash, "%" and "_" escaped with a backslash, for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view s);
// "?,?,?" for n parameters (no spaces).
std::string SQLInArgs(size_t n);
// 32 lower-case hexadecimal characters from 16 secure random bytes.
kit::Result<std::string> NewPersistID();

// Runs every migration in order; the first failing step's error ends it.
kit::Status Migrate(const std::shared_ptr<Conn>& conn);

std::shared_ptr<SettingsRepository> NewSQLiteSettings(std::shared_ptr<Conn> conn);
std::shared_ptr<DictRepository> NewSQLiteDict(std::shared_ptr<Conn> conn);
std::shared_ptr<ModelRepository> NewSQLiteModels(std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<internal::secret::Box> box);
std::shared_ptr<ExperienceRepository> NewSQLiteExperiences(std::shared_ptr<Conn> conn);
std::shared_ptr<AgentProfileRepository> NewSQLiteAgentProfiles(std::shared_ptr<Conn> conn);
std::shared_ptr<MCPRepository> NewSQLiteMCP(std::shared_ptr<Conn> conn, std::shared_ptr<internal::secret::Box> box);
std::shared_ptr<HistoryRepository> NewSQLiteHistory(std::shared_ptr<Conn> conn);
std::shared_ptr<RuleRepository> NewSQLiteRules(std::shared_ptr<Conn> conn);
std::shared_ptr<PreviewRepository> NewSQLitePreviews(std::shared_ptr<Conn> conn);
std::shared_ptr<ScheduledTaskRepository> NewSQLiteScheduledTasks(std::shared_ptr<Conn> conn);
std::shared_ptr<SkillRepository> NewSQLiteSkills(std::shared_ptr<Conn> conn);
std::shared_ptr<ToolPrefRepository> NewSQLiteToolPrefs(std::shared_ptr<Conn> conn);
std::shared_ptr<WorkspaceTrashRepository> NewSQLiteWorkspaceTrash(std::shared_ptr<Conn> conn);

}  // namespace harness::persist
