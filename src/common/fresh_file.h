// Files made under names nobody else can have chosen first, and the name a
// finished file takes when it replaces another.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavrix {

// How many random letters a fresh name holds.
constexpr int kFreshNameLetters = 12;

// `prefix` + kFreshNameLetters random letters + `suffix`.
std::string fresh_name(const std::string& prefix, const char* suffix);

// Creates a new file in the folder `dir` ("" for the current one) named
// `prefix` + random letters + `suffix`, with O_CREAT | O_EXCL | O_NOFOLLOW:
// a name that is taken, by a file or a link, is never opened but skipped
// for another. `mode` goes through the umask as for any new file. Gives the
// descriptor (write-only, close-on-exec) and the name in `*name`, or -1 with
// errno set.
int create_fresh_file(const std::string& dir, const char* prefix, const char* suffix,
                      mode_t mode, std::string* name);

// Where a new file replaces what `path` names: the path itself, or, where
// `path` is a symbolic link (or a chain of them, or one that points to no
// file yet), the file the link leads to, so that the link stays a link.
// Gives false where a file should be written in place instead: an existing
// file that is not a regular one (a device, a pipe), one with more than one
// name (hard links), one of another owner (whose owner a new file could not
// keep), one reached through a link of /proc (/dev/stdout, /proc/self/fd/N:
// an open file, perhaps one of no name), or through a link that cannot be
// read. On true, `*target` is the name and `*dir` its folder ("" for the
// current one), and `*mode` the permission bits of the file there (which
// the new file takes over), or -1 where there is none yet.
bool replacement_target(const char* path, std::string* target, std::string* dir, int* mode);

}  // namespace kavrix
