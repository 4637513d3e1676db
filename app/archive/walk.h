// The scan's walk of the library tree, by folder descriptors: each folder is
// opened from its parent's descriptor without following a link, so a tree
// deeper than a path can name is walked whole, and a link planted meanwhile
// leads nowhere. What cannot be read (a folder that refuses its listing, an
// item that cannot be looked at) is refused and the walk goes on. Open
// descriptors stay few however deep the tree: the nearest folders and one
// in every kCheckpoint levels; a folder set aside is opened again from the
// nearest open one, and must be the same folder. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "app/archive/core.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/listing.h"

namespace internal::platform {
class Disk;
}

namespace app::archive {

// Appends what stands below the folder rel of root (root itself for ""):
// depth first, names in byte order, a folder before its contents; names a
// scan leaves out are skipped, links are items and never entered. Each item
// that cannot be read goes to refused with its library path. Fails only
// when the folder rel itself cannot be opened or listed, or with the
// context's error once ctx is done.
kit::Status walkTree(const kit::Context& ctx, const internal::platform::Disk& disk, const std::string& root,
                     const std::string& rel, std::vector<scannedEntry>& out, std::vector<kit::Refusal>& refused);

}  // namespace app::archive
