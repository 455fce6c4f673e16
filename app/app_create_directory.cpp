// The createDirectory mode, run with raised rights by the install workflow.
#include "app/self_replace.h"
#include "base/arguments.h"
#include "platform/access.h"

#include <QFileInfo>

namespace vexil {

int32_t runCreateDirectory(const char16_t*)
{
    const QStringList arguments = commandLineArguments();
    for (int i = 2; i < arguments.size(); ++i) {
        // The caller judges the outcome by looking for the directory.
        (void)createDirectoryWithAccess(QFileInfo(arguments.at(i)).absoluteFilePath());
    }
    return 0;
}

}  // namespace vexil
