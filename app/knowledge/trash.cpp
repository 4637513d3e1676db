// Deleting into the knowledge base's trash and restoring from it.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "app/filetree/disk.h"
#include "app/knowledge/service.h"
#include "app/store/errors.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/beneath.h"
#include "internal/platform/staging.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/text.h"

namespace app::knowledge {

using internal::platform::PathError;

namespace {

// Moves a knowledge subtree's files into a stamped folder under .trash, keeps its nodes as JSON in
// a trash record, and brings both back. Delete moves the files, stores the record and then drops
// the nodes; Restore checks first, stores the nodes, moves the files and then drops the record.
// With that order the stored nodes tell what to do after a kill: RepairTrash returns files whose
// node is still stored and reruns Restore for records whose top node is. Both directions log their
// moves in a movedPath list, which rollbackMoved replays backwards when a later step fails.
kit::Error trashBoth(const std::string& head, const kit::Error& first, std::string_view label,
                     const kit::Error& second) {
  return kit::Error(fmt::format("{}: {} ({}: {})", head, first.message(), label, second.message()), {first});
}

using filetree::TrashTime;

// The keys must match those trashDecodeNodes reads, because one missing key makes the whole record
// unreadable. Nodes are written flat, so ParentID alone carries the shape of the tree.
kit::OrderedJSON trashNodeJSON(const KnowledgeNode& n) {
  kit::OrderedJSON j;
  j["ID"] = n.ID;
  j["ParentID"] = n.ParentID;
  j["Kind"] = n.Kind;
  j["Name"] = n.Name;
  j["MimeType"] = n.MimeType;
  j["Size"] = n.Size;
  j["RelPath"] = n.RelPath;
  j["Color"] = n.Color;
  j["Summary"] = n.Summary;
  j["Tags"] = filetree::TrashTagsJSON(n.Tags);
  j["CreatedAt"] = TrashTime(n.CreatedAt);
  j["UpdatedAt"] = TrashTime(n.UpdatedAt);
  return j;
}

// A missing key or a value that is not a string throws, so this must run inside the try of
// trashDecodeNodes; a string that is no RFC 3339 time comes back as an error instead.
// 2024-05-01T10:00:00+02:00 is read as 08:00 UTC.
kit::Result<kit::Time> trashReadTime(const kit::OrderedJSON& j, const char* key) {
  auto t = kit::ParseRFC3339(j.at(key).get<std::string>());
  if (!t) return kit::Fail(t.error());
  return t->UTC();
}

// Yields the whole payload or an error: the first bad node discards those decoded before it, so a
// restore cannot run on part of a tree. An empty nodes array decodes to an empty vector, which
// Restore refuses.
kit::Result<std::vector<KnowledgeNode>> trashDecodeNodes(std::string_view payload) {
  auto j = kit::ParseOrderedJSON(payload);
  if (!j) return kit::Fail(j.error());
  std::vector<KnowledgeNode> out;
  try {
    for (const kit::OrderedJSON& nj : j->at("nodes")) {
      KnowledgeNode n;
      n.ID = nj.at("ID").get<std::string>();
      n.ParentID = nj.at("ParentID").get<std::string>();
      n.Kind = nj.at("Kind").get<std::string>();
      n.Name = nj.at("Name").get<std::string>();
      n.MimeType = nj.at("MimeType").get<std::string>();
      n.Size = nj.at("Size").get<int64_t>();
      n.RelPath = nj.at("RelPath").get<std::string>();
      n.Color = nj.at("Color").get<std::string>();
      n.Summary = nj.at("Summary").get<std::string>();
      for (const kit::OrderedJSON& tj : nj.at("Tags")) {
        KnowledgeTag t;
        t.ID = tj.at("ID").get<std::string>();
        t.Name = tj.at("Name").get<std::string>();
        n.Tags.push_back(std::move(t));
      }
      auto c = trashReadTime(nj, "CreatedAt");
      if (!c) return kit::Fail(c.error());
      auto u = trashReadTime(nj, "UpdatedAt");
      if (!u) return kit::Fail(u.error());
      n.CreatedAt = *c;
      n.UpdatedAt = *u;
      out.push_back(std::move(n));
    }
  } catch (const std::exception& ex) {
    return kit::Fail(kit::Error(ex.what()));
  }
  return out;
}

// Removes the trash folder dir (rel below root) only when it is empty: two
// deletions in one clock tick share it.
kit::Status trashRemoveDir(const std::string& root, const std::string& rel, const std::string& dir) {
  int err = internal::platform::UnlinkBeneathFD(root, rel, true);
  // A folder already gone is as good as removed, and a folder still holding files is left for the
  // deletion that shares it. Both ENOTEMPTY and EEXIST are accepted since POSIX lets rmdir report
  // either for a folder with entries.
  if (err != 0 && err != ENOENT && err != ENOTEMPTY && err != EEXIST) return kit::Fail(PathError("remove", dir, err));
  return {};
}

}  // namespace

// Goes from the newest move to the oldest and stops at the first failure, so older moves then stay
// where they are. Each entry holds its own two ends, which lets both directions use it: Delete
// logs f to .trash/S/f, Restore logs .trash/S/f to f, and here the file goes from dest back to
// src.
kit::Status Service::rollbackMoved(const std::vector<movedPath>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (int err = renameStored(it->dest_rel, it->src_rel); err != 0) {
      kit::Error cause = PathError("rename", it->dest + " " + it->src, err);
      return kit::Fail(kit::LogWrap(cause, "rollback knowledge move {} -> {}", it->dest, it->src));
    }
  }
  return {};
}

