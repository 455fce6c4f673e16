#include "engine/package_download.h"

#include "base/localization.h"
#include "engine/download_progress.h"
#include "engine/package_cache.h"
#include "engine/product_version.h"
#include "net/http_client.h"

#include <QBuffer>
#include <QFileInfo>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vexil {

namespace {

constexpr float kDownloadStartFraction = 0.1f;

// The pass's progress thread, stopped and joined when the pass ends, however
// it ends.
struct ProgressThread {
    std::shared_ptr<DownloadMonitor> monitor;
    std::thread thread;

    ~ProgressThread()
    {
        {
            std::lock_guard<std::mutex> guard(monitor->lock);
            monitor->stop.fetch_add(1);
        }
        monitor->stopped.notify_all();
        thread.join();
    }
};

QString downloadFailedMessage(const PackageEntry& package)
{
    return tr(QStringLiteral("rc_str_downloadFailed")).arg(package.name);
}

// Removes whatever stands at the archive path (a stale archive: callers only
// download archives that are not complete). False when something stays.
bool removeStaleArchive(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    return QFile::remove(path);
}

}  // namespace

QString packageUrl(const PackageEntry& package, const QString& downloadPath)
{
    return QStringLiteral("%1/pc/%2/%2_%3.7z").arg(downloadPath, package.name, package.version);
}

qint64 CountingFile::writeData(const char* data, qint64 length)
{
    const qint64 written = QFile::writeData(data, length);
    if (written > 0 && counter_)
        counter_->fetch_add(static_cast<quint64>(written));
    return written;
}

qint64 remoteSize(const PackageEntry& package, const QString& downloadPath)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    HttpClient client(QUrl(packageUrl(package, downloadPath)), &buffer, UseDiscovered, QString());
    if (client.performWithoutBody() != 200)
        return -1;
    return client.contentLength();
}

std::vector<qint64> remoteSizes(const std::vector<const PackageEntry*>& packages, const QString& downloadPath)
{
    std::vector<qint64> sizes(packages.size(), -1);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    // Each takes the next package in order, so that when one fails, every
    // package before it has been asked for too; nothing after it is begun.
    auto query = [&] {
        for (size_t i = next++; i < packages.size() && !failed; i = next++) {
            sizes[i] = remoteSize(*packages[i], downloadPath);
            if (sizes[i] <= 0)
                failed = true;
        }
    };
    std::thread second;
    if (packages.size() > 1) {
        try {
            second = std::thread(query);
        } catch (const std::system_error&) {
            // one query after the other
        }
    }
    query();
    if (second.joinable())
        second.join();
    return sizes;
}

qint64 keptBytes(const PackageEntry& package, qint64 size)
{
    const qint64 kept = QFileInfo(partialPath(package)).size();
    return kept > 0 && kept < size ? kept : 0;
}

namespace {

struct Fetched {
    bool received = false;  // the whole archive arrived and matches its digests
    bool spoiled = false;   // a body that continued bytes already there arrived whole but missed them
    bool tooLong = false;   // the body ran past the size the size query gave
};

// One client operation into the open partial file. With a size (> 0) the
// body is bounded by it and, when `resume`, the bytes the file holds are
// continued.
Fetched fetchArchive(const PackageEntry& package, QFile& file, const QString& downloadPath, qint64 size, bool resume)
{
    const QString url = packageUrl(package, downloadPath);
    HttpClient client(QUrl(url), &file, UseDiscovered, QString());
    if (size > 0) {
        client.setBodyLimit(size);
        if (resume)
            client.resumeBody(size);
    }
    if (!package.sha256.isEmpty())
        client.digestSha256Too();
    const int32_t status = client.perform();
    const bool pieced = client.resumedFrom() > 0;
    const bool whole = status == 200 || (status == 206 && pieced);
    const bool matches = client.bodyDigest() == package.digest
                         && (package.sha256.isEmpty() || client.bodySha256() == package.sha256);
    if (!whole)
        std::printf("download: %s: %s\n", url.toUtf8().constData(), client.errorText().toUtf8().constData());
    else if (!matches)
        std::printf("download: %s: the archive does not match its digest\n", url.toUtf8().constData());
    std::fflush(stdout);
    Fetched fetched;
    fetched.received = whole && matches;
    fetched.spoiled = whole && pieced && !matches;
    fetched.tooLong = client.bodyTooLong();
    return fetched;
}

}  // namespace

