#pragma once

#include <QString>

namespace vexil {

// What a run without a window says on standard error, where a window would
// have shown it. Safe from any thread; writes whole lines.

// The failure message a window would show on its failure page, as one line
// "vexil: <message>".
void writeFailureMessage(const QString& message);

}  // namespace vexil
