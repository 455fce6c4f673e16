// The manifest readers: the installer's (Qt) and the launcher's (expat). Any
// document: no crash, and where the launcher answers it answers as the
// installer; where it doubts, it hands over.
#include "engine/manifest.h"
#include "engine/product_version.h"
#include "fuzz_support.h"
#include "launcher/entry_check.h"

#include <QDir>
#include <QFileInfo>

using namespace vexil;
using namespace vexil::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterTemporaryHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = bytesOf(data, size);
    const QString installDir = freshDirectory();
    const QString versionDir = installDir + QStringLiteral("/1.0.0");
    QDir().mkpath(versionDir);
    writeFile(versionDir + QStringLiteral("/manifest.xml"), bytes);
    {
        // The entry file a usable document names, so that intact versions occur.
        ProductVersion probe(QDir(installDir), QStringLiteral("1.0.0"), nullptr);
        if (parseManifest(probe, bytes) && staysInsideDirectory(probe.manifest.entryFile)) {
            const QString entry = QDir::cleanPath(versionDir + QLatin1Char('/') + probe.manifest.entryFile);
            FUZZ_REQUIRE(entry.startsWith(versionDir + QLatin1Char('/')), local(entry));
            QDir().mkpath(QFileInfo(entry).path());
            writeFile(entry, "x");
        }
    }
    EntryLocation quick;
    const EntryCheck check = checkVersionEntry(local(versionDir), &quick);
    ProductVersion version(QDir(installDir), QStringLiteral("1.0.0"), nullptr);
    const bool intact = isIntact(version);
    if (check == EntryCheck::Intact) {
        FUZZ_REQUIRE(intact, "launcher intact, installer not");
        FUZZ_REQUIRE(quick.file == version.manifest.entryFile.toStdString(), quick.file);
        FUZZ_REQUIRE(quick.function == version.manifest.entryFunction.toStdString(), quick.function);
    } else if (check == EntryCheck::NotIntact) {
        FUZZ_REQUIRE(!intact, "launcher not intact, installer intact");
    }
    if (intact) {
        for (const PackageEntry& package : version.manifest.packages) {
            FUZZ_REQUIRE(isPlainPathComponent(package.name), local(package.name));
            FUZZ_REQUIRE(isPlainPathComponent(package.version), local(package.version));
        }
    }
    clearDirectories();
    return 0;
}
