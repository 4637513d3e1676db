/*
 * Defines the fixed errors that the header declares, each with its kind and message. Missing
 * records and an unset archive workspace are kNotFound; a taken entry or name and a category in
 * use are kConflict. The header must stay included: a const object at namespace scope is otherwise
 * local to its file, and the extern declarations make these visible to the rest of the program.
 */
#include "app/store/errors.h"

namespace app::store {

const kit::Error ErrArchiveWorkspaceNotSet(kit::ErrorKind::kNotFound, "archive workspace is not set");
const kit::Error ErrArchiveEntryNotFound(kit::ErrorKind::kNotFound, "archive entry not found");
const kit::Error ErrArchiveTagNotFound(kit::ErrorKind::kNotFound, "archive tag not found");
const kit::Error ErrArchiveTrashNotFound(kit::ErrorKind::kNotFound, "archive trash not found");
const kit::Error ErrArchiveEntryExists(kit::ErrorKind::kConflict, "archive entry already exists");
const kit::Error ErrKnowledgeNodeNotFound(kit::ErrorKind::kNotFound, "knowledge node not found");
const kit::Error ErrKnowledgeTagNotFound(kit::ErrorKind::kNotFound, "knowledge tag not found");
const kit::Error ErrKnowledgeTrashNotFound(kit::ErrorKind::kNotFound, "knowledge trash not found");
const kit::Error ErrKnowledgeNameExists(kit::ErrorKind::kConflict, "knowledge name already exists");
const kit::Error ErrDatasourceNotFound(kit::ErrorKind::kNotFound, "datasource not found");
const kit::Error ErrDatasourceCategoryNotFound(kit::ErrorKind::kNotFound, "datasource category not found");
const kit::Error ErrDatasourceCategoryInUse(kit::ErrorKind::kConflict, "datasource category still has sources");

}  // namespace app::store
