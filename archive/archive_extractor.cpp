// 7z extraction on libarchive. libarchive reads the archive through the
// callbacks below and decodes each entry as a stream, so a solid block is never
// held in memory as a whole; every entry's CRC-32 is checked by libarchive when
// its last byte has been decoded.
#include "archive/archive_extractor.h"

#include <QFileInfo>
#include <QIODevice>
#include <QFile>
#include <QRandomGenerator>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vexil {
namespace {

constexpr qint64 kReadBufferSize = 64 * 1024;

struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReadPtr = std::unique_ptr<archive, ArchiveReadDeleter>;

// 7z stores names as UTF-16 and libarchive converts them into the character set
// of the calling thread's locale, which in a program that never called
// setlocale, or runs under LANG=C, is ASCII: every non-ASCII name would be lost.
// While an archive is read, the thread's character set is UTF-8; the rest of the
// process is untouched.
class ScopedUtf8Names {
public:
    ScopedUtf8Names()
    {
        const locale_t base = duplocale(LC_GLOBAL_LOCALE);
        if (base == locale_t(0))
            return;
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (utf8_ == locale_t(0)) {
            freelocale(base);
            return;
        }
        previous_ = uselocale(utf8_);
    }
    ~ScopedUtf8Names()
    {
        if (utf8_ == locale_t(0))
            return;
        uselocale(previous_);
        freelocale(utf8_);
    }
    ScopedUtf8Names(const ScopedUtf8Names&) = delete;
    ScopedUtf8Names& operator=(const ScopedUtf8Names&) = delete;

private:
    locale_t utf8_ = locale_t(0);
    locale_t previous_ = locale_t(0);
};

// The place of an entry inside the target directory, or the reason it is
// refused.
struct EntryPath {
    QString relative;  // cleaned, "/"-separated, never leading outside
    QString refusal;   // empty when the name is acceptable
};

EntryPath resolveEntryName(QString name)
{
    // Archives made on Windows separate with backslashes.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.startsWith(QLatin1Char('/')))
        return {QString(), QStringLiteral("absolute name")};
    const QString cleaned = QDir::cleanPath(name);
    if (cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return {QString(), QStringLiteral("name leads outside the target directory")};
    return {cleaned == QLatin1String(".") ? QString() : cleaned, QString()};
}

// Read, write and search permission stay as the system gives them to new files
// (or as the replaced file had them); an entry stored as executable becomes
// executable for every class that may read it, which carries the umask over.
QFileDevice::Permissions permissionsFor(QFileDevice::Permissions current, bool executable)
{
    using P = QFileDevice::Permission;
    // The "User" flags describe the current user's access, not the mode bits.
    current &= ~QFileDevice::Permissions(P::ReadUser | P::WriteUser | P::ExeUser | P::ExeOwner | P::ExeGroup |
                                         P::ExeOther);
    if (executable) {
        if (current & P::ReadOwner)
            current |= P::ExeOwner;
        if (current & P::ReadGroup)
            current |= P::ExeGroup;
        if (current & P::ReadOther)
            current |= P::ExeOther;
    }
    return current;
}

// A file written under a temporary name beside its destination and renamed
// over it once complete: a reader of the old file (a running program that maps
// it) keeps the old bytes, and an entry that fails leaves neither a partial file
// nor a lost old one. Like opening for writing, it refuses a destination that
// is a directory or read-only. Without commit() the temporary file is removed.
class ReplacingFile {
public:
    explicit ReplacingFile(const QString& destination) : destination_(destination) {}
    ~ReplacingFile()
    {
        if (!committed_ && !file_.fileName().isEmpty()) {
            file_.close();
            QFile::remove(file_.fileName());
        }
    }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    bool open(QString* error)
    {
        // One look at the destination serves the checks here and the
        // permissions in commit().
        const QFileInfo existing(destination_);
        if (existing.isDir()) {
            *error = QStringLiteral("a directory has that name");
            return false;
        }
        if (existing.exists()) {
            if (!existing.isWritable()) {
                *error = QStringLiteral("the existing file is read-only");
                return false;
            }
            replaces_ = true;
            replacedPermissions_ = existing.permissions();
        }
        const QString stem = existing.path() + QStringLiteral("/.") + existing.fileName() + QStringLiteral(".part-");
        for (int attempt = 0; attempt < 16; ++attempt) {
            file_.setFileName(stem + QString::number(QRandomGenerator::global()->generate(), 16));
            // NewOnly: never reuse a file that someone else put there.
            if (file_.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                return true;
            if (!file_.exists())
                break;
        }
        *error = file_.errorString();
        file_.setFileName(QString());
        return false;
    }

    bool write(const char* data, qint64 size)
    {
        if (file_.write(data, size) == size)
            return true;
        writeError_ = file_.errorString();
        return false;
    }

    bool writeZeros(qint64 count)
    {
        static const QByteArray zeros(64 * 1024, '\0');
        while (count > 0) {
            const qint64 step = std::min<qint64>(count, zeros.size());
            if (!write(zeros.constData(), step))
                return false;
            count -= step;
        }
        return true;
    }

    // Sets the permissions (those of the replaced file, else those of a new
    // file; see permissionsFor), closes, and renames over the destination.
    // Reports every write error since open().
    bool commit(bool executable, QString* error)
    {
        // A new file that is not executable already has the permissions it
        // is to keep: the system gave them when it was created.
        if (replaces_ || executable)
            file_.setPermissions(permissionsFor(replaces_ ? replacedPermissions_ : file_.permissions(), executable));
        // A successful close() forgets an earlier failed write, so that is
        // remembered apart.
        if (writeError_.isEmpty() && !file_.flush())
            writeError_ = file_.errorString();
        file_.close();
        if (writeError_.isEmpty() && file_.error() != QFileDevice::NoError)
            writeError_ = file_.errorString();
        if (!writeError_.isEmpty()) {
            *error = writeError_;
            return false;
        }
        if (std::rename(QFile::encodeName(file_.fileName()).constData(),
                        QFile::encodeName(destination_).constData()) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    const QString destination_;
    QFile file_;
    bool replaces_ = false;
    QFileDevice::Permissions replacedPermissions_;
    QString writeError_;
    bool committed_ = false;
};

// Creates the directories that are to hold files, remembering the last one:
// entries of one directory follow each other in an archive, and asking the
// file system again for each of many small files costs more than writing them.
class ParentDirectories {
public:
    explicit ParentDirectories(const QDir& target) : target_(target) {}

    void ensure(const QString& directory)
    {
        if (directory == last_)
            return;
        target_.mkpath(directory);  // a failure shows when the file is opened
        last_ = directory;
    }

private:
    const QDir& target_;
    QString last_;
};

class ArchiveExtractor {
public:
    ArchiveExtractor(QIODevice& source, const QDir& target)
        : source_(source), target_(target.absolutePath()), origin_(source.pos()), readBuffer_(kReadBufferSize, '\0')
    {
    }

    bool run()
    {
        if (!open())
            return false;
        for (;;) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(archive_.get(), &entry);
            if (rc == ARCHIVE_EOF)
                return true;
            if (rc != ARCHIVE_OK)
                return fail(QStringLiteral("damaged or truncated archive: %1").arg(archiveError()));
            if (!extractEntry(entry))
                return false;
        }
    }

    const QString& error() const { return error_; }

private:
    bool open()
    {
        if (!source_.isOpen() || !source_.isReadable())
            return fail(QStringLiteral("the archive is not open for reading"));
        archive_.reset(archive_read_new());
        if (!archive_)
            return fail(QStringLiteral("out of memory"));
        archive* a = archive_.get();
        archive_read_support_format_7zip(a);
        archive_read_set_callback_data(a, this);
        archive_read_set_read_callback(a, &ArchiveExtractor::readCallback);
        // The 7z reader needs to seek: the archive's directory sits at its end.
        if (!source_.isSequential()) {
            archive_read_set_seek_callback(a, &ArchiveExtractor::seekCallback);
            archive_read_set_skip_callback(a, &ArchiveExtractor::skipCallback);
        }
        if (archive_read_open1(a) != ARCHIVE_OK)
            return fail(QStringLiteral("not a readable 7z archive: %1").arg(archiveError()));
        return true;
    }

    bool extractEntry(archive_entry* entry)
    {
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName)
            return fail(QStringLiteral("an entry has a name that cannot be read"));
        const QString name = QString::fromUtf8(rawName);

        const EntryPath path = resolveEntryName(name);
        if (!path.refusal.isEmpty())
            return fail(QStringLiteral("refused entry \"%1\": %2").arg(name, path.refusal));
        // No archive may place a link, whatever it points at.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return fail(QStringLiteral("refused entry \"%1\": a link").arg(name));

        const QString destination = path.relative.isEmpty() ? target_.path() : target_.filePath(path.relative);
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            // As with any directory, a failure shows when a file is to be written into it.
            target_.mkpath(destination);
            return true;
        case AE_IFREG:
            return extractFile(entry, name, destination);
        default:
            return fail(QStringLiteral("refused entry \"%1\": neither a directory nor a regular file").arg(name));
        }
    }

    bool extractFile(archive_entry* entry, const QString& name, const QString& destination)
    {
        parents_.ensure(QFileInfo(destination).path());
        ReplacingFile file(destination);
        QString problem;
        if (!file.open(&problem))
            return fail(QStringLiteral("cannot write \"%1\": %2").arg(destination, problem));

        qint64 written = 0;
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(archive_.get(), &block, &size, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            // ARCHIVE_WARN here is a CRC mismatch: the bytes are not the archived ones.
            if (rc != ARCHIVE_OK)
                return fail(QStringLiteral("damaged entry \"%1\": %2").arg(name, archiveError()));
            // 7z has no holes, but a block that starts past the bytes written
            // so far must not shift the rest of the file.
            if (offset > written && !file.writeZeros(offset - written))
                break;
            if (!file.write(static_cast<const char*>(block), qint64(size)))
                break;
            written = offset + qint64(size);
        }
        const bool executable = (archive_entry_perm(entry) & 0111) != 0;
        if (!file.commit(executable, &problem))
            return fail(QStringLiteral("cannot write \"%1\": %2").arg(destination, problem));
        return true;
    }

    bool fail(const QString& reason)
    {
        error_ = reason;
        std::printf("extractArchive: %s\n", reason.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }

    QString archiveError() const
    {
        const char* text = archive_ ? archive_error_string(archive_.get()) : nullptr;
        return text ? QString::fromLocal8Bit(text) : QStringLiteral("no further detail");
    }

    // libarchive callbacks; positions are relative to where the device stood
    // when extraction started.
    static la_ssize_t readCallback(archive* a, void* data, const void** buffer)
    {
        auto* self = static_cast<ArchiveExtractor*>(data);
        *buffer = self->readBuffer_.constData();
        const qint64 count = self->source_.read(self->readBuffer_.data(), self->readBuffer_.size());
        if (count < 0) {
            archive_set_error(a, EIO, "read error: %s",
                              self->source_.errorString().toLocal8Bit().constData());
            return -1;
        }
        return la_ssize_t(count);
    }

    static la_int64_t seekCallback(archive*, void* data, la_int64_t offset, int whence)
    {
        auto* self = static_cast<ArchiveExtractor*>(data);
        QIODevice& device = self->source_;
        qint64 base = 0;
        switch (whence) {
        case SEEK_SET:
            base = self->origin_;
            break;
        case SEEK_CUR:
            base = device.pos();
            break;
        case SEEK_END:
            base = device.size();
            break;
        default:
            return ARCHIVE_FATAL;
        }
        const qint64 position = base + offset;
        if (position < self->origin_ || !device.seek(position))
            return ARCHIVE_FATAL;
        return device.pos() - self->origin_;
    }

    static la_int64_t skipCallback(archive*, void* data, la_int64_t request)
    {
        auto* self = static_cast<ArchiveExtractor*>(data);
        QIODevice& device = self->source_;
        const qint64 step = std::clamp<qint64>(device.size() - device.pos(), 0, request);
        if (!device.seek(device.pos() + step))
            return 0;
        return step;
    }

    QIODevice& source_;
    const QDir target_;
    const qint64 origin_;
    QByteArray readBuffer_;
    ArchiveReadPtr archive_;
    ParentDirectories parents_{target_};
    QString error_;
};

}  // namespace

bool extractArchive(QIODevice& source, const QDir& target, QString* error)
{
    const ScopedUtf8Names utf8Names;
    ArchiveExtractor extractor(source, target);
    const bool ok = extractor.run();
    if (!ok && error)
        *error = extractor.error();
    return ok;
}

}  // namespace vexil
