#include "tools/pack/seven_zip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>

namespace vexil::pack {

namespace {

// Runs 7zz to the end. False with a message when it cannot start, crashes or
// exits with an error code.
bool runSevenZip(const QString& sevenZip, const QString& workDir, const QStringList& arguments,
                 QByteArray* output, QString* error)
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(sevenZip, arguments);
    if (!process.waitForStarted()) {
        *error = QStringLiteral("cannot run %1: %2").arg(sevenZip, process.errorString());
        return false;
    }
    process.closeWriteChannel();
    process.waitForFinished(-1);
    *output = process.readAllStandardOutput();
    const QString messages = QString::fromUtf8(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("7zz failed (exit code %1)%2")
                     .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1)
                     .arg(messages.isEmpty() ? QString() : QStringLiteral(": ") + messages);
        return false;
    }
    return true;
}

QSet<QString> listedPaths(const QByteArray& technicalListing)
{
    QSet<QString> paths;
    for (const QByteArray& line : technicalListing.split('\n')) {
        if (line.startsWith("Path = "))
            paths.insert(QString::fromUtf8(line.mid(7)).remove(QLatin1Char('\r')));
    }
    return paths;
}

}  // namespace

qint64 solidBlockBytes(qint64 inputBytes)
{
    constexpr qint64 kMiB = 1024 * 1024;
    return std::clamp<qint64>((inputBytes + 7) / 8, 2 * kMiB, 64 * kMiB);
}

QString findSevenZip()
{
    return QStandardPaths::findExecutable(QStringLiteral("7zz"));
}

bool createArchive(const QString& sevenZip, const QString& baseDir, const QStringList& entries,
                   const QString& archivePath, QString* error)
{
    if (QFile::exists(archivePath)) {
        // 7zz would add to an existing archive instead of replacing it.
        *error = QStringLiteral("archive %1 exists already").arg(archivePath);
        return false;
    }
    QTemporaryFile listFile;
    if (!listFile.open()) {
        *error = QStringLiteral("cannot write the file list for 7zz: %1").arg(listFile.errorString());
        return false;
    }
    listFile.write(entries.join(QLatin1Char('\n')).toUtf8() + '\n');
    listFile.flush();

    qint64 inputBytes = 0;
    for (const QString& entry : entries) {
        const QFileInfo info(QDir(baseDir).filePath(entry));
        if (info.isFile())
            inputBytes += info.size();
    }
    const QString block = QString::number(solidBlockBytes(inputBytes)) + QLatin1Char('b');

    // Plain LZMA2: -mf=off keeps 7zz from adding its executable filters
    // (BCJ2 for ELF files), which not every 7z reader decodes.
    // -ms: solid blocks of at most `block` bytes, each decoded on its own;
    // -md: a dictionary no larger than a block.
    // -spd: names are names, never wildcards; -scsUTF-8: the list is UTF-8.
    const QStringList addArguments{QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-m0=lzma2"),
                                   QStringLiteral("-mf=off"), QStringLiteral("-mx=9"), QStringLiteral("-ms=") + block,
                                   QStringLiteral("-md=") + block, QStringLiteral("-bd"), QStringLiteral("-y"),
                                   QStringLiteral("-spd"), QStringLiteral("-scsUTF-8"), QStringLiteral("-bso0"),
                                   QStringLiteral("-bsp0"), archivePath, QLatin1Char('@') + listFile.fileName()};
    QByteArray output;
    if (!runSevenZip(sevenZip, baseDir, addArguments, &output, error)) {
        QFile::remove(archivePath);
        return false;
    }

    const QStringList listArguments{QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"),
                                    QStringLiteral("-scsUTF-8"), archivePath};
    if (!runSevenZip(sevenZip, baseDir, listArguments, &output, error)) {
        QFile::remove(archivePath);
        return false;
    }
    const QSet<QString> expected(entries.begin(), entries.end());
    const QSet<QString> listed = listedPaths(output);
    if (!expected.isEmpty() && !listed.contains(expected)) {
        QStringList missing = (expected - listed).values();
        missing.sort();
        *error = QStringLiteral("7zz left out of %1: %2").arg(archivePath, missing.mid(0, 5).join(QStringLiteral(", ")));
        QFile::remove(archivePath);
        return false;
    }
    return true;
}

}  // namespace vexil::pack
