// Paths on Linux: /proc/self/exe, the XDG folders through QStandardPaths,
// statvfs for free space.
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/statvfs.h>

namespace vexil {

QFileInfo ownExecutable()
{
    QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    // The kernel marks a program whose file was removed while it runs (after
    // an uninstall, or a temporary copy); the path it names is the one it had.
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted) && !QFileInfo::exists(path))
        path.chop(deleted.size());
    return QFileInfo(path);
}

QString roamingDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString dataDirectory()
{
    return roamingDataFolder() + QStringLiteral("/Norlake/vexil");
}

QString productFolderSuffix()
{
    return QStringLiteral("/vexil");
}

QString desktopFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString applicationsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
}

qint64 diskFreeBytes(const QString& directory)
{
    struct statvfs info;
    if (directory.isEmpty() || ::statvfs(QFile::encodeName(directory).constData(), &info) != 0)
        return -1;
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

}  // namespace vexil
