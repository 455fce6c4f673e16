// 7z extraction on libarchive. libarchive reads the archive through the
// callbacks below and decodes each entry as a stream, so a solid block is never
// held in memory as a whole; every entry's CRC-32 is checked by libarchive when
// its last byte has been decoded.
#include "archive/archive_extractor.h"

#include "platform/confined_directory.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QIODevice>
#include <QFile>
#include <QRegularExpression>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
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

// Room beyond the sizes an archive declares: each file and directory takes
// part of a block more than its bytes, and the system needs some air.
constexpr qint64 kSpacePerEntry = 4096;
constexpr qint64 kSpaceHeadroom = 8 * 1024 * 1024;

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

// The mode a written file gets: the read and write permission of the file it
// replaces, else those the system gave the new file (which carry the umask);
// an entry stored as executable becomes executable for every class that may
// read it. No other bit is ever set.
unsigned modeFor(unsigned current, bool executable)
{
    unsigned mode = current & 0666u;
    if (executable)
        mode |= (mode & 0444u) >> 2;
    return mode;
}

class ArchiveExtractor {
public:
    ArchiveExtractor(QIODevice& source, const QDir& target)
        : source_(source), target_(target.absolutePath()), origin_(source.pos()), readBuffer_(kReadBufferSize, '\0')
    {
    }

    bool run()
    {
        QString problem;
        if (!destination_.open(target_.path(), &problem))
            return fail(problem);
        if (!open() || !checkFreeSpace())
            return false;
        // The listing read every header; a second pass reads the data.
        if (!source_.seek(origin_) || !open())
            return fail(QStringLiteral("cannot read the archive again: %1").arg(source_.errorString()));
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

    // Lists the entries without decoding them (libarchive skips the data of a
    // 7z folder it has not started) and compares the sizes they declare with
    // the free space of the target.
    bool checkFreeSpace()
    {
        qint64 declared = kSpaceHeadroom;
        for (;;) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(archive_.get(), &entry);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc != ARCHIVE_OK)
                return fail(QStringLiteral("damaged or truncated archive: %1").arg(archiveError()));
            const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            if (size < 0 || declared > std::numeric_limits<qint64>::max() / 2 - size)
                return fail(QStringLiteral("damaged archive: an entry declares an impossible size"));
            declared += size + kSpacePerEntry;
        }
        const qint64 free = destination_.freeBytes();
        if (free >= 0 && free < declared)
            return fail(QStringLiteral("not enough free space in \"%1\": the archive needs %2, %3 are free")
                            .arg(target_.path(), megabytes(declared), megabytes(free)));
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

        QString problem;
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            if (!destination_.makePath(path.relative, &problem))
                return fail(QStringLiteral("cannot extract \"%1\": %2").arg(name, problem));
            return true;
        case AE_IFREG:
            if (path.relative.isEmpty())
                return fail(QStringLiteral("refused entry \"%1\": a file in place of the target directory").arg(name));
            return extractFile(entry, name, path.relative);
        default:
            return fail(QStringLiteral("refused entry \"%1\": neither a directory nor a regular file").arg(name));
        }
    }

    bool extractFile(archive_entry* entry, const QString& name, const QString& relative)
    {
        const QString destination = target_.filePath(relative);
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        QString problem;
        if (slash > 0 && !destination_.makePath(relative.left(slash), &problem))
            return fail(QStringLiteral("cannot write \"%1\": %2").arg(destination, problem));
        const ConfinedDirectory::Look existing = destination_.look(relative);
        switch (existing.kind) {
        case ConfinedDirectory::Kind::Missing:
        case ConfinedDirectory::Kind::File:
            break;
        case ConfinedDirectory::Kind::Directory:
            return fail(QStringLiteral("cannot write \"%1\": a directory has that name").arg(destination));
        case ConfinedDirectory::Kind::Link:
            return fail(QStringLiteral("cannot write \"%1\": a symbolic link is in the way; links are never followed")
                            .arg(destination));
        default:
            return fail(QStringLiteral("cannot write \"%1\": something other than a file has that name").arg(destination));
        }
        const bool replaces = existing.kind == ConfinedDirectory::Kind::File;
        if (replaces && !existing.writable)
            return fail(QStringLiteral("cannot write \"%1\": the existing file is read-only").arg(destination));

        ConfinedDirectory::StagedFile file(destination_);
        if (!file.create(relative, &problem))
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
            if (offset > written && !writeZeros(file, offset - written, &problem))
                return fail(QStringLiteral("cannot write \"%1\": %2").arg(destination, problem));
            if (!file.write(static_cast<const char*>(block), qint64(size), &problem))
                return fail(QStringLiteral("cannot write \"%1\": %2").arg(destination, problem));
            written = offset + qint64(size);
        }
        const bool executable = (archive_entry_perm(entry) & 0111) != 0;
        if (!file.commit(modeFor(replaces ? existing.mode : file.mode(), executable), &problem))
            return fail(QStringLiteral("cannot write \"%1\": %2").arg(destination, problem));
        return true;
    }

    static bool writeZeros(ConfinedDirectory::StagedFile& file, qint64 count, QString* problem)
    {
        static const QByteArray zeros(64 * 1024, '\0');
        while (count > 0) {
            const qint64 step = std::min<qint64>(count, zeros.size());
            if (!file.write(zeros.constData(), step, problem))
                return false;
            count -= step;
        }
        return true;
    }

    bool fail(const QString& reason)
    {
        error_ = reason;
        std::fprintf(stderr, "extractArchive: %s\n", reason.toUtf8().constData());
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
    ConfinedDirectory destination_;
    QString error_;
};

}  // namespace

void removeExtractionLeftovers(const QDir& target)
{
    // The form of the staged files' names (".NAME.part-RANDOM").
    static const QRegularExpression leftover(QStringLiteral("^\\..+\\.part-[0-9a-f]+$"));
    QDirIterator it(target.absolutePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (leftover.match(it.fileName()).hasMatch())
            QFile::remove(it.filePath());
    }
}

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
