// Paths on Linux: /proc/self/exe, the XDG folders through QStandardPaths, the
// settings files Qt keeps under $XDG_CONFIG_HOME, statvfs for free space.
#include "platform/paths.h"

#include "platform/command_line.h"

#include <QDir>
#include <QFile>
#include <QSettings>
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

QString registeredUninstaller()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"),
                       QStringLiteral("Windows"));
    settings.beginGroup(QStringLiteral("CurrentVersion/Uninstall"));
    if (!settings.childGroups().contains(QStringLiteral("vexil")))
        return QString();
    const QStringList command =
        splitCommandLine(settings.value(QStringLiteral("vexil/UninstallString")).toString());
    if (command.isEmpty() || !QFileInfo(command.front()).isFile())
        return QString();
    return command.front();
}

qint64 diskFreeBytes(const QString& directory)
{
    struct statvfs info;
    if (directory.isEmpty() || ::statvfs(QFile::encodeName(directory).constData(), &info) != 0)
        return -1;
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

}  // namespace vexil
