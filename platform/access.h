#pragma once

#include <QString>

namespace vexil {

// Hands a directory made by the elevated helper to the user who asked for the
// elevation (PKEXEC_UID, else SUDO_UID; no owner change when neither is set):
// that user becomes its owner, the mode becomes rwxr-xr-x, and no group or
// default ACL entry is added, so no other account can change what is
// installed there. A link is never followed. False when the directory cannot
// be opened or the ownership or mode cannot be given.
[[nodiscard]] bool grantUsersFullAccess(const QString& directory);

// Creates the directory with every missing level, each level handed over as
// grantUsersFullAccess does. True when the directory exists afterwards (an
// existing one is left as it is). On failure the levels created here are
// removed again while they are still empty.
[[nodiscard]] bool createDirectoryWithAccess(const QString& directory);

}  // namespace vexil
