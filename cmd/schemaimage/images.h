// The prepared empty databases of the server's stores (internal/sqlite/
// image.h), made when the server is built by running the stores' own
// migrations, so that they hold exactly the schema those make.
#pragma once

#include <span>

namespace cmd::schemaimage {

// app.db and agent.db with every table made and empty.
std::span<const unsigned char> AppDB();
std::span<const unsigned char> AgentDB();
// An empty content index (app_fts.db, knowledge_fts.db).
std::span<const unsigned char> FTS();

}  // namespace cmd::schemaimage
