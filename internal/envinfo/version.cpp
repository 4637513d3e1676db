/*
 * Reads the application's name and code from a JSON record, taking the text a test has set or else
 * the embedded version.json. Both public getters go through loadVersion, which passes Record's
 * text to parseVersion, so a record with one bad member fails both getters. The override text is
 * the only state shared between calls, and a mutex covers it.
 */
#include "internal/envinfo/version.h"

#include <vector>

#include "kit/embed.h"
#include "kit/json.h"
#include "kit/mutex.h"

namespace internal::envinfo {
namespace embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace {

kit::Mutex override_mu;  // guards override_record
// An engaged but empty string is still an override and fails to parse; only nullopt selects the
// embedded record.
std::optional<std::string> override_record GUARDED_BY(override_mu);

std::string Record() {
  {
    // The lock covers just the copy, so parsing runs without it.
    kit::MutexLock lk(override_mu);
    if (override_record) return *override_record;
  }
  return std::string(kit::FindEmbedded(embedded::EmbeddedFiles(), "version.json"));
}

kit::Result<std::pair<std::string, int64_t>> parseVersion(std::string_view record) {
  auto fail = [](const kit::Error& cause) { return kit::Fail(kit::Wrap(cause, "parse version.json")); };
  kit::Result<kit::JSON> doc = kit::ParseJSON(record);
  if (!doc) return fail(doc.error());
  std::string name;
  int64_t code = 0;
  // A missing member or null leaves the zero value, as for any JSON record.
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return fail(kit::Errorf("cannot unmarshal {} into the version record", kit::JSONTypeName(*doc)));
    }
    if (auto it = doc->find("versionName"); it != doc->end() && !it->is_null()) {
      if (!it->is_string()) {
        return fail(kit::Errorf("versionName: cannot unmarshal {} into a string", kit::JSONTypeName(*it)));
      }
      name = it->get<std::string>();
    }
    if (auto it = doc->find("versionCode"); it != doc->end() && !it->is_null()) {
      // Unsigned values above INT64_MAX are refused here because get<int64_t> would not preserve
      // them; 1.5 fails the integer test.
      bool fits = it->is_number_integer() &&
                  (!it->is_number_unsigned() || it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
      if (!fits) {
        return fail(kit::Errorf("versionCode: cannot unmarshal {} into an integer", kit::JSONTypeName(*it)));
      }
      code = it->get<int64_t>();
    }
  }
  // Missing, null and empty names all end up here, ahead of the code check.
  if (name.empty()) return kit::Fail("version.json versionName is required");
  if (code < 0) return kit::Failf("app version code must be >= 0, got {}", code);
  return std::pair{std::move(name), code};
}

}  // namespace

kit::Result<std::pair<std::string, int64_t>> loadVersion() { return parseVersion(Record()); }

void OverrideVersionRecordForTesting(std::optional<std::string> record) {
  kit::MutexLock lk(override_mu);
  override_record = std::move(record);
}

kit::Result<std::string> AppVersion() {
  auto v = loadVersion();
  if (!v) return kit::Fail(v.error());
  return v->first;
}

kit::Result<int64_t> AppVersionCode() {
  auto v = loadVersion();
  if (!v) return kit::Fail(v.error());
  return v->second;
}

}  // namespace internal::envinfo
