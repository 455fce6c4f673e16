// Downloads one URL into a file with HttpClient (the installer's client: the
// body streams into the file and through MD5 as it arrives) and prints the
// elapsed time and the digest:
//
//   download_bench <url> <file>
//   download_bench: ok status=200 elapsed_ms=412.3 bytes=104857600 md5=<hex>
//
// Exit code 0 when the status is 200, 1 otherwise, 2 on wrong usage.
#include "net/http_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: download_bench <url> <file>\n");
        return 2;
    }
    QElapsedTimer timer;
    timer.start();
    QFile file(args.at(2));
    // As the installer opens a package file.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "download_bench: cannot open %s: %s\n", qPrintable(args.at(2)),
                     qPrintable(file.errorString()));
        return 1;
    }
    int status = 0;
    QByteArray digest;
    {
        vexil::HttpClient client(QUrl(args.at(1)), &file, vexil::Direct);
        status = client.perform();
        digest = client.bodyDigest();
    }
    file.close();
    const double elapsedMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("download_bench: %s status=%d elapsed_ms=%.1f bytes=%lld md5=%s\n", status == 200 ? "ok" : "failed",
                status, elapsedMs, static_cast<long long>(file.size()), digest.toHex().constData());
    return status == 200 ? 0 : 1;
}