// Returns the id of the new trash record, which Restore takes. The whole subtree goes under one
// record, with the requested node as its root; any failure before the nodes are dropped goes
// through undo.
kit::Result<std::string> Service::Delete(const kit::Context& ctx, std::string_view id) {
  auto node = Get(ctx, id);
  if (!node) return kit::Fail(node.error());
  auto subtree = repo_->ListSubtree(ctx, node->ID);
  if (!subtree) return kit::Fail(subtree.error());
  std::vector<std::string> all_ids, file_ids;
  std::vector<KnowledgeNode> files;
  for (const KnowledgeNode& n : *subtree) {
    all_ids.push_back(n.ID);
    // Only nodes of this kind have a stored file, named by the node id directly under rootDir_.
    // Other nodes live in the repository alone and need no move.
    if (n.Kind == "file") {
      file_ids.push_back(n.ID);
      files.push_back(n);
    }
  }
  // The trash folder is made, and every file moved, beneath the knowledge
  // folder: a link planted on the way leads nothing outside.
  const std::string trash_rel = ".trash/" + harness::workspace::TrashStamp(clock_->Now());
  std::string trash_dir = rootDir_ + "/" + trash_rel;
  if (auto s = internal::platform::MkdirAllBeneath(rootDir_, trash_rel, 0755); !s) {
    return kit::Fail(kit::LogWrap(s.error(), "mkdir knowledge trash {}", trash_dir));
  }
  std::vector<movedPath> moves;
  std::string trash_id;
  // Puts back what moved, removes the (then empty) trash folder and names
  // every repair that failed.
  auto undo = [&](const kit::Error& cause, const std::string& head, bool record_stored) -> kit::Error {
    if (auto r = rollbackMoved(moves); !r) return trashBoth(head, cause, "rollback", r.error());
    if (record_stored) {
      if (auto d = trash_->DeleteTrash(ctx, trash_id); !d) {
        kit::Log("delete knowledge trash after rollback {}: {}", trash_id, d.error());
        return trashBoth(head, cause, "remove trash record", d.error());
      }
    }
    if (auto x = trashRemoveDir(rootDir_, trash_rel, trash_dir); !x) {
      kit::Log("remove knowledge trash dir {}: {}", trash_dir, x.error());
      return trashBoth(head, cause, "remove trash dir", x.error());
    }
    return cause;
  };
  for (const KnowledgeNode& f : files) {
    std::string src = rootDir_ + "/" + f.ID, dst = trash_dir + "/" + f.ID;
    struct stat st;
    // A node whose file is missing stops the deletion, and the files moved before it go back. With
    // files a, b and c and b missing, a is returned and c is never touched.
    if (internal::platform::Lstat(src, st) != 0) {
      kit::Error e = kit::LogWrap(PathError("lstat", src, errno), "stat knowledge file {}", src);
      return kit::Fail(undo(e, "move knowledge to trash", false));
    }
    const std::string dst_rel = trash_rel + "/" + f.ID;
    bool escaped = false;
    if (int err = renameStored(f.ID, dst_rel, &escaped); err != 0) {
      // This case comes before the general one because the error then is about the path itself,
      // not about what errno would say of the rename.
      if (escaped) return kit::Fail(undo(kit::Error("knowledge path escapes root"), "move knowledge to trash", false));
      kit::Error cause = PathError("rename", src + " " + dst, err);
      kit::Log("move knowledge to trash {} -> {}: {}", src, dst, cause);
      return kit::Fail(undo(kit::Wrap(cause, "move knowledge to trash {}", src), "move knowledge to trash", false));
    }
    // Logged only after the rename succeeded, so a rollback does not try to return a file that
    // never left.
    moves.push_back(movedPath{src, dst, f.ID, dst_rel});
  }
  kit::OrderedJSON payload;
  payload["nodes"] = kit::OrderedJSON::array();
  // The payload takes the full subtree, folders included, since Restore rebuilds the nodes from
  // nothing else.
  for (const KnowledgeNode& n : *subtree) payload["nodes"].push_back(trashNodeJSON(n));
  std::string text = kit::Dump(payload);
  trash_id = kit::NewID();
  store::KnowledgeTrash record{trash_id, trash_dir, node->ID, text, clock_->Now().UTC()};
  // The record must be stored before the nodes are deleted. The other way round, a kill between
  // the two would lose the nodes, with only files in the trash to show for it.
  if (auto s = trash_->InsertTrash(ctx, record); !s) {
    return kit::Fail(undo(s.error(), fmt::format("insert knowledge trash {}", node->ID), false));
  }
  if (auto s = repo_->DeleteIDs(ctx, all_ids); !s) {
    // The record is in the store by now, so undo is told to delete it too; otherwise it would list
    // a subtree that was never removed.
    return kit::Fail(undo(s.error(), "delete knowledge nodes", true));
  }
  // The index is touched last, when nothing can call for an undo any more, and only if there is an
  // index and a file to take out.
  if (index_ && !file_ids.empty()) index_->Remove(file_ids);
  return trash_id;
}

