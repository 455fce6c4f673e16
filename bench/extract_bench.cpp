// Extracts one 7z archive into a directory with extractArchive and prints the
// elapsed time, the peak memory of the process and, with --count, the amount
// in the target afterwards:
//
//   extract_bench [--count] <archive.7z> <target-dir>
//   extract_bench: ok elapsed_ms=812.4 peak_rss_kib=9876 readers=2 files=3 bytes=104857600 mib_per_s=123.1
//
// The count walks the whole target after the extraction, so it is left out
// when the process's own time is measured (as vexil-bench does). The target
// directory is created when missing; files already in it count towards files
// and bytes. Exit code 0 on success, 1 when the extraction fails, 2 on wrong
// usage.
#include "archive/archive_extractor.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// VmHWM of /proc/self/status: the largest resident set so far, in KiB.
qint64 peakResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const bool count = args.size() > 1 && args.at(1) == QLatin1String("--count");
    if (count)
        args.removeAt(1);
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: extract_bench [--count] <archive.7z> <target-dir>\n");
        return 2;
    }
    QFile archive(args.at(1));
    if (!archive.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "extract_bench: cannot open %s: %s\n", qPrintable(args.at(1)),
                     qPrintable(archive.errorString()));
        return 1;
    }
    const QDir target(args.at(2));
    if (!target.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "extract_bench: cannot create %s\n", qPrintable(args.at(2)));
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    QString error;
    int readers = 0;
    const bool ok = vexil::extractArchive(archive, target, &error, 0, &readers);
    const double elapsedMs = double(timer.nsecsElapsed()) / 1e6;

    std::printf("extract_bench: %s elapsed_ms=%.1f peak_rss_kib=%lld readers=%d", ok ? "ok" : "failed", elapsedMs,
                static_cast<long long>(peakResidentKib()), readers);
    if (count) {
        qint64 files = 0;
        qint64 bytes = 0;
        QDirIterator it(target.absolutePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++files;
            bytes += it.fileInfo().size();
        }
        const double mibPerSecond = elapsedMs > 0 ? double(bytes) / (1024.0 * 1024.0) / (elapsedMs / 1000.0) : 0.0;
        std::printf(" files=%lld bytes=%lld mib_per_s=%.1f", static_cast<long long>(files),
                    static_cast<long long>(bytes), mibPerSecond);
    }
    std::printf("\n");
    if (!ok)
        std::fprintf(stderr, "extract_bench: %s\n", qPrintable(error));
    return ok ? 0 : 1;
}
