/*
 * Derives a package's archive and partial-file paths from its cacheDir and version, and checks a
 * cached archive against the manifest's digests. For example, version "1.2" gives
 * "<cacheDir>/1.2.7z" and "<cacheDir>/1.2.7z.partial".
 */
#include "engine/package_cache.h"

#include <QCryptographicHash>
#include <QFile>

namespace vexil {

QString archivePath(const PackageEntry& package)
{
    return package.cacheDir.filePath(package.version + QStringLiteral(".7z"));
}

QString partialPath(const PackageEntry& package)
{
    return archivePath(package) + QStringLiteral(".partial");
}

bool isCachedIntact(const PackageEntry& package)
{
    QFile file(archivePath(package));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    // SHA-256 is computed only when the manifest gives one; MD5 is always compared.
    const bool withSha256 = !package.sha256.isEmpty();
    char block[1024];
    for (;;) {
        const qint64 read = file.read(block, sizeof block);
        // The loop ends at end of file and also on a read error; the digests then cover only what
        // was read.
        if (read <= 0)
            break;
        md5.addData(block, static_cast<int>(read));
        if (withSha256)
            sha256.addData(block, static_cast<int>(read));
    }
    return md5.result() == package.digest && (!withSha256 || sha256.result() == package.sha256);
}

}  // namespace vexil
