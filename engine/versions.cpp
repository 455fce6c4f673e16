#include "engine/versions.h"

#include "base/rules.h"

#include <QSettings>
#include <QVariant>

namespace vexil {

const char kInstallerVersion[] = "1.1.8";
const char kFreshInstallVersion[] = "0.0.0";

namespace {

const QString kVersionsKey = QStringLiteral("versions");

QStringList readAllEntries(QSettings& file)
{
    // A single entry is stored as a bare text, two or more joined by ", ",
    // an empty list as "@Invalid()"; toStringList reads all three.
    return file.value(kVersionsKey).toStringList();
}

void writeEntries(QSettings& file, const QStringList& entries)
{
    file.setValue(kVersionsKey, entries);
    file.sync();
}

}  // namespace

bool isValidVersion(const QString& text)
{
    return isPlainVersion(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                              static_cast<size_t>(text.size())));
}

QString normalizeVersion(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() > 3)
        return QStringLiteral("%1.%2.%3").arg(parts[0], parts[1], parts[2]);
    return text;
}

QString versionsFilePath(const QDir& installDir)
{
    return installDir.absoluteFilePath(QStringLiteral("versions.ini"));
}

QStringList readVersions(const QDir& installDir)
{
    QSettings file(versionsFilePath(installDir), QSettings::IniFormat);
    QStringList result;
    for (const QString& entry : readAllEntries(file)) {
        if (isValidVersion(entry))
            result.append(entry);
    }
    return result;
}

void rememberVersion(const QDir& installDir, const QString& version)
{
    QSettings file(versionsFilePath(installDir), QSettings::IniFormat);
    QStringList entries = readAllEntries(file);
    entries.removeAll(version);
    entries.prepend(version);
    writeEntries(file, entries);
}

void forgetVersion(const QDir& installDir, const QString& version)
{
    QSettings file(versionsFilePath(installDir), QSettings::IniFormat);
    QStringList entries = readAllEntries(file);
    entries.removeAll(version);
    writeEntries(file, entries);
}

}  // namespace vexil
