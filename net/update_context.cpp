/*
 * Keeps the process-wide update context as a map guarded by a mutex, both function-local statics
 * created on first use. Each accessor holds the lock, and updateContext returns a copy that the
 * caller can read without it.
 */
#include "net/update_context.h"

#include <mutex>

namespace vexil {

namespace {

std::mutex& contextMutex()
{
    static std::mutex mutex;
    return mutex;
}

QVariantMap& contextMap()
{
    static QVariantMap map;
    return map;
}

}  // namespace

QVariantMap updateContext()
{
    std::lock_guard<std::mutex> lock(contextMutex());
    return contextMap();
}

void setUpdateContextValue(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> lock(contextMutex());
    contextMap().insert(key, value);
}

void clearUpdateContext()
{
    std::lock_guard<std::mutex> lock(contextMutex());
    contextMap().clear();
}

}  // namespace vexil
