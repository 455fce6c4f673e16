#pragma once

#include "support/temp_home.h"

#include <QByteArray>
#include <QDir>
#include <QFileDevice>
#include <QString>
#include <QStringList>
#include <vector>

namespace vexil::test {

// Bytes that compress somewhat but not trivially, the same on every run.
QByteArray patternBytes(int size, quint32 seed);

// The files below a directory, "/"-separated and relative to it; directories
// end with "/". Sorted.
QStringList listTree(const QString& root);

QByteArray readAll(const QString& path);

// One entry of an archive written directly with libarchive's 7z writer, for the
// entries 7zz will not store: device files, pipes, names with backslashes or
// with ".." in the middle.
struct CraftedEntry {
    enum class Kind { File, Directory, Symlink, CharDevice, Fifo };
    QString name;
    Kind kind = Kind::File;
    QByteArray data;        // File
    QString linkTarget;     // Symlink
};

// A test with a temporary home holding a source tree ("tree/"), archives
// ("archives/") and an extraction target ("target/").
class ArchiveTest : public TempHomeTest {
protected:
    void SetUp() override;

    QString treePath(const QString& relative = QString()) const;
    QString targetPath(const QString& relative = QString()) const;

    void writeTreeFile(const QString& relative, const QByteArray& data,
                       QFileDevice::Permissions permissions = QFileDevice::Permissions());

    // Runs `7zz a <options> <archive> -- <items>` in workDir (the tree when
    // empty) and returns the archive's path; a failure fails the test and
    // gives an empty path.
    QString pack(const QString& archiveName, const QStringList& options, const QStringList& items,
                 const QString& workDir = QString());

    QString craft(const QString& archiveName, const std::vector<CraftedEntry>& entries);

    // Writes bytes as an archive file of its own and returns its path.
    QString saveArchive(const QString& archiveName, const QByteArray& bytes);

    // extractArchive from the archive file into the target directory.
    bool extract(const QString& archivePath, QString* error = nullptr);

    QString archivesDir_;
};

}  // namespace vexil::test
