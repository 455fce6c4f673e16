// File moves on Linux: rename(2), or renameat2 with RENAME_NOREPLACE when an
// existing target must be kept, then fsync of the target's directory so the
// move survives a crash (the write-through of the move).
#include "platform/files.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vexil {

namespace {

void syncDirectoryOf(const QString& path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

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

}  // namespace vexil
