/*
 * Builds a ProductVersion. For example, installDir "/opt/app" with version "2.1" gives versionDir
 * "/opt/app/2.1", while an empty version gives "/opt/app" itself; a null observer becomes the
 * silent one.
 */
#include "engine/product_version.h"

#include "engine/progress_observer.h"

namespace vexil {

ProductVersion::ProductVersion(const QDir& installDir, const QString& version, ProgressObserver* observer)
    : installDir(installDir),
      versionDir(version.isEmpty() ? installDir : QDir(installDir.filePath(version))),
      observer(observerOrSilent(observer)),
      version(version)
{
}

}  // namespace vexil
