#include "engine/package_download.h"

#include "base/localization.h"
#include "engine/download_progress.h"
#include "engine/package_cache.h"
#include "engine/product_version.h"
#include "net/http_client.h"

#include <QBuffer>
#include <QFileInfo>
#include <thread>
#include <vector>

namespace vexil {

namespace {

constexpr float kDownloadStartFraction = 0.1f;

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

bool downloadPackage(const PackageEntry& package, CountingFile& file, const QString& downloadPath)
{
    const QString archive = archivePath(package);
    if (!removeStaleArchive(archive))
        return false;

    file.setFileName(partialPath(package));
    // Unbuffered: the transfer's blocks go to the file as they are, without
    // a second copy through the device's own buffer.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false;
    // Downloads never resume: what an interrupted attempt left is discarded.
    if (!file.resize(0))
        return false;

    int status = 0;
    QByteArray digest;
    {
        HttpClient client(QUrl(packageUrl(package, downloadPath)), &file, UseDiscovered, QString());
        status = client.perform();
        digest = client.bodyDigest();
    }
    if (status != 200 || digest != package.digest)
        return false;  // the partial file stays; the next attempt truncates it
    // The digest covers what the file accepted; only bytes that reached the
    // disk and an archive that is really in place count as a download.
    if (!file.flush())
        return false;
    return file.rename(archive);
}

bool downloadPackages(ProductVersion& version, const QString& downloadPath)
{
    ProgressObserver* observer = version.observer;
    quint64 total = 0;
    std::vector<const PackageEntry*> toDownload;

    // Every size is learned before anything is fetched, so that the progress
    // covers the whole pass and a missing package fails at once.
    for (const PackageEntry& package : version.manifest.packages) {
        observer->report(ProgressStage::Download, kProgressCode, tr(QStringLiteral("rc_str_downloadStart")),
                         kDownloadStartFraction);
        if (isCachedIntact(package))
            continue;
        const qint64 size = remoteSize(package, downloadPath);
        if (size <= 0) {
            observer->report(ProgressStage::Download, kFailureCode, downloadFailedMessage(package),
                             kDownloadStartFraction);
            return false;
        }
        total += static_cast<quint64>(size);
        toDownload.push_back(&package);
    }
    if (toDownload.empty())
        return true;

    auto monitor = std::make_shared<DownloadMonitor>();
    monitor->total = total;
    monitor->observer = observer;
    monitor->start = std::chrono::steady_clock::now();
    // The progress thread is not waited for: it may sleep up to an interval
    // after the pass ended, and then lets go of the monitor.
    std::thread(progressLoop, monitor).detach();

    for (const PackageEntry* package : toDownload) {
        {
            std::lock_guard<std::mutex> guard(monitor->lock);
            monitor->currentName = package->name;
        }
        CountingFile file(&monitor->downloaded);
        if (!downloadPackage(*package, file, downloadPath)) {
            std::lock_guard<std::mutex> guard(monitor->lock);
            observer->report(ProgressStage::Download, kFailureCode, downloadFailedMessage(*package),
                             downloadFraction(monitor->downloaded.load(), monitor->total));
            monitor->stop.fetch_add(1);
            return false;
        }
    }
    std::lock_guard<std::mutex> guard(monitor->lock);
    monitor->stop.fetch_add(1);
    return true;
}

}  // namespace vexil
