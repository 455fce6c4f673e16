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

// Writes a copy of source (its bytes and permission bits) at target, creating
// or emptying target first, and waits until the bytes are on disk. A copy cut
// short leaves a partial target: callers copy to a staging name and move it
// into place.
[[nodiscard]] bool copyFile(const QString& source, const QString& target);

// Writes bytes to a staging file beside path ("<path>.vexil-new"), waits
// until they are on disk and moves the staging file over path, so that path
// holds at every moment its old or its new content. A staging file left by
// a killed run is overwritten by the next write of the same path.
[[nodiscard]] bool writeFileAtomically(const QString& path, const QByteArray& bytes);
QString stagingPathFor(const QString& path);

// Waits until everything written to the file system that holds path is on
// disk: one call instead of one per file after writing many files.
[[nodiscard]] bool syncFileSystem(const QString& path);

// Reads up to `size` bytes at `offset` of the open file `fd` without moving
// its position, so that threads can read one file at once. The bytes read
// (0 at the end), or -1 with the reason in `error`.
qint64 readFileAt(int fd, qint64 offset, char* buffer, qint64 size, QString* error);

// The processors this process may run on (its affinity), at least 1.
int usableProcessors();

}  // namespace vexil
