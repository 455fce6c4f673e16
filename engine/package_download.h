#pragma once

#include "engine/manifest.h"

#include <QFile>
#include <QString>
#include <atomic>

namespace vexil {

class ProductVersion;

// "<downloadPath>/pc/<name>/<name>_<version>.7z".
QString packageUrl(const PackageEntry& package, const QString& downloadPath = downloadBaseUrl());

// The size the server announces for the archive (a request without body);
// -1 when the status is not 200 and also when no Content-Length came.
qint64 remoteSize(const PackageEntry& package, const QString& downloadPath = downloadBaseUrl());

// A QFile that adds every block it writes to a byte counter shared with the
// progress thread. The counter must outlive the file.
class CountingFile : public QFile {
public:
    explicit CountingFile(std::atomic<quint64>* counter) : counter_(counter) {}

protected:
    qint64 writeData(const char* data, qint64 length) override;

private:
    std::atomic<quint64>* counter_;
};

// Downloads the archive into its ".partial" file (any earlier partial content
// is discarded; downloads never resume) and, when the status is 200 and the
// received bytes match the digest, renames it to the archive path. An existing
// archive is removed first. On failure the partial file stays for the next
// attempt to truncate.
[[nodiscard]] bool downloadPackage(const PackageEntry& package, CountingFile& file,
                                   const QString& downloadPath = downloadBaseUrl());

// Makes every package of the version's manifest complete in the cache:
// complete archives are kept, the others are sized first (all of them, before
// any is fetched) and then downloaded one after another while a progress
// thread reports once a second. False, after the package's
// "rc_str_downloadFailed" report, when a size is missing or a download fails;
// packages completed before stay in the cache.
[[nodiscard]] bool downloadPackages(ProductVersion& version,
                                    const QString& downloadPath = downloadBaseUrl());

}  // namespace vexil
