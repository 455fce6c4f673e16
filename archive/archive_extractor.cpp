// 7z extraction on libarchive. libarchive reads the archive through the
// callbacks below and decodes each entry as a stream, so a solid block is never
// held in memory as a whole; every entry's CRC-32 is checked by libarchive when
// its last byte has been decoded.
//
// An archive of several independent solid blocks is shared out: each thread
// takes some of the blocks, and for each run of adjacent blocks among them it
// opens a libarchive reader of its own that steps over the entries before the
// run (libarchive seeks past the packed data of a block it has not started,
// without decoding it) and stops after the run's last entry, so every block
// is decoded once, by one reader.
#include "archive/archive_extractor.h"

#include "archive/block_map.h"
#include "platform/confined_directory.h"
#include "platform/files.h"
#include "platform/memory.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QIODevice>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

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

// Why an entry may not be extracted (empty when it may), with its name and
// its place in the target directory.
QString refusalOf(archive_entry* entry, QString* name, EntryPath* path)
{
    const char* rawName = archive_entry_pathname_utf8(entry);
    if (!rawName)
        return QStringLiteral("an entry has a name that cannot be read");
    *name = QString::fromUtf8(rawName);
    *path = resolveEntryName(*name);
    if (!path->refusal.isEmpty())
        return QStringLiteral("refused entry \"%1\": %2").arg(*name, path->refusal);
    // No archive may place a link, whatever it points at.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return QStringLiteral("refused entry \"%1\": a link").arg(*name);
    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
        return QString();
    case AE_IFREG:
        if (path->relative.isEmpty())
            return QStringLiteral("refused entry \"%1\": a file in place of the target directory").arg(*name);
        return QString();
    default:
        return QStringLiteral("refused entry \"%1\": neither a directory nor a regular file").arg(*name);
    }
}

// One libarchive reader of the archive. It reads the device itself, or,
// given the device's file descriptor, reads that file at positions of its
// own, so that readers on several threads can share the one open file.
class ArchiveReader {
public:
    // `size`: the archive's bytes from `origin` on.
    ArchiveReader(QIODevice& device, qint64 origin, qint64 size, int fd)
        : device_(device), origin_(origin), size_(size), fd_(fd), buffer_(kReadBufferSize, '\0')
    {
    }

    bool open(QString* error)
    {
        if (fd_ < 0 && (!device_.isOpen() || !device_.isReadable())) {
            *error = QStringLiteral("the archive is not open for reading");
            return false;
        }
        archive_.reset(archive_read_new());
        if (!archive_) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        archive* a = archive_.get();
        archive_read_support_format_7zip(a);
        archive_read_set_callback_data(a, this);
        archive_read_set_read_callback(a, &ArchiveReader::readCallback);
        // The 7z reader needs to seek: the archive's directory sits at its end.
        if (fd_ >= 0 || !device_.isSequential()) {
            archive_read_set_seek_callback(a, &ArchiveReader::seekCallback);
            archive_read_set_skip_callback(a, &ArchiveReader::skipCallback);
        }
        if (archive_read_open1(a) != ARCHIVE_OK) {
            *error = QStringLiteral("not a readable 7z archive: %1").arg(errorText());
            return false;
        }
        return true;
    }

    archive* get() const { return archive_.get(); }

    QString errorText() const
    {
        const char* text = archive_ ? archive_error_string(archive_.get()) : nullptr;
        return text ? QString::fromLocal8Bit(text) : QStringLiteral("no further detail");
    }

private:
    qint64 size() const { return size_; }

    // libarchive callbacks; positions are relative to where the device stood
    // when extraction started.
    static la_ssize_t readCallback(archive* a, void* data, const void** buffer)
    {
        auto* self = static_cast<ArchiveReader*>(data);
        *buffer = self->buffer_.constData();
        if (self->fd_ >= 0) {
            QString problem;
            const qint64 count = readFileAt(self->fd_, self->origin_ + self->position_, self->buffer_.data(),
                                            self->buffer_.size(), &problem);
            if (count < 0) {
                archive_set_error(a, EIO, "read error: %s", problem.toLocal8Bit().constData());
                return -1;
            }
            self->position_ += count;
            return la_ssize_t(count);
        }
        const qint64 count = self->device_.read(self->buffer_.data(), self->buffer_.size());
        if (count < 0) {
            archive_set_error(a, EIO, "read error: %s", self->device_.errorString().toLocal8Bit().constData());
            return -1;
        }
        return la_ssize_t(count);
    }

