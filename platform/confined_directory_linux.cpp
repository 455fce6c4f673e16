// Confined directories on Linux: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS from the directory's descriptor; where the kernel has
// no openat2 (before 5.6, or a filter forbids it), a walk that opens one
// component at a time with O_NOFOLLOW. Names are cleaned by the caller, so
// the walk never meets "..".
#include "platform/confined_directory.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// An older C library's list of calls may lack openat2; the kernel's own
// header has its number.
#ifndef SYS_openat2
#define SYS_openat2 __NR_openat2
#endif

namespace vexil {

namespace {

int openBeneathOnce(int rootFd, const char* relative, int flags, mode_t mode)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, rootFd, relative, &how, sizeof how));
}

// The same without openat2: every directory component opened on its own,
// none of them followed when it is a link.
int openByWalk(int rootFd, const QByteArray& relative, int flags, mode_t mode)
{
    const QList<QByteArray> parts = relative.split('/');
    int current = rootFd;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(current, parts.at(i).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        if (current != rootFd)
            ::close(current);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        current = next;
    }
    const int fd = ::openat(current, parts.back().constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int saved = errno;
    if (current != rootFd)
        ::close(current);
    errno = saved;
    return fd;
}

int openBeneath(int rootFd, const QByteArray& relative, int flags, mode_t mode = 0)
{
    static std::atomic<bool> haveOpenat2{true};
    if (haveOpenat2) {
        const int fd = openBeneathOnce(rootFd, relative.constData(), flags, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        haveOpenat2 = false;
    }
    return openByWalk(rootFd, relative, flags, mode);
}

// Why a name could not be reached: a link (ELOOP from openat2 and O_NOFOLLOW
// alike), a way out (EXDEV from RESOLVE_BENEATH), a file in place of a
// directory.
QString reachFailure(int error, const QString& relative)
{
    switch (error) {
    case ELOOP:
    case EMLINK:
        return QStringLiteral("a symbolic link is in the way at \"%1\"; links are never followed").arg(relative);
    case EXDEV:
        return QStringLiteral("\"%1\" leads outside the target directory").arg(relative);
    case ENOTDIR:
        return QStringLiteral("a file stands where the directory \"%1\" must go").arg(relative);
    default:
        return QStringLiteral("cannot open \"%1\": %2").arg(relative, writeFailureReason(error));
    }
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

QByteArray parentOf(const QByteArray& relative, QByteArray* name)
{
    const int slash = relative.lastIndexOf('/');
    *name = relative.mid(slash + 1);
    return slash < 0 ? QByteArray() : relative.left(slash);
}

}  // namespace

QString writeFailureReason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("the disk is full");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case EROFS:
        return QStringLiteral("the file system is read-only");
    case EFBIG:
        return QStringLiteral("the file is too large for the file system");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

ConfinedDirectory::~ConfinedDirectory()
{
    closeFd(cachedFd_);
    closeFd(rootFd_);
}

bool ConfinedDirectory::open(const QString& path, QString* error)
{
    closeFd(cachedFd_);
    closeFd(rootFd_);
    cachedPath_.clear();
    rootFd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) {
        *error = QStringLiteral("cannot open the directory \"%1\": %2").arg(path, writeFailureReason(errno));
        return false;
    }
    return true;
}

bool ConfinedDirectory::openSame(const ConfinedDirectory& other, QString* error)
{
    closeFd(cachedFd_);
    closeFd(rootFd_);
    cachedPath_.clear();
    rootFd_ = other.rootFd_ < 0 ? -1 : ::fcntl(other.rootFd_, F_DUPFD_CLOEXEC, 0);
    if (rootFd_ < 0) {
        *error = QStringLiteral("cannot open the directory again: %1").arg(writeFailureReason(other.rootFd_ < 0 ? EBADF : errno));
        return false;
    }
    return true;
}

bool ConfinedDirectory::makePath(const QString& relative, QString* error)
{
    if (relative.isEmpty())
        return true;
    // The directory reached last is held open: the files of one directory,
    // extracted one after the other, do not walk and make its levels again.
    if (cachedFd_ >= 0 && cachedPath_ == relative)
        return true;
    // Each level is made in its parent's descriptor, then opened beneath it,
    // so a link put in place of a level is met rather than followed.
    int current = rootFd_;
    QString reached;
    bool ok = true;
    for (const QString& part : relative.split(QLatin1Char('/'))) {
        reached += (reached.isEmpty() ? QString() : QStringLiteral("/")) + part;
        const QByteArray name = QFile::encodeName(part);
        if (::mkdirat(current, name.constData(), 0777) != 0 && errno != EEXIST) {
            *error = QStringLiteral("cannot create the directory \"%1\": %2").arg(reached, writeFailureReason(errno));
            ok = false;
            break;
        }
        const int next = openBeneath(current, name, O_RDONLY | O_DIRECTORY);
        const int saved = errno;
        if (current != rootFd_)
            ::close(current);
        current = rootFd_;
        if (next < 0) {
            *error = reachFailure(saved, reached);
            ok = false;
            break;
        }
        current = next;
    }
    if (ok) {
        // Kept for the next call, and for look() and the staged files in it.
        closeFd(cachedFd_);
        cachedFd_ = current;
        cachedPath_ = relative;
    } else if (current != rootFd_) {
        ::close(current);
    }
    return ok;
}

ConfinedDirectory::Look ConfinedDirectory::look(const QString& relative)
{
    Look result;
    QByteArray name;
    const QByteArray parent = parentOf(QFile::encodeName(relative), &name);
    QString ignored;
    const int fd = directoryFd(QFile::decodeName(parent), &ignored);
    struct stat st;
    if (fd < 0 || ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result.kind = (fd >= 0 && errno == ENOENT) ? Kind::Missing : Kind::Unreadable;
        return result;
    }
    if (S_ISLNK(st.st_mode)) {
        result.kind = Kind::Link;
    } else if (S_ISDIR(st.st_mode)) {
        result.kind = Kind::Directory;
    } else if (S_ISREG(st.st_mode)) {
        result.kind = Kind::File;
        result.mode = st.st_mode & 07777;
        result.writable = ::faccessat(fd, name.constData(), W_OK, AT_EACCESS) == 0;
    } else {
        result.kind = Kind::Other;
    }
    return result;
}

int ConfinedDirectory::directoryFd(const QString& relative, QString* error)
{
    if (relative.isEmpty())
        return rootFd_;
    if (cachedFd_ >= 0 && cachedPath_ == relative)
        return cachedFd_;
    closeFd(cachedFd_);
    cachedFd_ = openBeneath(rootFd_, QFile::encodeName(relative), O_RDONLY | O_DIRECTORY);
    if (cachedFd_ < 0) {
        *error = reachFailure(errno, relative);
        cachedPath_.clear();
        return -1;
    }
    cachedPath_ = relative;
    return cachedFd_;
}

qint64 ConfinedDirectory::freeBytes() const
{
    struct statvfs info;
    if (rootFd_ < 0 || ::fstatvfs(rootFd_, &info) != 0)
        return -1;
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

ConfinedDirectory::StagedFile::~StagedFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(directoryFd_, temporaryName_.constData(), 0);
    }
}

