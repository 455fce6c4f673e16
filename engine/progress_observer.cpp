/*
 * The base report ignores its arguments; silentObserver returns one function-local static
 * instance.
 */
#include "engine/progress_observer.h"

namespace vexil {

void ProgressObserver::report(ProgressStage, int, const QString&, float) {}

ProgressObserver* silentObserver()
{
    static ProgressObserver silent;
    return &silent;
}

}  // namespace vexil
