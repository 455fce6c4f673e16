// Applying a launcher that an update could not put in place while it ran.
#include "app/self_replace.h"
#include "engine/versions.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"


namespace vexil {

int32_t applyPendingUpdate(const char16_t*)
{
    const QString executable = ownExecutable().absoluteFilePath();
    // Failures here are of no consequence: the caches are only caches.
    (void)removeTree(dataDirectory() + QStringLiteral("/cache"));
    // The ".cache" beside the executable only when the installation made it:
    // in a folder such as the home directory it is the user's.
    const QDir installDir(ownExecutable().absolutePath());
    if (ownsCacheDirectory(installDir))
        (void)removeTree(cacheDirectoryPath(installDir));
    (void)runFromTempCopy({QStringLiteral("replace"), executable, executable + QStringLiteral(".pending"),
                           QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("--"), executable});
    return 0;
}

}  // namespace vexil