// Stores the payload nodes that are not in the repository yet and returns just their ids, so that
// Restore can delete exactly those if moving the files fails. The nodes of an earlier, cut short
// run are not in the result.
kit::Result<std::vector<std::string>> Service::restoreNodes(const kit::Context& ctx, const KnowledgeNode& top,
                                                              const std::vector<KnowledgeNode>& nodes) {
  // A payload whose parent links run in a cycle is refused: every node
  // must be reached from one whose parent lies outside the payload.
  std::set<std::string> payload_ids, reached;
  for (const KnowledgeNode& n : nodes) payload_ids.insert(n.ID);
  for (const KnowledgeNode& n : nodes) {
    if (!payload_ids.count(n.ParentID)) reached.insert(n.ID);
  }
  // Each pass adds nodes whose parent was reached, until a pass adds none, so the order in the
  // payload does not matter. With C under B under A, listed C, B, A, the start is A, the first
  // pass adds B, the second C, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const KnowledgeNode& n : nodes) {
      // The insert stands left of the || so that it runs even when grew is already true.
      if (!reached.count(n.ID) && reached.count(n.ParentID)) grew = reached.insert(n.ID).second || grew;
    }
  }
  // Both sides are sets of ids, so a repeated id does not upset the comparison. Two nodes naming
  // each other as parent are never reached, giving 0 against 2, and are refused before anything is
  // stored.
  if (reached.size() != payload_ids.size()) return kit::Fail("knowledge trash nodes cannot be restored: parent cycle");
  // Nodes that a restore cut short by a kill stored already are kept.
  std::set<std::string> stored;
  auto have = repo_->Get(ctx, top.ID);
  if (have) {
    auto sub = repo_->ListSubtree(ctx, top.ID);
    if (!sub) return kit::Fail(sub.error());
    for (const KnowledgeNode& n : *sub) stored.insert(n.ID);
  } else if (!kit::Is(have.error(), store::ErrKnowledgeNodeNotFound)) {
    return kit::Fail(have.error());
  }
  std::vector<KnowledgeNode> missing;
  std::vector<std::string> ids;
  for (const KnowledgeNode& n : nodes) {
    if (stored.count(n.ID)) {
      // A node already stored still gets its tags set again, from the list Restore has cut down to
      // live tags.
      if (auto s = replaceNodeTagIDs(ctx, n.ID, n.Tags); !s) return kit::Fail(s.error());
      continue;
    }
    missing.push_back(n);
    ids.push_back(n.ID);
  }
  if (auto s = repo_->CreateAll(ctx, missing); !s) return kit::Fail(s.error());
  return ids;
}

