// The not-found values of the agent store. Repositories return them as they
// are (never wrapped), and callers compare them by identity with kit::Is.
// Each is of kind kNotFound.
#pragma once

#include "kit/error.h"

namespace harness::persist {

extern const kit::Error ErrSettingsNotFound;        // "settings not found"
extern const kit::Error ErrModelNotFound;           // "model not found"
extern const kit::Error ErrSkillNotFound;           // "skill not found"
extern const kit::Error ErrMCPServerNotFound;       // "mcp server not found"
extern const kit::Error ErrHistorySessionNotFound;  // "history session not found"
extern const kit::Error ErrHistoryRecordNotFound;   // "history record not found"
extern const kit::Error ErrHistoryRequestNotFound;  // "history record has no request"
extern const kit::Error ErrExperienceNotFound;      // "experience not found"
extern const kit::Error ErrRuleNotFound;            // "rule not found"
extern const kit::Error ErrScheduledTaskNotFound;   // "scheduled task not found"
extern const kit::Error ErrDictKeyNotFound;         // "dict key not found"
extern const kit::Error ErrAgentProfileNotFound;    // "agent profile not found"

}  // namespace harness::persist
