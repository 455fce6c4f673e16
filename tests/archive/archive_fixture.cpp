/*
 * Test helpers for the archive extractor: deterministic file contents, a sorted listing of a tree,
 * and a fixture whose temporary home holds a source tree, an archives directory and an extraction
 * target. A test writes files with writeTreeFile and turns them into an archive with pack (the
 * external 7zz tool), craft (libarchive's 7z writer) or saveArchive (raw bytes). It then calls
 * extract and compares listTree and readAll of target and tree. The archive helpers report trouble
 * through ADD_FAILURE and an empty path, so callers check for an empty result before going on.
 */
#include "archive_fixture.h"

#include "archive/archive_extractor.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace vexil::test {

QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes;
    bytes.reserve(size);
    quint32 state = seed;
    while (bytes.size() < size) {
        // Linear congruential step on 32-bit unsigned state; unsigned wrap-around is defined, so a
        // given seed always yields the same bytes.
        state = state * 1664525u + 1013904223u;
        // Runs of a few repeated words between random bytes.
        if ((state >> 28) < 6) {
            // The top four bits choose the phrase in 6 of their 16 values.
            bytes.append("vexil package data ");
        } else {
            // Otherwise one byte is taken from bits 16 to 23 of the state.
            bytes.append(char(state >> 16));
        }
    }
    // The phrase can overshoot: with size 10 the first phrase alone adds 19 bytes, which are cut
    // back here to 10.
    bytes.truncate(size);
    return bytes;
}

QStringList listTree(const QString& root)
{
    QStringList entries;
    // Hidden and System are included so that dot files and special files such as pipes or device
    // nodes written by an extraction show up in the listing.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // A symlink to a directory gets no slash, which tells it apart from a real directory.
        entries << base.relativeFilePath(path) + (info.isDir() && !info.isSymLink() ? QStringLiteral("/") : QString());
    }
    // Sorting removes the iterator's order, so two listings can be compared for equality.
    entries.sort();
    return entries;
}

QByteArray readAll(const QString& path)
{
    // A file that cannot be opened reads as empty, the same as an empty file.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void ArchiveTest::SetUp()
{
    // Only the archives path is kept; tree and target are rebuilt from the home root by treePath
    // and targetPath.
    archivesDir_ = home_.makeDir(QStringLiteral("archives"));
    home_.makeDir(QStringLiteral("tree"));
    home_.makeDir(QStringLiteral("target"));
}

QString ArchiveTest::treePath(const QString& relative) const
{
    const QString root = home_.root() + QStringLiteral("/tree");
    return relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
}

QString ArchiveTest::targetPath(const QString& relative) const
{
    const QString root = home_.root() + QStringLiteral("/target");
    return relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
}

void ArchiveTest::writeTreeFile(const QString& relative, const QByteArray& data, QFileDevice::Permissions permissions)
{
    const QString path = treePath(relative);
    // Parents are made first so that nested names like part3/data3.bin can be written into a fresh
    // tree.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
    file.close();
    // The default empty set leaves the mode the file got on creation; permissions are applied
    // after closing, so a read-only mode cannot block the write.
    if (permissions) {
        ASSERT_TRUE(QFile::setPermissions(path, permissions));
    }
}

QString ArchiveTest::pack(const QString& archiveName, const QStringList& options, const QStringList& items,
                          const QString& workDir)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("7zz"));
    if (program.isEmpty()) {
        ADD_FAILURE() << "7zz is missing (Debian package 7zip)";
        return QString();
    }
    const QString archive = archivesDir_ + QLatin1Char('/') + archiveName;
    QProcess process;
    // Items are named relative to this directory, while the archive path is absolute and is not
    // affected by it.
    process.setWorkingDirectory(workDir.isEmpty() ? treePath() : workDir);
    // Merged channels let the failure message show the tool's output and its errors together.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The a command adds to an existing archive of the same name, -bd drops the progress indicator
    // and -y answers prompts; -- ends switch parsing, so an item beginning with a dash is taken as
    // a name.
    process.start(program, QStringList{QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-y")} + options +
                               QStringList{archive, QStringLiteral("--")} + items);
    // A timeout, a crash or a nonzero exit code each count as failure.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "7zz failed: " << process.readAll().toStdString();
        return QString();
    }
    return archive;
}

QString ArchiveTest::craft(const QString& archiveName, const std::vector<CraftedEntry>& entries)
{
    const QString path = archivesDir_ + QLatin1Char('/') + archiveName;
    // The deleters let every early return free the writer and the current entry.
    struct WriteDeleter {
        void operator()(archive* a) const { archive_write_free(a); }
    };
    struct EntryDeleter {
        void operator()(archive_entry* e) const { archive_entry_free(e); }
    };
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_new());
    archive_write_set_format_7zip(writer.get());
    if (archive_write_open_filename(writer.get(), QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        ADD_FAILURE() << archive_error_string(writer.get());
        return QString();
    }
    for (const CraftedEntry& crafted : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), crafted.name.toUtf8().constData());
        switch (crafted.kind) {
        case CraftedEntry::Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            // Only regular files carry a size; other kinds keep size 0, so no data follows their
            // header.
            archive_entry_set_size(entry.get(), crafted.data.size());
            break;
        case CraftedEntry::Kind::Directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
        case CraftedEntry::Kind::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink_utf8(entry.get(), crafted.linkTarget.toUtf8().constData());
            break;
        case CraftedEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            archive_entry_set_perm(entry.get(), 0666);
            archive_entry_set_rdev(entry.get(), 0x0103);  // 1:3, the null device
            break;
        case CraftedEntry::Kind::Fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            archive_entry_set_perm(entry.get(), 0666);
            break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            ADD_FAILURE() << archive_error_string(writer.get());
            return QString();
        }
        if (crafted.kind == CraftedEntry::Kind::File && !crafted.data.isEmpty())
            archive_write_data(writer.get(), crafted.data.constData(), size_t(crafted.data.size()));
    }
    // Closing finishes the archive, and its failure still fails the test even when every header
    // was accepted.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        ADD_FAILURE() << archive_error_string(writer.get());
        return QString();
    }
    return path;
}

QString ArchiveTest::saveArchive(const QString& archiveName, const QByteArray& bytes)
{
    const QString path = archivesDir_ + QLatin1Char('/') + archiveName;
    QFile file(path);
    // A short write counts as failure, the same as an open error.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return QString();
    }
    // The file is closed by its destructor on return, so the bytes are on disk before a caller
    // opens the path.
    return path;
}

bool ArchiveTest::extract(const QString& archivePath, QString* error)
{
    QFile source(archivePath);
    if (!source.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << archivePath.toStdString();
        return false;
    }
    // No reader count is passed, so the extractor's default applies; the target directory already
    // exists from SetUp.
    return extractArchive(source, QDir(targetPath()), error);
}

}  // namespace vexil::test