// All checks come before the first change: record, root, parent folder, name and every file's
// place. After that the nodes are stored, the files moved, and the record and its folder removed,
// in this order.
kit::Result<KnowledgeNode> Service::Restore(const kit::Context& ctx, std::string_view raw_id) {
  std::string trash_id(kit::TrimSpace(raw_id));
  if (trash_id.empty()) return kit::Fail("knowledge trash id is required");
  auto record = trash_->GetTrash(ctx, trash_id);
  if (!record) return kit::Fail(record.error());
  auto nodes = trashDecodeNodes(record->Payload);
  if (!nodes) return kit::Fail(kit::LogWrap(nodes.error(), "unmarshal knowledge trash {}", trash_id));
  if (nodes->empty()) return kit::Failf("knowledge trash {} has no nodes", trash_id);
  auto top = std::find_if(nodes->begin(), nodes->end(), [&](const KnowledgeNode& n) { return n.ID == record->RootID; });
  if (top == nodes->end()) return kit::Failf("knowledge trash root {} is missing", record->RootID);
  KnowledgeNode top_node = *top;
  // Only the top node's parent is looked up, because the nodes below it come back together with
  // their parents.
  if (auto s = requireFolder(ctx, top_node.ParentID); !s) return kit::Fail(s.error());
  // A top node of the same id is this restore's own, stored before a kill
  // cut it short; the restore then finishes what it began.
  if (auto have = repo_->Get(ctx, top_node.ID); !have) {
    if (!kit::Is(have.error(), store::ErrKnowledgeNodeNotFound)) return kit::Fail(have.error());
    // The name is checked only when the top node is not stored; on a resumed restore the node
    // would clash with itself.
    if (auto s = ensureNameFree(ctx, top_node.ParentID, top_node.Name); !s) return kit::Fail(s.error());
  }
  // Tags deleted meanwhile are left out.
  auto tags = tags_->ListTags(ctx);
  if (!tags) return kit::Fail(tags.error());
  for (KnowledgeNode& n : *nodes) filetree::KeepLiveTags(*tags, n.Tags);
  // The files come back beneath the knowledge folder, from a trash folder
  // that lies in it.
  auto trash_rel = relPath(record->TrashDir);
  if (!trash_rel) return kit::Fail(trash_rel.error());
  // Every file is where it can come back from, or back already.
  for (const KnowledgeNode& n : *nodes) {
    if (n.Kind != "file") continue;
    std::string src = record->TrashDir + "/" + n.ID, dst = rootDir_ + "/" + n.ID;
    struct stat st;
    if (internal::platform::Lstat(src, st) != 0) {
      // Kept because the next Lstat may overwrite errno, and the error reported is the one for the
      // trash file.
      int src_err = errno;
      if (src_err == ENOENT && internal::platform::Lstat(dst, st) == 0) continue;
      return kit::Fail(kit::LogWrap(PathError("lstat", src, src_err), "stat knowledge trash file {}", src));
    }
    // The trash file exists here, so a file at the destination as well is a second one, and the
    // restore stops rather than choose between them.
    if (internal::platform::Lstat(dst, st) == 0) return kit::Failf("knowledge restore destination already exists: {}", dst);
    if (errno != ENOENT) return kit::Fail(kit::LogWrap(PathError("lstat", dst, errno), "stat knowledge restore dest {}", dst));
  }
  // All or nothing: one transaction stores the nodes, then the files come
  // back. A kill between leaves listed nodes whose files are in the trash
  // still, which the start puts back.
  auto stored = restoreNodes(ctx, top_node, *nodes);
  if (!stored) return kit::Fail(stored.error());
  std::vector<movedPath> moves;
  for (const KnowledgeNode& n : *nodes) {
    if (n.Kind != "file") continue;
    std::string src = record->TrashDir + "/" + n.ID, dst = rootDir_ + "/" + n.ID;
    const std::string src_rel = *trash_rel + "/" + n.ID;
    bool escaped = false;
    int e = renameStored(src_rel, n.ID, &escaped);
    // Such a file is skipped without being logged as a move, so a later rollback leaves it in
    // place.
    if (e == ENOENT) {
      struct stat st;
      if (internal::platform::Lstat(dst, st) == 0) continue;  // put back already by a restore cut short
    }
    if (e == 0) {
      moves.push_back(movedPath{src, dst, src_rel, n.ID});
      continue;
    }
    kit::Error err = escaped ? kit::Error("knowledge path escapes root")
                             : kit::Wrap(PathError("rename", src + " " + dst, e), "restore knowledge file {}", src);
    kit::Log("restore knowledge file {} -> {}: {}", src, dst, err);
    // Files go back to the trash before the nodes are deleted. If that fails the nodes stay
    // stored, which is what lets RepairTrash find the files and put them back.
    if (auto r = rollbackMoved(moves); !r) return kit::Fail(trashBoth("restore knowledge files", err, "rollback", r.error()));
    if (!stored->empty()) {
      if (auto d = repo_->DeleteIDs(ctx, *stored); !d) {
        return kit::Fail(trashBoth("restore knowledge files", err, "rollback nodes", d.error()));
      }
    }
    return kit::Fail(err);
  }
  // The record goes only after every file is back. Until then a kill leaves it in the store, and
  // RepairTrash uses it to finish the restore.
  if (auto s = trash_->DeleteTrash(ctx, trash_id); !s) return kit::Fail(s.error());
  if (auto s = trashRemoveDir(rootDir_, *trash_rel, record->TrashDir); !s) {
    kit::Log("remove empty knowledge trash dir {}: {}", record->TrashDir, s.error());
    return kit::Fail(kit::Wrap(s.error(), "remove knowledge trash dir {}", record->TrashDir));
  }
  enqueueUpsert(*nodes);
  return top_node;
}

