// Applying a launcher that an update could not put in place while it ran.
#include "app/self_replace.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"


namespace vexil {

int32_t applyPendingUpdate(const char16_t*)
{
    const QString executable = ownExecutable().absoluteFilePath();
    // Failures here are of no consequence: the caches are only caches.
    (void)removeTree(dataDirectory() + QStringLiteral("/cache"));
    (void)removeTree(ownExecutable().absolutePath() + QStringLiteral("/.cache"));
    (void)runFromTempCopy({QStringLiteral("replace"), executable, executable + QStringLiteral(".pending"),
                           QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("--"), executable});
    return 0;
}

}  // namespace vexil
