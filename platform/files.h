#pragma once

#include <QString>

namespace vexil {

// Moves source onto target within one file system and waits until the new
// directory entry is on disk. With replaceExisting an existing target is
// replaced in one step; without it an existing target makes the move fail.
[[nodiscard]] bool moveFile(const QString& source, const QString& target, bool replaceExisting);

// Removes what stands at path without ever following a symbolic link: a link
// is removed as a link (never what it points to), a directory with everything
// below it (links inside removed as links), anything else as a file. Only the
// directories leading to path are followed, as the caller named them. True
// when nothing is left at path, a missing path included.
bool removeTree(const QString& path);

}  // namespace vexil
