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
// stays open and its position afterwards is unspecified. One call per archive.
//
// An archive made of several independent solid blocks is shared among up to
// `readers` threads (0: one for each core this process may use), each
// decoding some of the blocks with one reader at a time, so memory grows by
// one block's dictionary per thread. The blocks are shared by their size so
// that the threads finish close together. An archive of one block, a device that is
// not a file, or an archive whose entries write the same file twice is
// extracted by one reader on the calling thread. The files written are the
// same either way.
//
// First every header is read: an entry that is refused (an absolute name, a
// name that leads outside `target`, or anything other than a directory or a
// regular file: symbolic or hard links, devices, pipes) fails the archive
// before anything is written, and so do declared sizes (with room for blocks
// and headroom) that exceed the free space of the target's file system. Every
// directory and file is reached relative to the target's own descriptor and no
// symbolic link on the way is ever followed, so nothing is written outside
// `target`. Directories are created as the archive lists them, missing parents
// on the way; files replace existing files of the same name, and other files in
// the target stay. A replaced file is written beside the old one and renamed
// over it, so a process that has the old file mapped keeps its bytes. Files get
// the permissions new files get; an entry stored as executable also becomes
// executable for whoever may read it. Times and other attributes are not
// applied.
//
// Returns true when every entry was written. Returns false when the source is
// not a readable 7z archive, an entry is refused, an entry is damaged or fails
// its CRC, the declared sizes do not fit, a file cannot be written (the reason
// in words: disk full, permission denied, read-only file system), or a
// symbolic link stands where a directory or file is to go. Every reader stops
// at the first failure; entries written before it stay on disk, and an entry
// being written leaves no partial file behind (a file it would have replaced
// is kept). On false a line "extractArchive: <reason>" goes to standard error
// and, when `error` is given, the reason is stored there (with several
// readers, the failure of the earliest block).
// `readersUsed`, when given, receives the number of readers that ran.
[[nodiscard]] bool extractArchive(QIODevice& source, const QDir& target, QString* error = nullptr, int readers = 0,
                                  int* readersUsed = nullptr);

// Removes the temporary files that an extraction into `target` left when its
// process was killed (".<name>.part-<hex>" beside each file being written).
// Run before extracting again into the same directory; symbolic links are
// not followed.
void removeExtractionLeftovers(const QDir& target);

}  // namespace vexil
