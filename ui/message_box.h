#pragma once

#include "ui/native_window.h"

#include <QString>

namespace vexil {

// Shows a message box with the system's default caption and an OK button and
// returns when it is closed. Runs on the UI thread. Before the application
// object exists (start-up checks), a short-lived one is made for the box;
// without a display the text goes to standard error instead.
void showMessageBox(const QString& text);

// The same box owned by a toolkit window (kept above it, modal to it); a
// null owner gives the box without owner.
void showMessageBox(const QString& text, WindowHandle owner);

}  // namespace vexil
