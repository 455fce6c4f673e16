#pragma once

#include <QString>
#include <QStringList>

namespace vexil::pack {

// Package archives are made by 7-Zip's console program "7zz" (Debian package
// 7zip), run as a child process: 7z format, LZMA2, the format the installer's
// extractor reads.

// The path of 7zz found on PATH; empty when it is not installed.
QString findSevenZip();

// Writes a new 7z archive at `archivePath` holding `entries` (paths relative
// to `baseDir`: files, and empty folders) under those same relative paths,
// then lists the archive and checks that it holds exactly those entries.
// `archivePath` must not exist yet. On failure answers false with a message
// (7zz's own error text included) and removes what it wrote.
[[nodiscard]] bool createArchive(const QString& sevenZip, const QString& baseDir, const QStringList& entries,
                                 const QString& archivePath, QString* error);

}  // namespace vexil::pack
