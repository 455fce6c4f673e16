#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

namespace vexil {

// The installer's own product version: what a fresh install falls back to
// when the update check names none.
extern const char kInstallerVersion[];  // "1.1.8"

// The source version of a fresh install.
extern const char kFreshInstallVersion[];  // "0.0.0"

// A version text is three runs of ASCII digits joined by dots, nothing else
// (isPlainVersion of base/rules.h, the launcher's rule too). Versions are told
// apart as texts; they are ordered only to refuse going back to an older
// version than one installed (compareVersionNumbers).
bool isValidVersion(const QString& text);

// Orders two well-formed versions by their numbers, part by part, so that
// 1.10.0 follows 1.9.0; leading zeros do not count (01.2.3 ranks as 1.2.3).
// Negative, 0 or positive as a is lower than, ranks with or is higher than b.
int compareVersionNumbers(const QString& a, const QString& b);

// The highest of the well-formed versions (empty for none).
QString newestVersion(const QStringList& versions);

// Cuts a text of more than three dot-separated parts to its first three parts;
// every other text comes back unchanged (so the result may still be invalid).
QString normalizeVersion(const QString& text);

// The versions file, "versions.ini" in an installation directory: one INI key
// "versions" in the general section, a string list with the most recently
// recorded version first. Readers see only well-formed entries; writers keep
// every other entry as it stands. Write failures (a read-only directory) go
// unnoticed, as other processes read the file without a lock of ours.
QString versionsFilePath(const QDir& installDir);

// The well-formed entries, in file order; empty when the file or key is missing.
QStringList readVersions(const QDir& installDir);

// Moves version to the front of the list (creating the file when missing).
void rememberVersion(const QDir& installDir, const QString& version);

// Removes every entry equal to version; an emptied list is written as such.
void forgetVersion(const QDir& installDir, const QString& version);

// What a run killed while it wrote a settings file left: "<file>.lock" when
// the process that took it is gone, and the half-saved "<file>.XXXXXX". A
// lock held by a live process, and its files, stay.
void removeSettingsLeftovers(const QString& settingsFile);

// The cache directory beside the launcher, ".cache", belongs to the
// installation only when an install found none there (the key "ownsCache" of
// the versions file records it): an installation placed in a folder that
// already had one, such as a home directory, never removes it.
QString cacheDirectoryPath(const QDir& installDir);
bool ownsCacheDirectory(const QDir& installDir);
// Records the ownership when installDir holds no ".cache" yet; never takes it back.
void claimCacheDirectoryIfAbsent(const QDir& installDir);

}  // namespace vexil
