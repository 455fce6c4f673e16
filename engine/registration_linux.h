#pragma once

#include <QString>
#include <QStringList>

// The texts of the registration on a Linux desktop: freedesktop desktop entries
// and the user's mimeapps.list.
namespace vexil {

// A string value of a desktop entry: backslash, line feed, carriage return and
// tab escaped.
QString desktopValue(QString text);

// Quotes one argument of a desktop entry's Exec key: "%" doubled; quoted, with
// ", `, $ and \ escaped, when it is empty or holds a reserved character.
QString desktopExecArgument(const QString& argument);

// The hidden desktop entry that opens "vexil:" links with the launcher.
QString urlHandlerEntry(const QString& launcher);

// The launcher's shortcut, named by "rc_str_ProductDesktopShortcutName", with
// the icon of that theme name and an "uninstall" action (named by
// "rc_str_uninstallWindowTitle") that starts `launcher uninstall`.
QString shortcutEntry(const QString& launcher, const QString& icon);

// The lines of a mimeapps.list without our handler line of the
// [Default Applications] section; every other line stays as it stands.
QStringList mimeAppsWithoutHandler(const QStringList& lines);

// The same lines with our handler as the first line of [Default Applications]
// (the section is added at the end when missing).
QStringList mimeAppsWithHandler(const QStringList& lines);

}  // namespace vexil