    static la_int64_t seekCallback(archive*, void* data, la_int64_t offset, int whence)
    {
        auto* self = static_cast<ArchiveReader*>(data);
        qint64 base = 0;
        switch (whence) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = self->position();
            break;
        case SEEK_END:
            base = self->size();
            break;
        default:
            return ARCHIVE_FATAL;
        }
        const qint64 position = base + offset;
        if (position < 0 || !self->moveTo(position))
            return ARCHIVE_FATAL;
        return self->position();
    }

    static la_int64_t skipCallback(archive*, void* data, la_int64_t request)
    {
        auto* self = static_cast<ArchiveReader*>(data);
        const qint64 from = self->position();
        const qint64 step = std::clamp<qint64>(self->size() - from, 0, request);
        if (!self->moveTo(from + step))
            return 0;
        return step;
    }

    qint64 position() const { return fd_ >= 0 ? position_ : device_.pos() - origin_; }

    bool moveTo(qint64 position)
    {
        if (fd_ >= 0) {
            position_ = position;
            return true;
        }
        return device_.seek(origin_ + position);
    }

    QIODevice& device_;  // read only without a descriptor
    const qint64 origin_;
    const qint64 size_;
    const int fd_;
    qint64 position_ = 0;  // with a descriptor
    QByteArray buffer_;
    ArchiveReadPtr archive_;
};

// What the first pass learnt of an entry.
struct ListedEntry {
    QString relative;
    bool file = false;
    qint64 size = 0;
};

// Writes the entries of one reader into the target: directories as listed,
// each file under a temporary name renamed into place when its last byte is
// in and its CRC matched. Stops early when `stop` is raised by another reader.
class EntryWriter {
public:
    EntryWriter(ArchiveReader& reader, ConfinedDirectory& destination, const QString& target,
                const std::atomic<bool>& stop)
        : reader_(reader), destination_(destination), target_(target), stop_(stop)
    {
    }

    // The entries from `first` up to `end` (exclusive; -1: all that follow).
    bool run(int first, int end)
    {
        for (int index = 0; end < 0 || index < end; ++index) {
            if (stop_)
                return stopped();
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(reader_.get(), &entry);
            if (rc == ARCHIVE_EOF && end < 0)
                return true;
            if (rc != ARCHIVE_OK)
                return fail(QStringLiteral("damaged or truncated archive: %1").arg(reader_.errorText()));
            if (index >= first && !extractEntry(entry))
                return false;
        }
        return true;
    }

    const QString& error() const { return error_; }
    bool stoppedByOthers() const { return stoppedByOthers_; }

private:
    bool extractEntry(archive_entry* entry)
    {
        QString name;
        EntryPath path;
        const QString refusal = refusalOf(entry, &name, &path);
        if (!refusal.isEmpty())
            return fail(refusal);
        QString problem;
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            if (!destination_.makePath(path.relative, &problem))
                return fail(QStringLiteral("cannot extract \"%1\": %2").arg(name, problem));
            return true;
        }
        return extractFile(entry, name, path.relative);
    }

    bool extractFile(archive_entry* entry, const QString& name, const QString& relative)
    {
        const QString destination = target_ + QLatin1Char('/') + relative;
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
            if (stop_)
                return stopped();
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(reader_.get(), &block, &size, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            // ARCHIVE_WARN here is a CRC mismatch: the bytes are not the archived ones.
            if (rc != ARCHIVE_OK)
                return fail(QStringLiteral("damaged entry \"%1\": %2").arg(name, reader_.errorText()));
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
        return false;
    }

    bool stopped()
    {
        stoppedByOthers_ = true;
        return false;
    }

    ArchiveReader& reader_;
    ConfinedDirectory& destination_;
    const QString target_;  // a copy per thread
    const std::atomic<bool>& stop_;
    QString error_;
    bool stoppedByOthers_ = false;
};

// Entries `first` up to `end` (exclusive; -1: all that follow), read by one reader.
struct EntryRun {
    int first = 0;
    int end = -1;
};

// What one reader thread extracts, run after run.
using ReaderShare = std::vector<EntryRun>;

// Decoding costs by the packed byte, writing by the unpacked one.
qint64 blockWeight(const BlockMap::Block& block)
{
    return block.packedBytes + block.unpackedBytes / 8;
}

