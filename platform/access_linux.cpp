// Access rights on Linux. Windows grants the built-in Users group full access
// to a directory the elevated helper made; here that would let every local
// account replace another user's launcher or entry library. Instead the
// directory goes to the user who asked for the elevation (pkexec and sudo name
// that user in PKEXEC_UID and SUDO_UID), with mode 0755 and no ACL entries.
#include "platform/access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexil {

namespace {

constexpr mode_t kDirectoryMode = 0755;

// The user who asked for the elevation; false when the environment names none.
bool requestingUser(uid_t* uid)
{
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long number = std::strtoul(value, &end, 10);
        if (errno != 0 || *end != '\0' || *value == '-' || number > UINT_MAX - 1)
            continue;
        *uid = static_cast<uid_t>(number);
        return true;
    }
    return false;
}

// Only the owner changes: at 0755 the group keeps nothing but reading, the
// same as everyone else.
bool handOver(int fd)
{
    uid_t owner;
    if (requestingUser(&owner) && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0)
        return false;
    return ::fchmod(fd, kDirectoryMode) == 0;
}

bool makeLevel(const QString& path)
{
    return ::mkdir(QFile::encodeName(path).constData(), kDirectoryMode) == 0;
}

}  // namespace

bool grantUsersFullAccess(const QString& directory)
{
    const QByteArray path = QFile::encodeName(QFileInfo(directory).absoluteFilePath());
    // O_NOFOLLOW: a link planted in place of the new directory is refused
    // rather than its target handed over.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = handOver(fd);
    ::close(fd);
    return done;
}

bool createDirectoryWithAccess(const QString& directory)
{
    const QString target = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    if (QFileInfo(target).isDir())
        return true;

    // The missing levels, topmost first: cut at the last "/" while the parent is missing.
    QStringList missing{target};
    while (true) {
        const QString& level = missing.front();
        const int slash = level.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return false;
        const QString parent = slash == 0 ? QStringLiteral("/") : level.left(slash);
        if (QFileInfo(parent).isDir())
            break;
        if (QFileInfo::exists(parent) || parent == QLatin1String("/"))
            return false;  // a file stands where a directory must go
        missing.prepend(parent);
    }

    int made = 0;
    bool ok = true;
    for (const QString& level : missing) {
        ok = makeLevel(level) && (++made, grantUsersFullAccess(level));
        if (!ok)
            break;
    }
    if (ok)
        return true;
    // Only succeeds while they are still empty.
    for (int i = made - 1; i >= 0; --i)
        ::rmdir(QFile::encodeName(missing.at(i)).constData());
    return false;
}

}  // namespace vexil
