#include "res/resource.h"

#include <QResource>
#include <mutex>

static void registerStoredFiles()
{
    // The resources live in a static library; naming their initialiser keeps
    // the linker from dropping them.
    Q_INIT_RESOURCE(resources);
}

namespace vexil {

ResourceData loadFileResource(const QString& name)
{
    static std::once_flag registered;
    std::call_once(registered, registerStoredFiles);

    ResourceData result;
    QString path = name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    const QResource resource(QStringLiteral(":/") + path.toLower());
    // Stored files are kept uncompressed (see res/CMakeLists.txt), so the
    // bytes can be handed out in place.
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression
        || resource.data() == nullptr)
        return result;
    result.data = resource.data();
    result.size = static_cast<uint32_t>(resource.size());
    result.handle = resource.data();
    return result;
}

}  // namespace vexil