// Works in two passes, files first and then records, and returns the number of files moved by the
// first pass only. A folder that cannot be listed or a file that cannot be moved is logged and
// passed over, while a repository error other than not found ends the repair.
kit::Result<int> Service::RepairTrash(const kit::Context& ctx) {
  const std::string trash_root = rootDir_ + "/.trash";
  auto stamps = internal::platform::NamesIn(trash_root);
  if (!stamps) return kit::Fail(kit::LogWrap(stamps.error(), "list knowledge trash {}", trash_root));
  int back = 0;
  for (const std::string& stamp : *stamps) {
    const std::string trash_rel = ".trash/" + stamp;
    auto ids = internal::platform::NamesIn(rootDir_ + "/" + trash_rel);
    if (!ids) {
      kit::Log("list knowledge trash {}: {}", trash_rel, ids.error());
      continue;
    }
    for (const std::string& id : *ids) {
      auto node = repo_->Get(ctx, id);
      if (!node) {
        if (kit::Is(node.error(), store::ErrKnowledgeNodeNotFound)) continue;  // deleted: it stays in the trash
        return kit::Fail(node.error());
      }
      if (node->Kind != "file") continue;
      // kNoReplace: a stored file that is there already is kept.
      if (int err = renameStored(trash_rel + "/" + id, id); err != 0) {
        if (err != EEXIST) kit::Log("put back knowledge file {}: {}", id, PathError("rename", trash_rel + "/" + id, err));
        continue;
      }
      ++back;
    }
    // A folder with files of a real deletion is not empty and stays; only one that was emptied by
    // the moves above goes.
    if (auto x = trashRemoveDir(rootDir_, trash_rel, rootDir_ + "/" + trash_rel); !x) {
      kit::Log("remove knowledge trash dir {}: {}", trash_rel, x.error());
    }
  }
  if (back > 0) kit::Log("knowledge: {} files of a delete cut short went back", back);
  // A record whose top node is stored belongs to a restore cut short after
  // its nodes were stored (or a delete cut short before they were
  // removed): the restore is finished, which drops the record.
  auto records = trash_->ListTrash(ctx);
  if (!records) return kit::Fail(records.error());
  for (const store::KnowledgeTrash& record : *records) {
    auto top = repo_->Get(ctx, record.RootID);
    if (!top) {
      if (kit::Is(top.error(), store::ErrKnowledgeNodeNotFound)) continue;
      return kit::Fail(top.error());
    }
    // Files the first pass has put back are no obstacle: Restore takes a missing trash file with a
    // present destination as done. A failed restore is logged and its record kept, so the next
    // repair can try again.
    if (auto r = Restore(ctx, record.ID); !r) {
      kit::Log("finish knowledge restore {}: {}", record.ID, r.error());
      continue;
    }
    kit::Log("knowledge: a restore of {} cut short was finished", top->Name);
  }
  return back;
}

}  // namespace app::knowledge
