/*
 * Writes a failure to standard error as one line with a "vexil: " prefix, in UTF-8, flushed at
 * once.
 */
#include "app/console_output.h"

#include <QByteArray>

#include <cstdio>

namespace vexil {

void writeFailureMessage(const QString& message)
{
    const QByteArray line = "vexil: " + message.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace vexil
