/*
 * Keeps the per-installation versions.ini, which holds a string list of version texts with the
 * most recently recorded one first, plus a flag saying whether the installation owns its ".cache"
 * directory. Readers filter the list to well-formed versions through isPlainVersion. Writers
 * rewrite the raw list, so malformed entries survive. Each function opens its own QSettings on the
 * file, so no state is held between calls. Beside the file handling, it orders versions
 * numerically, trims overlong version texts, and clears save files and stale locks left by an
 * interrupted settings write.
 */
#include "engine/versions.h"

#include "base/rules.h"

#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QVariant>

namespace vexil {

const char kInstallerVersion[] = "1.1.8";
const char kFreshInstallVersion[] = "0.0.0";

namespace {

const QString kVersionsKey = QStringLiteral("versions");
const QString kOwnsCacheKey = QStringLiteral("ownsCache");

QStringList readAllEntries(QSettings& file)
{
    // A single entry is stored as a bare text, two or more joined by ", ",
    // an empty list as "@Invalid()"; toStringList reads all three.
    return file.value(kVersionsKey).toStringList();
}

void writeEntries(QSettings& file, const QStringList& entries)
{
    file.setValue(kVersionsKey, entries);
    // Flushes the list to disk before returning, so other processes reading the file see the
    // change at once.
    file.sync();
}

}  // namespace

bool isValidVersion(const QString& text)
{
    // QString stores UTF-16 code units, so its buffer is viewed as char16_t in place, and size()
    // is counted in code units.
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
    // Malformed entries are dropped only from the result; the file keeps them.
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
    // Removing before prepending leaves exactly one copy, at the front: [1.0.0, 2.0.0] with 2.0.0
    // gives [2.0.0, 1.0.0].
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

void removeSettingsLeftovers(const QString& settingsFile)
{
    const QFileInfo file(settingsFile);
    const QString lockPath = settingsFile + QStringLiteral(".lock");
    // Settings are saved through "<file>.XXXXXX" and renamed over the file.
    const QStringList saves = file.dir().entryList({file.fileName() + QStringLiteral(".??????")},
                                                    QDir::Files | QDir::Hidden);
    // With nothing to clean, the lock is never taken, so no lock file is created.
    if (saves.isEmpty() && !QFileInfo::exists(lockPath))
        return;
    // Taking the lock removes a stale one, and while it is held no other
    // writer of these settings is half-way; releasing it removes the file.
    QLockFile lock(lockPath);
    // A zero timeout never waits: when a live process holds the lock, its save files stay.
    if (!lock.tryLock(0))
        return;
    for (const QString& save : saves)
        QFile::remove(file.dir().filePath(save));
    lock.unlock();
}

QString cacheDirectoryPath(const QDir& installDir)
{
    return installDir.absoluteFilePath(QStringLiteral(".cache"));
}

bool ownsCacheDirectory(const QDir& installDir)
{
    return QSettings(versionsFilePath(installDir), QSettings::IniFormat).value(kOwnsCacheKey).toBool();
}

void claimCacheDirectoryIfAbsent(const QDir& installDir)
{
    const QFileInfo cache(cacheDirectoryPath(installDir));
    // QFileInfo::exists follows symlinks, so a dangling link reads as absent; isSymLink counts it
    // as present anyway.
    if (cache.exists() || cache.isSymLink() || ownsCacheDirectory(installDir))
        return;
    QSettings file(versionsFilePath(installDir), QSettings::IniFormat);
    file.setValue(kOwnsCacheKey, true);
    file.sync();
}

int compareVersionNumbers(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // Only the first three parts that both texts have are compared. "1.10.0" against "1.9.0" gives
    // 1, because "10" is longer than "9".
    for (int i = 0; i < 3 && i < left.size() && i < right.size(); ++i) {
        // Digit runs of any length: without leading zeros, the longer is the larger.
        QString x = left[i], y = right[i];
        // The size guard keeps a lone "0", so "000" becomes "0" rather than empty.
        while (x.size() > 1 && x.startsWith(QLatin1Char('0')))
            x.remove(0, 1);
        while (y.size() > 1 && y.startsWith(QLatin1Char('0')))
            y.remove(0, 1);
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        // Equal-length digit runs compare as text in numeric order.
        if (const int order = x.compare(y))
            return order < 0 ? -1 : 1;
    }
    return 0;
}

QString newestVersion(const QStringList& versions)
{
    QString newest;
    for (const QString& version : versions) {
        // Only a strictly higher version replaces newest, so on a tie the first wins: ["01.2.3",
        // "1.2.3"] gives "01.2.3".
        if (isValidVersion(version) && (newest.isEmpty() || compareVersionNumbers(version, newest) > 0))
            newest = version;
    }
    return newest;
}

}  // namespace vexil