bool downloadPackage(const PackageEntry& package, CountingFile& file, const QString& downloadPath, qint64 size)
{
    const QString archive = archivePath(package);
    if (!removeStaleArchive(archive))
        return false;

    file.setFileName(partialPath(package));
    // Unbuffered: the transfer's blocks go to the file as they are, without
    // a second copy through the device's own buffer.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false;
    // Without a size nothing can be continued: the file starts empty.
    if (size <= 0 && !file.resize(0))
        return false;

    Fetched fetched = fetchArchive(package, file, downloadPath, size, true);
    // Kept bytes of another build behind the same name spoil the digest:
    // once more, from zero.
    if (fetched.spoiled && file.resize(0))
        fetched = fetchArchive(package, file, downloadPath, size, false);
    if (fetched.tooLong) {
        // More than the size query promised: nothing of it is kept.
        file.close();
        file.remove();
        return false;
    }
    if (!fetched.received)
        return false;  // the partial file stays; the next attempt continues or truncates it
    // The digest covers what the file accepted; only bytes that reached the
    // disk and an archive that is really in place count as a download.
    if (!file.flush())
        return false;
    return file.rename(archive);
}

bool downloadPackages(ProductVersion& version, const QString& downloadPath, const PackageReady& ready)
{
    ProgressObserver* observer = version.observer;
    quint64 total = 0;
    std::vector<std::pair<const PackageEntry*, qint64>> toDownload;  // with its size

    // Every size is learned before anything is fetched, so that the progress
    // covers the whole pass. The size a (signed) manifest gives is taken as
    // it stands: asking the server would cost a round trip, and its answer
    // would be trusted less; a package the server lacks then fails at its
    // turn. The others are asked for, and one without a size fails the pass
    // at once. A package found intact in the cache is announced at once: its
    // extraction need not wait for the size queries.
    std::vector<bool> cached;
    std::vector<const PackageEntry*> unsized;
    for (const PackageEntry& package : version.manifest.packages) {
        cached.push_back(isCachedIntact(package));
        if (!cached.back()) {
            if (package.size <= 0)
                unsized.push_back(&package);
        } else if (ready) {
            ready(package);
        }
    }
    const std::vector<qint64> sizes = remoteSizes(unsized, downloadPath);
    size_t asked = 0;
    for (size_t i = 0; i < version.manifest.packages.size(); ++i) {
        const PackageEntry& package = version.manifest.packages[i];
        observer->report(ProgressStage::Download, kProgressCode, tr(QStringLiteral("rc_str_downloadStart")),
                         kDownloadStartFraction);
        if (cached[i])
            continue;
        const qint64 size = package.size > 0 ? package.size : sizes[asked++];
        if (size <= 0) {
            observer->report(ProgressStage::Download, kFailureCode, downloadFailedMessage(package),
                             kDownloadStartFraction);
            return false;
        }
        // Bytes kept from an earlier attempt are not fetched again.
        total += static_cast<quint64>(size - keptBytes(package, size));
        toDownload.emplace_back(&package, size);
    }
    if (toDownload.empty())
        return true;

    auto monitor = std::make_shared<DownloadMonitor>();
    monitor->total = total;
    monitor->observer = observer;
    monitor->start = std::chrono::steady_clock::now();
    ProgressThread progress{monitor, std::thread(progressLoop, monitor)};

    for (const auto& [package, size] : toDownload) {
        {
            std::lock_guard<std::mutex> guard(monitor->lock);
            monitor->currentName = package->name;
        }
        CountingFile file(&monitor->downloaded);
        if (!downloadPackage(*package, file, downloadPath, size)) {
            std::lock_guard<std::mutex> guard(monitor->lock);
            observer->report(ProgressStage::Download, kFailureCode, downloadFailedMessage(*package),
                             downloadFraction(monitor->downloaded.load(), monitor->total));
            monitor->stop.fetch_add(1);  // with the failure report, under one lock
            return false;
        }
        if (ready)
            ready(*package);
    }
    return true;  // `progress` stops its thread on the way out
}

}  // namespace vexil
