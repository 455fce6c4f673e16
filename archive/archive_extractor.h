#pragma once

#include <QDir>
#include <QString>

class QIODevice;

namespace vexil {

// Unpacks one 7z package archive, read from `source`, into `target`.
//
// Each entry is decoded as a stream straight into its file, so memory use does
// not grow with the size of a solid block and entries may exceed 4 GiB. The
// source must be open for reading and seekable (a QFile); it is not owned,
// stays open and is left at whatever position the reader stopped. Runs on the
// calling thread; one call per archive.
//
// Before anything is written, the sizes the entries declare (with room for
// blocks and headroom) are compared with the free space of the target's file
// system. Every directory and file is reached relative to the target's own
// descriptor and no symbolic link on the way is ever followed, so nothing is
// written outside `target`. Directories are created as the archive lists
// them, missing parents on the way; files replace existing files of the same
// name, and other files in the target stay. A replaced file is written beside the old one and renamed over
// it, so a process that has the old file mapped keeps its bytes. Files get the
// permissions new files get; an entry stored as executable also becomes
// executable for whoever may read it. Times and other attributes are not
// applied.
//
// Returns true when every entry was written. Returns false, and stops at that
// entry, when the source is not a readable 7z archive, an entry is damaged or
// fails its CRC, the declared sizes do not fit, a file cannot be written (the
// reason in words: disk full, permission denied, read-only file system), a
// symbolic link stands where a directory or file is to go, or an entry is
// refused: an absolute name, a name that leads outside `target`, or anything
// other than a directory or a regular file (symbolic or hard links, devices,
// pipes).
// Entries written before the failure stay on disk; an entry that fails leaves
// no partial file behind (a file it would have replaced is kept). On false a
// line "extractArchive: <reason>" goes to standard error and, when `error` is
// given, the reason is stored there.
[[nodiscard]] bool extractArchive(QIODevice& source, const QDir& target, QString* error = nullptr);

// Removes the temporary files that an extraction into `target` left when its
// process was killed (".<name>.part-<hex>" beside each file being written).
// Run before extracting again into the same directory; symbolic links are
// not followed.
void removeExtractionLeftovers(const QDir& target);

}  // namespace vexil
