#pragma once

namespace vexil {

// Start-up check of the installer: a message box "res/<lang>.json Fails" for
// each built-in language table that is missing or broken. The program goes
// on afterwards.
void checkLanguageResources();

}  // namespace vexil
