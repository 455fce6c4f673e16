#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace vexil {

// The install and update workflows' connectivity step. Reports the
// "rc_str_checkConnective" text (stage 0, code 0, 0.01); on -1 it queues event
// 103, reports "rc_str_checkConnectiveFailed" (stage 0, code -1, 0.01) and
// fails. Any other result passes.
using StatusCallback = std::function<void(int stage, int code, const QString& message, float fraction)>;
[[nodiscard]] bool checkConnectivityStep(const StatusCallback& report);

// The same with the check supplied by the caller.
[[nodiscard]] bool checkConnectivityStepWith(const StatusCallback& report, const std::function<int32_t()>& check);

}  // namespace vexil
