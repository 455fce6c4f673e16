#pragma once

#include "engine/manifest.h"

#include <QFile>
#include <QString>
#include <atomic>
#include <functional>
#include <vector>

namespace vexil {

class ProductVersion;

// "<downloadPath>/pc/<name>/<name>_<version>.7z".
QString packageUrl(const PackageEntry& package, const QString& downloadPath = downloadBaseUrl());

// The size the server announces for the archive (a request without body);
// -1 when the status is not 200 and also when no Content-Length came.
qint64 remoteSize(const PackageEntry& package, const QString& downloadPath = downloadBaseUrl());

// The sizes of the packages, in their order, asked two at a time (the second
// query on a thread and a connection of its own, so a round trip is spent for
// two packages). After a size that cannot be learned (<= 0) no further query
// is begun: the packages after the first such one may be left at -1.
std::vector<qint64> remoteSizes(const std::vector<const PackageEntry*>& packages, const QString& downloadPath);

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

// Downloads the archive into its ".partial" file and, when the whole archive
// arrived and matches the digests (MD5, and SHA-256 when the manifest gives
// one), renames it to the archive path. An existing archive is removed first.
// With the size the size query gave, a partial file shorter than that is
// continued (see HttpClient::resumeBody: only a matching 206 continues it,
// anything else starts from zero), and one whose continued bytes do not give
// the digest is downloaded once more from zero; without a size (<= 0) it is
// truncated. A body whose whole length (kept and received bytes together)
// passes the size fails and its partial file is removed; after other failures
// the partial file stays for the next attempt to continue or truncate. Prints
// a diagnostic line with the reason of a failed transfer.
[[nodiscard]] bool downloadPackage(const PackageEntry& package, CountingFile& file,
                                   const QString& downloadPath = downloadBaseUrl(), qint64 size = -1);

// The bytes of the package's partial file that a download of an archive of
// `size` bytes would keep: its length when shorter than size, else 0.
qint64 keptBytes(const PackageEntry& package, qint64 size);

// Makes every package of the version's manifest complete in the cache:
// complete archives are kept, the others are sized first (all of them, before
// any is fetched: from the manifest where it gives the size, else by a size
// query; the total leaves out bytes kept in partial files) and then
// downloaded one after another while a progress
// thread reports once a second. False, after the package's
// "rc_str_downloadFailed" report, when a size is missing or a download fails;
// packages completed before stay in the cache. `ready`, when given, is called
// on the calling thread for each package as soon as it is complete in the
// cache (at once for those kept from before).
using PackageReady = std::function<void(const PackageEntry&)>;
[[nodiscard]] bool downloadPackages(ProductVersion& version, const QString& downloadPath = downloadBaseUrl(),
                                    const PackageReady& ready = PackageReady());

}  // namespace vexil
