/*
 * Runs the connectivity step: reports its start and calls the check. Only on NotConnected does it
 * queue event 103, report the failure and return false.
 */
#include "engine/connectivity_step.h"

#include "base/localization.h"
#include "net/connectivity.h"
#include "net/report_sender.h"

namespace vexil {

bool checkConnectivityStepWith(const StatusCallback& report, const std::function<int32_t()>& check)
{
    if (report)
        report(0, 0, tr(QStringLiteral("rc_str_checkConnective")), 0.01f);
    // Any result other than NotConnected passes, so an unknown code counts as connected.
    if (check() != NotConnected)
        return true;
    reportEvent(103);
    if (report)
        report(0, -1, tr(QStringLiteral("rc_str_checkConnectiveFailed")), 0.01f);
    return false;
}

bool checkConnectivityStep(const StatusCallback& report)
{
    return checkConnectivityStepWith(report, [] { return checkConnective(); });
}

}  // namespace vexil
