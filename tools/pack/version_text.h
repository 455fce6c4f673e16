#pragma once

#include <QString>

namespace vexil::pack {

// True when the whole text is three runs of decimal digits joined by dots,
// the only form the installer accepts as a version (leading zeros are kept
// and make a different version: 01.2.3 is not 1.2.3).
bool isWellFormedVersion(const QString& text);

// Orders two well-formed versions by their numbers, part by part, for any
// number of digits: negative, 0 or positive like strcmp. Only the publisher
// orders versions (to announce the newest); the installer never does.
int compareVersionNumbers(const QString& a, const QString& b);

}  // namespace vexil::pack
