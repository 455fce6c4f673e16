// Archive extraction of any bytes into a fresh directory: never a crash, never
// a file outside that directory, never a link, and a failure always says why.
#include "archive/archive_extractor.h"
#include "fuzz_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>

using namespace vexil;
using namespace vexil::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterTemporaryHome();
    // A crafted archive may declare or hold huge files: every file is capped
    // (the write then fails in words) rather than filling the disk.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8 * 1024 * 1024, 8 * 1024 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString jail = freshDirectory();
    const QString target = jail + QStringLiteral("/target");
    QDir().mkpath(target);
    // A link inside the target that an entry might try to write through.
    QFile::link(jail + QStringLiteral("/outside"), target + QStringLiteral("/planted"));
    QDir().mkpath(jail + QStringLiteral("/outside"));
    writeFile(jail + QStringLiteral("/archive.7z"), bytesOf(data, size));

    QFile archive(jail + QStringLiteral("/archive.7z"));
    FUZZ_REQUIRE(archive.open(QIODevice::ReadOnly), "archive file");
    QString error;
    const bool ok = extractArchive(archive, QDir(target), &error);
    FUZZ_REQUIRE(ok || !error.isEmpty(), "a failure without a reason");

    QStringList outside = QDir(jail).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    outside.sort();
    FUZZ_REQUIRE(outside == (QStringList{QStringLiteral("archive.7z"), QStringLiteral("outside"), QStringLiteral("target")}),
                 outside.join(QLatin1Char(',')).toStdString());
    FUZZ_REQUIRE(QDir(jail + QStringLiteral("/outside")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 "written through the planted link");
    QDirIterator it(target, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.fileName() == QLatin1String("planted"))
            continue;
        FUZZ_REQUIRE(!entry.isSymLink(), local(entry.filePath()));
        FUZZ_REQUIRE(entry.isDir() || entry.isFile(), local(entry.filePath()));
    }
    clearDirectories();
    return 0;
}
