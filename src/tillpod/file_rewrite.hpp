#pragma once

#include <string>

#include "common/error.hpp"

namespace tillpod {

// Whole-file rewrites of small state files that must survive a power loss.
//
// A path that is a symbolic link is followed to the file it names (even when
// that file does not exist yet), and the new content replaces that file: the
// link stays a link. The new content goes to a new owner-only file beside the
// target, is synced and renamed over it, and the directory is synced. An error
// is returned only while the old content is still in place: once the rename has
// succeeded, a failure to sync the directory is logged and the rewrite counts
// as done. Error texts name the file that failed.

// Gives `path` the content `content`, creating the file when it is missing.
Status createFileWhole(const std::string& path, const std::string& content);

// Replaces the content of the existing file `path`, which must be writable; it
// is never created here. When no new file can be made beside it (a directory the
// process may not write), the file is rewritten in place instead, with a log line
// saying that this is not crash-safe; a failure part-way through then puts the
// old content back as far as it can.
Status rewriteExistingFile(const std::string& path, const std::string& content);

// A rewrite killed (or cut by a power loss) before its rename leaves its new
// file behind; the old content is still in place. Every rewrite of the same
// path removes such files first, and so does this, for use at start-up. Only
// regular files of this user named like a rewrite's new file are removed, each
// with a log line.
void removeUnfinishedRewrites(const std::string& path);

}  // namespace tillpod
