#pragma once

#include <QString>

namespace vexil {

// Moves source onto target within one file system and waits until the new
// directory entry is on disk. With replaceExisting an existing target is
// replaced in one step; without it an existing target makes the move fail.
[[nodiscard]] bool moveFile(const QString& source, const QString& target, bool replaceExisting);

}  // namespace vexil
