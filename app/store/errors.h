// The fixed error values of the workspace database's repositories. The
// stores return them bare (never wrapped, never logged); callers compare them
// by identity with kit::Is, also through wrapping. Each carries its kind: a
// missing record is kNotFound, a taken name or a category in use kConflict.
#pragma once

#include "kit/error.h"

namespace app::store {

extern const kit::Error ErrArchiveWorkspaceNotSet;   // "archive workspace is not set"
extern const kit::Error ErrArchiveEntryNotFound;     // "archive entry not found"
extern const kit::Error ErrArchiveTagNotFound;       // "archive tag not found"
extern const kit::Error ErrArchiveTrashNotFound;     // "archive trash not found"
// Wrapped by the file library when a target path is taken; no store
// operation returns it.
extern const kit::Error ErrArchiveEntryExists;       // "archive entry already exists"
extern const kit::Error ErrKnowledgeNodeNotFound;    // "knowledge node not found"
extern const kit::Error ErrKnowledgeTagNotFound;     // "knowledge tag not found"
extern const kit::Error ErrKnowledgeTrashNotFound;   // "knowledge trash not found"
// Returned by the knowledge base service when a name is taken; no store
// operation returns it.
extern const kit::Error ErrKnowledgeNameExists;      // "knowledge name already exists"
extern const kit::Error ErrDatasourceNotFound;       // "datasource not found"
extern const kit::Error ErrDatasourceCategoryNotFound;  // "datasource category not found"
// Raised by the datasource catalogue when a category still holds sources.
extern const kit::Error ErrDatasourceCategoryInUse;  // "datasource category still has sources"

}  // namespace app::store
