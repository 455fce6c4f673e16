// The versions file, read by the installer (Qt settings) and by the launcher:
// no crash, and the launcher's list, when it gives one, is the installer's.
#include "engine/versions.h"
#include "fuzz_support.h"
#include "launcher/quick_launch.h"

#include <QDir>

using namespace vexil;
using namespace vexil::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterTemporaryHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString dir = freshDirectory();
    writeFile(dir + QStringLiteral("/versions.ini"), bytesOf(data, size));
    const QStringList installer = readVersions(QDir(dir));
    for (const QString& version : installer)
        FUZZ_REQUIRE(!version.contains(QLatin1Char('/')) && version != QLatin1String(".."), local(version));
    std::vector<std::string> launcher;
    if (quickVersions(local(dir), &launcher)) {
        std::vector<std::string> expected;
        for (const QString& version : installer)
            expected.push_back(version.toStdString());
        FUZZ_REQUIRE(launcher == expected, "launcher and installer lists differ");
    }
    clearDirectories();
    return 0;
}
