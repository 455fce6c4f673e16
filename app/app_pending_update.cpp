// Applying a launcher that an update could not put in place while it ran.
#include "app/self_replace.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QDir>

namespace vexil {

int32_t applyPendingUpdate(const char16_t*)
{
    const QString executable = ownExecutable().absoluteFilePath();
    // Failures here are of no consequence: the caches are only caches.
    QDir(dataDirectory() + QStringLiteral("/cache")).removeRecursively();
    QDir(ownExecutable().absolutePath() + QStringLiteral("/.cache")).removeRecursively();
    (void)runFromTempCopy({QStringLiteral("replace"), executable, executable + QStringLiteral(".pending"),
                           QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("--"), executable});
    return 0;
}

}  // namespace vexil