class ArchiveExtractor {
public:
    ArchiveExtractor(QIODevice& source, const QDir& target, int readers)
        : source_(source), target_(target.absolutePath()), origin_(source.pos()), size_(source.size() - origin_),
          readers_(readers)
    {
        // Readers of their own need the file behind the device.
        if (auto* file = qobject_cast<QFileDevice*>(&source); file && file->isOpen() && file->isReadable()
                                                               && !file->isSequential())
            fd_ = file->handle();
    }

    bool run()
    {
        QString problem;
        if (!destination_.open(target_.path(), &problem))
            return fail(problem);
        std::vector<ListedEntry> entries;
        if (!list(&entries))
            return false;
        const std::vector<ReaderShare> shares = plan(entries);
        readersUsed_ = int(shares.size());
        if (shares.size() > 1)
            return runParallel(shares);
        // The listing read every header; a second pass reads the data.
        if (fd_ < 0 && !source_.seek(origin_))
            return fail(QStringLiteral("cannot read the archive again: %1").arg(source_.errorString()));
        ArchiveReader reader(source_, origin_, size_, fd_);
        if (!reader.open(&problem))
            return fail(problem);
        const std::atomic<bool> never{false};
        EntryWriter writer(reader, destination_, target_.path(), never);
        return writer.run(0, -1) || fail(writer.error());
    }

