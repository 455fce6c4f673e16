// File moves on Linux: rename(2), or renameat2 with RENAME_NOREPLACE when an
// existing target must be kept, then fsync of the target's directory so the
// move survives a crash (the write-through of the move). Removal walks
// directories by descriptor (openat with O_NOFOLLOW, unlinkat), so a link is
// never followed. Copies go through copy_file_range, which lets the kernel
// (or the file system, by sharing extents) move the bytes; syncfs waits for a
// whole file system at once.
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexil {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

void syncDirectoryOf(const QString& path)
{
    const FileDescriptor fd(::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

bool copyBytes(int from, int to)
{
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        break;  // not offered between these files: copy through a buffer
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// Removes the entry `name` of the directory parentFd, descending into a real
// directory and never through a link.
bool removeEntry(int parentFd, const char* name)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    // O_NOFOLLOW: a directory swapped for a link after the look above is not entered.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return false;
    }
    bool removedAll = true;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        removedAll = removeEntry(::dirfd(directory), entry->d_name) && removedAll;
    }
    ::closedir(directory);
    return (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && removedAll;
}

}  // namespace

bool removeTree(const QString& path)
{
    const QFileInfo info(QDir::cleanPath(path));
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    const int parent = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno == ENOENT;
    const bool removed = removeEntry(parent, name.constData());
    ::close(parent);
    return removed;
}

bool moveFile(const QString& source, const QString& target, bool replaceExisting)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    const int result = replaceExisting
                           ? ::rename(from.constData(), to.constData())
                           : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (result != 0)
        return false;
    syncDirectoryOf(target);
    return true;
}

bool copyFile(const QString& source, const QString& target)
{
    const FileDescriptor from(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (from.get() < 0 || ::fstat(from.get(), &st) != 0)
        return false;
    FileDescriptor to(::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             st.st_mode & 0777));
    if (to.get() < 0)
        return false;
    // An existing target keeps its old mode through O_CREAT; the copy's is the source's.
    return copyBytes(from.get(), to.get()) && ::fchmod(to.get(), st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) == 0
           && ::fsync(to.get()) == 0 && to.close();
}

QString stagingPathFor(const QString& path)
{
    return path + QStringLiteral(".vexil-new");
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    const QString staging = stagingPathFor(path);
    struct stat existing {};
    const bool replaces = ::stat(QFile::encodeName(path).constData(), &existing) == 0;
    FileDescriptor fd(::open(QFile::encodeName(staging).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return false;
    // A replaced file keeps its mode; a new one gets the mode new files get.
    bool ok = !replaces || ::fchmod(fd.get(), existing.st_mode & 07777) == 0;
    for (qint64 done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ok && ::fsync(fd.get()) == 0 && fd.close();
    if (ok && moveFile(staging, path, true))
        return true;
    QFile::remove(staging);
    return false;
}

bool syncFileSystem(const QString& path)
{
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::syncfs(fd.get()) == 0;
}

qint64 readFileAt(int fd, qint64 offset, char* buffer, qint64 size, QString* error)
{
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, static_cast<size_t>(size), static_cast<off_t>(offset));
        if (count >= 0)
            return count;
        if (errno != EINTR) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
    }
}

int usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace vexil
