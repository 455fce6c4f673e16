/*
 * Reads, writes and removes the product's entry in the native user-scope settings
 * "Microsoft"/"Windows". Each function opens its own QSettings object and enters the Uninstall
 * group first, so the keys it uses are relative to that group.
 */
#include "engine/uninstall_entry.h"

#include "platform/command_line.h"

#include <QFileInfo>
#include <QSettings>

namespace vexil {

namespace {

const QString kEntryGroup = QStringLiteral("CurrentVersion/Uninstall");
const QString kEntryName = QStringLiteral("vexil");

// Returns the same object so that a caller can chain beginGroup; the group stays open for that
// object's life.
QSettings* openProgramList(QSettings& settings)
{
    settings.beginGroup(kEntryGroup);
    return &settings;
}

}  // namespace

QString registeredUninstaller()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"),
                       QStringLiteral("Windows"));
    openProgramList(settings);
    // A missing entry returns empty here, before any command line is split.
    if (!settings.childGroups().contains(kEntryName))
        return QString();
    const QStringList command =
        splitCommandLine(settings.value(kEntryName + QStringLiteral("/UninstallString")).toString());
    // Only the first token is kept: an UninstallString of "/home/u/vexil uninstall" gives
    // "/home/u/vexil", and only when that path is a file.
    if (command.isEmpty() || !QFileInfo(command.front()).isFile())
        return QString();
    return command.front();
}

QString registeredDisplayVersion()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"),
                       QStringLiteral("Windows"));
    openProgramList(settings);
    return settings.value(kEntryName + QStringLiteral("/DisplayVersion")).toString();
}

void writeUninstallEntry(const QVariantMap& values)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"),
                       QStringLiteral("Windows"));
    openProgramList(settings)->beginGroup(kEntryName);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings.setValue(it.key(), it.value());
}

void removeUninstallEntry()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"),
                       QStringLiteral("Windows"));
    openProgramList(settings)->beginGroup(kEntryName);
    // Inside the entry's group, an empty key removes every key of that group.
    settings.remove(QString());
}

}  // namespace vexil