    const QString& error() const { return error_; }
    int readersUsed() const { return readersUsed_; }

private:
    // Reads every header without decoding (libarchive skips the data of a 7z
    // folder it has not started): refuses the archive for any entry it would
    // refuse while writing, so that nothing at all is written then, and
    // compares the sizes the entries declare with the free space of the target.
    bool list(std::vector<ListedEntry>* entries)
    {
        ArchiveReader reader(source_, origin_, size_, fd_);
        QString problem;
        if (!reader.open(&problem))
            return fail(problem);
        qint64 declared = kSpaceHeadroom;
        for (;;) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(reader.get(), &entry);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc != ARCHIVE_OK)
                return fail(QStringLiteral("damaged or truncated archive: %1").arg(reader.errorText()));
            QString name;
            EntryPath path;
            const QString refusal = refusalOf(entry, &name, &path);
            if (!refusal.isEmpty())
                return fail(refusal);
            const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            if (size < 0 || declared > std::numeric_limits<qint64>::max() / 2 - size)
                return fail(QStringLiteral("damaged archive: an entry declares an impossible size"));
            declared += size + kSpacePerEntry;
            entries->push_back({path.relative, archive_entry_filetype(entry) == AE_IFREG, size});
        }
        const qint64 free = destination_.freeBytes();
        if (free >= 0 && free < declared)
            return fail(QStringLiteral("not enough free space in \"%1\": the archive needs %2, %3 are free")
                            .arg(target_.path(), megabytes(declared), megabytes(free)));
        return true;
    }

    // Each reader's share of the entries, as runs of adjacent entries: the
    // entries of the blocks shareBlocks gives it, an entry without bytes going
    // with the block before it. One share (the whole archive for one reader)
    // when the archive has one block, the header's map does not match what
    // libarchive listed, or two entries write the same file (then their order
    // decides which one stays).
    std::vector<ReaderShare> plan(const std::vector<ListedEntry>& entries)
    {
        const std::vector<ReaderShare> whole{{EntryRun{0, -1}}};
        const int readers = readers_ > 0 ? readers_ : usableProcessors();
        if (readers < 2 || fd_ < 0)
            return whole;
        const std::optional<BlockMap> map = readBlockMap(
            [this](qint64 offset, char* buffer, qint64 size) {
                QString ignored;
                return readFileAt(fd_, origin_ + offset, buffer, size, &ignored) == size;
            },
            size_);
        if (!map || map->blocks.size() < 2 || map->entryBlock.size() != entries.size())
            return whole;
        QSet<QString> files;
        int lastBlock = -1;
        for (size_t i = 0; i < entries.size(); ++i) {
            const int block = map->entryBlock[i];
            if ((block >= 0 && (block < lastBlock || map->entrySize[i] != entries[i].size))
                || (block < 0 && entries[i].size != 0))
                return whole;
            lastBlock = std::max(lastBlock, block);
            if (entries[i].file) {
                if (files.contains(entries[i].relative))
                    return whole;
                files.insert(entries[i].relative);
            }
        }
        // The first entry of each block's run; the last run reaches the end.
        const int blocks = int(map->blocks.size());
        std::vector<int> start(size_t(blocks), 0);
        for (int b = 1, entry = 0; b < blocks; ++b) {
            while (entry < int(entries.size()) && map->entryBlock[size_t(entry)] < b)
                ++entry;
            start[size_t(b)] = entry;
        }
        std::vector<qint64> weights;
        for (const BlockMap::Block& block : map->blocks)
            weights.push_back(blockWeight(block));
        std::vector<ReaderShare> shares;
        for (const std::vector<int>& owned : shareBlocks(weights, readers)) {
            ReaderShare share;
            for (size_t i = 0; i < owned.size();) {
                size_t last = i;
                while (last + 1 < owned.size() && owned[last + 1] == owned[last] + 1)
                    ++last;
                const int first = start[size_t(owned[i])];
                const int end = owned[last] + 1 < blocks ? start[size_t(owned[last]) + 1] : -1;
                if (end < 0 || end > first)
                    share.push_back({first, end});
                i = last + 1;
            }
            if (!share.empty())
                shares.push_back(std::move(share));
        }
        return shares;
    }

    // One thread per share, the first share on this thread; a fresh reader
    // for each run, so that a thread holds one decoder at a time. The first
    // failure raises `stop` for the others, which leave their file being
    // written unfinished (it is removed) and stop.
    bool runParallel(const std::vector<ReaderShare>& shares)
    {
        struct Outcome {
            int failedRun = -1;  // first entry of the run that failed by itself
            QString error;
        };
        std::vector<Outcome> outcomes(shares.size());
        std::atomic<bool> stop{false};
        const QString targetPath = target_.path();
        auto extractShare = [&](size_t i, ConfinedDirectory& destination) {
            for (const EntryRun& run : shares[i]) {
                ArchiveReader reader(source_, origin_, size_, fd_);
                EntryWriter writer(reader, destination, targetPath, stop);
                QString problem;
                if (!reader.open(&problem) || !writer.run(run.first, run.end)) {
                    if (!writer.stoppedByOthers()) {
                        outcomes[i].failedRun = run.first;
                        outcomes[i].error = problem.isEmpty() ? writer.error() : problem;
                    }
                    stop = true;
                    return;
                }
            }
        };
        std::vector<std::thread> threads;
        for (size_t i = 1; i < shares.size(); ++i) {
            try {
                threads.emplace_back([&, i] {
                    const ScopedUtf8Names utf8Names;
                    ConfinedDirectory destination;
                    QString problem;
                    if (!destination.openSame(destination_, &problem)) {
                        outcomes[i] = {shares[i].front().first, problem};
                        stop = true;
                        return;
                    }
                    extractShare(i, destination);
                });
            } catch (const std::system_error& e) {
                outcomes[i] = {shares[i].front().first,
                               QStringLiteral("cannot start a reader: %1").arg(QString::fromLocal8Bit(e.what()))};
                stop = true;
                break;
            }
        }
        extractShare(0, destination_);
        for (std::thread& thread : threads)
            thread.join();
        // The failure of the earliest entry is the one a single reader would have met.
        const Outcome* first = nullptr;
        for (const Outcome& outcome : outcomes) {
            if (outcome.failedRun >= 0 && (!first || outcome.failedRun < first->failedRun))
                first = &outcome;
        }
        return first ? fail(first->error) : true;
    }

    bool fail(const QString& reason)
    {
        error_ = reason;
        return false;
    }

    QIODevice& source_;
    const QDir target_;
    const qint64 origin_;
    const qint64 size_;
    const int readers_;
    int fd_ = -1;
    int readersUsed_ = 0;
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

bool extractArchive(QIODevice& source, const QDir& target, QString* error, int readers, int* readersUsed)
{
    // Each reader's dictionary leaves the process with its reader, so that
    // extractions one after another never hold more than the ones running.
    returnLargeBlocksToTheSystem();
    const ScopedUtf8Names utf8Names;
    ArchiveExtractor extractor(source, target, readers);
    const bool ok = extractor.run();
    if (readersUsed)
        *readersUsed = extractor.readersUsed();
    if (ok)
        return true;
    std::fprintf(stderr, "extractArchive: %s\n", extractor.error().toUtf8().constData());
    if (error)
        *error = extractor.error();
    return false;
}

}  // namespace vexil
