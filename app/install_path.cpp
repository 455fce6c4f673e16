/*
 * Checks a typed install path against the path rules and the disk. checkInstallPath sorts the path
 * into an outcome code, freeSpaceMegabytes asks the file system under the nearest existing folder,
 * and installPathRefusal turns both into one message key, testing the code before the space.
 */
#include "app/install_path.h"

#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace vexil {

namespace {

constexpr double kMinimumFreeMegabytes = 500.0;

// Removes the space character, and only it, at both ends.
QString withoutBlanks(QString text)
{
    while (text.startsWith(QLatin1Char(' ')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

}  // namespace

QString defaultInstallPath()
{
    return QDir::toNativeSeparators(roamingDataFolder() + productFolderSuffix());
}

int checkInstallPath(const QString& path)
{
    const QString text = withoutBlanks(QDir::toNativeSeparators(path));
    if (!text.startsWith(QLatin1Char('/')))
        return 1;
    // The nearest existing directory answers for the file system.
    QString existing = text;
    // Walks up through parent folders: "/opt/new/vexil", with only "/opt" existing, stops at
    // "/opt", and "/" always ends the walk.
    while (!QFileInfo(existing).isDir() && existing != QLatin1String("/"))
        existing = QFileInfo(existing).absolutePath();
    if (diskFreeBytes(existing) < 0)
        return 1;
    const QString rest = text.mid(1);
    for (QChar c : QStringLiteral(":*?\"<>|")) {
        if (rest.contains(c))
            return 2;
    }
    const QStringList components = rest.split(QLatin1Char('/'));
    // The last component is not checked, so a trailing slash passes: "/opt/vexil/" gives 0, but
    // "/opt//vexil" gives 3.
    for (int i = 0; i + 1 < components.size(); ++i) {
        if (withoutBlanks(components.at(i)).isEmpty())
            return 3;
    }
    return 0;
}

double freeSpaceMegabytes(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return 0;
    QString existing = path;
    while (!QFileInfo(existing).isDir() && existing != QLatin1String("/"))
        existing = QFileInfo(existing).absolutePath();
    const qint64 bytes = diskFreeBytes(existing);
    return bytes < 0 ? 0 : static_cast<double>(bytes) / 1048576.0;
}

QString installPathRefusal(const QString& path)
{
    const int result = checkInstallPath(path);
    if (result == 1)
        return QStringLiteral("rc_str_PathDiskError");
    if (result == 2)
        return QStringLiteral("rc_str_PathContainInvalidChar");
    if (result != 0)
        return QStringLiteral("rc_str_PathInvalid");
    // Space is asked for the path as passed, not trimmed, and only a path that passed every other
    // check gets this far.
    if (freeSpaceMegabytes(path) < kMinimumFreeMegabytes)
        return QStringLiteral("rc_str_SpaceInvaliable");
    return QString();
}

}  // namespace vexil
