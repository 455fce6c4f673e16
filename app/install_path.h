#pragma once

#include <QString>

namespace vexil {

// The install page's path checks, on Linux paths: 0 accepted, 1 not absolute
// or no file system answers for it, 2 a character of : * ? " < > | after the
// leading "/", 3 an empty component. And the free megabytes for the text as
// typed (0 when it is not absolute or cannot be asked).
int checkInstallPath(const QString& path);
double freeSpaceMegabytes(const QString& path);

// Why the install page refuses the path, as the key of its message
// ("rc_str_PathDiskError", "rc_str_PathContainInvalidChar", "rc_str_PathInvalid",
// or "rc_str_SpaceInvaliable" below 500 MB free); empty when it is accepted.
QString installPathRefusal(const QString& path);

// The default installation path: the user's data folder followed by "/vexil".
QString defaultInstallPath();

}  // namespace vexil
