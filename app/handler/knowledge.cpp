// The knowledge base: a tree of folders and files kept in the data
// directory, listed, searched, filled from uploads and from the file
// library, renamed, moved, copied, described, recoloured, trashed and
// restored, and its files served.
#include <fstream>
#include <memory>
#include <vector>

#include "app/archive/service.h"
#include "app/handler/handler.h"
#include "app/knowledge/service.h"
#include "internal/httpapi/files.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"

namespace app::handler {

using internal::httpx::Exchange;
namespace httpapi = internal::httpapi;
namespace httpx = internal::httpx;

namespace {

constexpr size_t kKnowledgeFormMemory = 64u << 20;

kit::OrderedJSON knowledgeTagJSON(const store::KnowledgeTag& t) {
  kit::OrderedJSON j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["created_at"] = formatTime(t.CreatedAt);
  j["updated_at"] = formatTime(t.UpdatedAt);
  return j;
}

kit::OrderedJSON knowledgeNodeJSON(const store::KnowledgeNode& n) {
  kit::OrderedJSON tags = kit::OrderedJSON::array();
  for (const auto& t : n.Tags) tags.push_back(knowledgeTagJSON(t));
  kit::OrderedJSON j;
  j["id"] = n.ID;
  j["parent_id"] = n.ParentID;
  j["kind"] = n.Kind;
  j["name"] = n.Name;
  j["mime_type"] = n.MimeType;
  j["size"] = n.Size;
  j["color"] = n.Color;
  j["summary"] = n.Summary;
  j["tags"] = std::move(tags);
  j["created_at"] = formatTime(n.CreatedAt);
  j["updated_at"] = formatTime(n.UpdatedAt);
  return j;
}

kit::OrderedJSON knowledgeItemsJSON(const std::vector<store::KnowledgeNode>& nodes) {
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& n : nodes) items.push_back(knowledgeNodeJSON(n));
  kit::OrderedJSON j;
  j["items"] = std::move(items);
  return j;
}

// A file of the file library opened for the take-over.
kit::Result<std::unique_ptr<std::ifstream>> openArchiveFileForKnowledge(const std::string& path) {
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) {
    auto err = internal::platform::PathError("open", path, errno ? errno : EIO);
    kit::Log("open archive file for knowledge {}: {}", path, err);
    return kit::Fail(kit::Wrap(err, "open archive file {}", path));
  }
  return in;
}

void closeArchiveFileForKnowledge(std::ifstream& in, const std::string& path) {
  in.close();
  if (in.fail() && !in.eof()) kit::Log("close archive file for knowledge {}: {}", path, "close failed");
}

}  // namespace

void Handler::ListKnowledgeTree(Exchange& ex) {
  auto nodes = deps_.knowledge->Tree(ex.req.ctx);
  if (!nodes) {
    fail(ex, statusForApp(nodes.error()), nodes.error());
    return;
  }
  reply(ex, knowledgeItemsJSON(*nodes));
}

void Handler::CountKnowledge(Exchange& ex) {
  auto n = deps_.knowledge->Count(ex.req.ctx);
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, kit::JSON{{"count", *n}});
}

