/*
 * Loads a product version's entry library and returns its entry function, picks the first version
 * whose entry loads, and tells whether a version's entry file is in use. findRunnableEntry walks
 * the engine's versions in list order, skipping versions that are not intact, and calls
 * loadEntryFunction on each. Loading changes process-wide state: the current directory is set
 * before the library loads, and PATH is changed once the function is found.
 */
#include "engine/product_entry.h"

#include "engine/install_engine.h"
#include "engine/manifest.h"
#include "engine/product_version.h"
#include "platform/library.h"
#include "platform/process.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace vexil {

namespace {

void prependToPath(const QString& directory)
{
    QString path = directory + QLatin1Char(':') + QString::fromLocal8Bit(qgetenv("PATH"));
    // The new directory stays first; whatever passes kMaxPathVariable is cut from the end of the
    // old PATH.
    path.truncate(kMaxPathVariable);
    qputenv("PATH", path.toLocal8Bit());
}

}  // namespace

RunRoutine loadEntryFunction(ProductVersion& version)
{
    // An empty entry file means no manifest has been read yet, so isIntact is asked first.
    if (version.manifest.entryFile.isEmpty() && !isIntact(version))
        return nullptr;
    const QString directory = version.versionDir.absolutePath();
    QDir::setCurrent(directory);
    const QString libraryPath = version.versionDir.absoluteFilePath(version.manifest.entryFile);
    QString error;
    LibraryHandle library = loadLibrary(libraryPath, &error);
    if (!library) {
        std::printf("loadEntryFunction: %s\n", qPrintable(error));
        return nullptr;
    }
    // On success the handle is not kept, so nothing unloads the library later.
    auto entry = reinterpret_cast<RunRoutine>(findLibrarySymbol(library, version.manifest.entryFunction));
    if (!entry) {
        std::printf("loadEntryFunction: %s has no function %s\n", qPrintable(libraryPath),
                    qPrintable(version.manifest.entryFunction));
        unloadLibrary(library);
        return nullptr;
    }
    prependToPath(directory);
    return entry;
}

RunRoutine findRunnableEntry(InstallEngine& engine)
{
    // A version whose library does not load hands over to the next intact
    // one, so one broken version never hides a good one.
    for (const auto& version : engine.versions) {
        if (!isIntact(*version))
            continue;
        if (RunRoutine entry = loadEntryFunction(*version))
            return entry;
    }
    return nullptr;
}

bool isEntryFileFree(const ProductVersion& version)
{
    const QString entry = version.versionDir.absoluteFilePath(version.manifest.entryFile);
    // isFile is false for a missing path and for a directory.
    return QFileInfo(entry).isFile() && !isFileMapped(entry);
}

}  // namespace vexil
