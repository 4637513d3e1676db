// The key file of a Box: where it lives, and the checks that keep it
// private. A key file is a regular file of 32 random bytes, mode 0600, in a
// folder made 0700. A link, any other kind of file, or a file that group or
// others may read or change is refused rather than used, with a message that
// names the file and says how to mend it.
#pragma once

#include <string>

#include "kit/error.h"

namespace internal::secret {

// The key file's place from the process environment:
//   HALVORA_SECRET_KEY_FILE when it is set and not empty;
//   else $XDG_CONFIG_HOME/Halvora/secret.key when XDG_CONFIG_HOME is absolute;
//   else <home>/.config/Halvora/secret.key, home from HOME, or from the
//   password database when HOME is unset.
// Fails only when no home folder is known at all.
kit::Result<std::string> KeyPathFromEnvironment();

// Makes the key file at path ready before its first use, so that a bad key
// file stops the start instead of failing the first seal:
//   - an existing file at path is checked (kind, mode, size);
//   - else a key at legacy (the place of earlier versions) is checked and
//     moved to path once, so that values sealed under it stay readable; the
//     emptied folder of legacy is removed;
//   - else a fresh key is made, its missing folders created 0700.
// legacy may be empty, or equal to path.
kit::Status PrepareKeyFile(const std::string& path, const std::string& legacy);

// The first half of PrepareKeyFile: the checks and the move from legacy,
// without making a fresh key. True when a key is in place at path; false
// when none is anywhere, and MakeKeyFile makes it.
kit::Result<bool> FindKeyFile(const std::string& path, const std::string& legacy);

// The second half: makes a fresh key at path (CreateKeyFile) and reads it
// back as PrepareKeyFile checks it.
kit::Status MakeKeyFile(const std::string& path);

// The 32-byte key at path, checked like PrepareKeyFile checks it; an empty
// result when no file is there.
kit::Result<std::string> ReadKeyFile(const std::string& path);

// Writes a fresh key to path through a private temporary file linked into
// place, so that no reader sees a half-written key and two processes that
// start together end up with the same one. An existing key is kept.
kit::Status CreateKeyFile(const std::string& path);

}  // namespace internal::secret