bool ConfinedDirectory::StagedFile::create(const QString& relative, QString* error)
{
    const QByteArray parent = parentOf(QFile::encodeName(relative), &name_);
    directoryFd_ = directory_.directoryFd(QFile::decodeName(parent), error);
    if (directoryFd_ < 0)
        return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporaryName_ = '.' + name_ + ".part-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        // O_EXCL: never reuse a file (or follow a link) that someone else put there.
        fd_ = ::openat(directoryFd_, temporaryName_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
        if (fd_ >= 0)
            break;
        if (errno != EEXIST) {
            *error = writeFailureReason(errno);
            return false;
        }
    }
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        *error = writeFailureReason(fd_ < 0 ? EEXIST : errno);
        return false;
    }
    mode_ = st.st_mode & 07777;
    return true;
}

bool ConfinedDirectory::StagedFile::write(const char* data, qint64 size, QString* error)
{
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = writeFailureReason(written < 0 ? errno : ENOSPC);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool ConfinedDirectory::StagedFile::commit(unsigned mode, QString* error)
{
    if (mode != mode_ && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
        *error = writeFailureReason(errno);
        return false;
    }
    // Some file systems report a failed write only when the file is closed.
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || ::renameat(directoryFd_, temporaryName_.constData(), directoryFd_, name_.constData()) != 0) {
        *error = writeFailureReason(errno);
        ::unlinkat(directoryFd_, temporaryName_.constData(), 0);
        return false;
    }
    return true;
}

}  // namespace vexil