void Handler::ListKnowledgeTags(Exchange& ex) {
  auto tags = deps_.knowledge->ListTags(ex.req.ctx);
  if (!tags) {
    fail(ex, statusForApp(tags.error()), tags.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : *tags) out.push_back(knowledgeTagJSON(t));
  reply(ex, out);
}

void Handler::ListKnowledgeNodes(Exchange& ex) {
  const auto& q = ex.req;
  auto nodes = deps_.knowledge->List(ex.req.ctx, q.Query("parentId").value_or(""), q.Query("keyword").value_or(""),
                                     q.Query("name").value_or(""), q.Query("tag_id").value_or(""));
  if (!nodes) {
    fail(ex, statusForApp(nodes.error()), nodes.error());
    return;
  }
  reply(ex, knowledgeItemsJSON(*nodes));
}

void Handler::GetKnowledgeAccept(Exchange& ex) { reply(ex, kit::JSON{{"extensions", knowledge::AllowedExtensions()}}); }

void Handler::GetKnowledgeWorkspace(Exchange& ex) { reply(ex, kit::JSON{{"root_path", deps_.knowledge->RootDir()}}); }

void Handler::CreateKnowledgeFolder(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}, {"name", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.knowledge->CreateFolder(ex.req.ctx, Str(*body, "parent_id"), Str(*body, "name"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::AddKnowledgeFiles(Exchange& ex) {
  auto upload = httpapi::ReadUploadForm(ex.req, kKnowledgeFormMemory, "files",
                                        {"knowledge file form", "knowledge files are required", "knowledge file",
                                         "knowledge file"});
  if (!upload) {
    fail(ex, 400, upload.error());
    return;
  }
  std::vector<knowledge::Upload> uploads;
  for (const auto& part : upload->files) uploads.push_back({part.name, part.body.get()});
  auto nodes = deps_.knowledge->AddFiles(ex.req.ctx, upload->Value("parent_id"), uploads);
  if (!nodes) {
    fail(ex, statusForApp(nodes.error()), nodes.error());
    return;
  }
  reply(ex, knowledgeItemsJSON(*nodes));
}

kit::Result<kit::OrderedJSON> Handler::importArchiveFile(const kit::Context& ctx, const std::string& entry_id,
                                                  const std::string& name, const std::string& parent, bool checked) {
  auto file = deps_.archives->FilePath(ctx, entry_id);
  if (!file) return kit::Fail(file.error());
  auto in = openArchiveFileForKnowledge(file->first);
  if (!in) return kit::Fail(in.error());
  kit::Result<store::KnowledgeNode> node = kit::Fail("knowledge file was not stored");
  if (checked) {
    auto nodes = deps_.knowledge->AddFiles(ctx, parent, {knowledge::Upload{name, in->get()}});
    if (!nodes) {
      node = kit::Fail(nodes.error());
    } else if (!nodes->empty()) {
      node = nodes->front();
    }
  } else {
    node = deps_.knowledge->AddAnyFile(ctx, parent, name, in->get());
  }
  closeArchiveFileForKnowledge(**in, file->first);
  if (!node) return kit::Fail(node.error());
  return knowledgeNodeJSON(*node);
}

kit::Status Handler::importArchiveFolder(const kit::Context& ctx, const std::string& entry_rel,
                                         const std::string& name, const std::string& parent, kit::OrderedJSON& out) {
  auto folder = deps_.knowledge->CreateFolder(ctx, parent, name);
  if (!folder) return kit::Fail(folder.error());
  out.push_back(knowledgeNodeJSON(*folder));
  // Folders come first, then files, each by name: a sub-folder's whole
  // content follows its node, and the folder's own files come last.
  auto children = deps_.archives->List(ctx, entry_rel, false);
  if (!children) return kit::Fail(children.error());
  for (const auto& child : *children) {
    if (child.IsDir) {
      if (auto st = importArchiveFolder(ctx, child.RelPath, child.Name, folder->ID, out); !st) return st;
      continue;
    }
    auto node = importArchiveFile(ctx, child.ID, child.Name, folder->ID, false);
    if (!node) return kit::Fail(node.error());
    out.push_back(std::move(*node));
  }
  return {};
}

void Handler::AddKnowledgeFromArchive(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"entry_id", Field::kString}, {"parent_id", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto entry = deps_.archives->Get(ex.req.ctx, Str(*body, "entry_id"));
  if (!entry) {
    fail(ex, statusForApp(entry.error()), entry.error());
    return;
  }
  std::string parent = Str(*body, "parent_id");
  kit::OrderedJSON items = kit::OrderedJSON::array();
  if (entry->IsDir) {
    if (auto st = importArchiveFolder(ex.req.ctx, entry->RelPath, entry->Name, parent, items); !st) {
      fail(ex, statusForApp(st.error()), st.error());
      return;
    }
  } else {
    auto node = importArchiveFile(ex.req.ctx, entry->ID, entry->Name, parent, true);
    if (!node) {
      fail(ex, statusForApp(node.error()), node.error());
      return;
    }
    items.push_back(std::move(*node));
  }
  kit::OrderedJSON j;
  j["items"] = std::move(items);
  reply(ex, j);
}

void Handler::GetKnowledgeNode(Exchange& ex) {
  auto n = deps_.knowledge->Get(ex.req.ctx, ex.req.Param("id"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::RenameKnowledgeNode(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.knowledge->Rename(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::UpdateKnowledgeNodeMeta(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"summary", Field::kString}, {"tag_names", Field::kStrings}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.knowledge->UpdateMeta(ex.req.ctx, ex.req.Param("id"), Str(*body, "summary"), Strs(*body, "tag_names"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::SetKnowledgeNodeColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.knowledge->SetColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::MoveKnowledgeNode(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.knowledge->Move(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::CopyKnowledgeNode(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.knowledge->Copy(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::DeleteKnowledgeNode(Exchange& ex) {
  auto trash = deps_.knowledge->Delete(ex.req.ctx, ex.req.Param("id"));
  if (!trash) {
    fail(ex, statusForApp(trash.error()), trash.error());
    return;
  }
  kit::OrderedJSON j;
  j["ok"] = true;
  j["trash_id"] = *trash;
  reply(ex, j);
}

void Handler::RestoreKnowledgeTrash(Exchange& ex) {
  auto n = deps_.knowledge->Restore(ex.req.ctx, ex.req.Param("id"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, knowledgeNodeJSON(*n));
}

void Handler::GetKnowledgeNodeFile(Exchange& ex) {
  auto file = deps_.knowledge->FilePath(ex.req.ctx, ex.req.Param("id"));
  if (!file) {
    fail(ex, statusForApp(file.error()), file.error());
    return;
  }
  const auto& [path, mime, name] = *file;
  httpapi::ServeUserFile(ex, {.path = path,
                              .within = deps_.knowledge->RootDir(),
                              .content_type = mime,
                              .headers = {{"Content-Disposition", httpapi::InlineDisposition(name)}}});
}

}  // namespace app::handler
