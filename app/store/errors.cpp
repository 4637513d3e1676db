#include "app/store/errors.h"

namespace app::store {

const kit::Error ErrArchiveWorkspaceNotSet("archive workspace is not set");
const kit::Error ErrArchiveEntryNotFound("archive entry not found");
const kit::Error ErrArchiveTagNotFound("archive tag not found");
const kit::Error ErrArchiveTrashNotFound("archive trash not found");
const kit::Error ErrArchiveEntryExists("archive entry already exists");
const kit::Error ErrKnowledgeNodeNotFound("knowledge node not found");
const kit::Error ErrKnowledgeTagNotFound("knowledge tag not found");
const kit::Error ErrKnowledgeTrashNotFound("knowledge trash not found");
const kit::Error ErrKnowledgeNameExists("knowledge name already exists");
const kit::Error ErrDatasourceNotFound("datasource not found");
const kit::Error ErrDatasourceCategoryNotFound("datasource category not found");
const kit::Error ErrDatasourceCategoryInUse("datasource category still has sources");

}  // namespace app::store
