#pragma once

#include <QString>

namespace vexil {

// Gives the group "users" read, write and execute rights on the directory,
// both for the directory itself and, inherited, for everything later created
// below it (POSIX access and default ACLs). False when the group is missing or
// the file system refuses ACLs.
[[nodiscard]] bool grantUsersFullAccess(const QString& directory);

// Creates the directory with every missing level, granting the users group
// full access on the topmost new level, which the levels below inherit. True
// when the directory exists afterwards. On failure the topmost new level is
// removed again if it is still empty.
[[nodiscard]] bool createDirectoryWithAccess(const QString& directory);

}  // namespace vexil
