#pragma once

#include <QString>
#include <QStringList>

namespace vexil::pack {

// Package archives are made by 7-Zip's console program "7zz" (Debian package
// 7zip), run as a child process: 7z format, LZMA2, the format the installer's
// extractor reads.

// The largest solid block for a package of `inputBytes`: about an eighth of
// the package, so that installers can decode its blocks on several cores and
// share them out evenly, but never under 2 MiB (small blocks compress worse)
// nor over 64 MiB. Each block's dictionary is no larger than the block.
qint64 solidBlockBytes(qint64 inputBytes);

// The path of 7zz found on PATH; empty when it is not installed.
QString findSevenZip();

// Writes a new 7z archive at `archivePath` holding `entries` (paths relative
// to `baseDir`: files, and empty folders) under those same relative paths, in
// independent solid blocks of at most solidBlockBytes() (a file larger than
// that is a block of its own),
// then lists the archive and checks that it holds exactly those entries.
// `archivePath` must not exist yet. On failure answers false with a message
// (7zz's own error text included) and removes what it wrote.
[[nodiscard]] bool createArchive(const QString& sevenZip, const QString& baseDir, const QStringList& entries,
                                 const QString& archivePath, QString* error);

}  // namespace vexil::pack
