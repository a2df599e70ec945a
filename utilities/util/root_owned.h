// Whether a program may be run with root's rights on a user's request: only a
// program that root alone can change, in folders that root alone can change.
// Anything else (a build tree, a download folder, the user's home) could be
// swapped by the user's own processes between the check and the start.
// Without other dependencies: the update helper builds it too.
#pragma once

#include <string>

namespace util {

// True when `folder` and every folder above it belong to root and nobody else
// may write them (a folder with the sticky bit, as /tmp, counts: only an
// entry's owner may move that entry). Links are resolved first; *why says
// what failed.
bool root_owned_folder(const std::string& folder, std::string* why);

// True when `program` resolves (links followed) to a regular file that
// belongs to root, that neither its group nor others may write, in a folder
// root_owned_folder accepts; *resolved is the resolved absolute path, the one
// to start (a link on the way may change later, the resolved path cannot).
bool root_owned_program(const std::string& program, std::string* resolved, std::string* why);

}  // namespace util
