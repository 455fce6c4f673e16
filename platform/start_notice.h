#pragma once

#include <string>

namespace vexil {

// Tells the person who started the program why it cannot go on, before or
// without any window of its own: always on standard error, and in a message
// window as well when a display exists and no terminal is attached (started
// from a file manager, a browser or a desktop entry), where standard error is
// seen by nobody. Returns when the message window is closed.
void showStartFailure(const std::string& text);

// Whether standard error goes to a terminal.
bool terminalAttached();

}  // namespace vexil
