#pragma once

#include <QString>
#include <cstdint>

namespace vexil {

class InstallEngine;

// What registerProduct writes. The install writes everything (-1), an update
// only the displayed version.
enum RegistrationFlags : uint32_t {
    UrlProtocol = 1,
    DisplayVersion = 2,
    Distributor = 4,
    UninstallEntry = 8,
};

// The launcher of the engine's installation directory, absolute.
QString launcherPath(const InstallEngine& engine);

// A command line of a program and its arguments as the registration stores
// it: the program quoted only when it holds a blank or other white space
// (splitCommandLine reads it back), one blank, then the
// arguments quoted by the usual rules.
QString registeredCommandLine(const QString& program, const QStringList& arguments);

// Makes the product known to the desktop: the uninstall entry of the
// installed-programs list (settings "Microsoft"/"Windows", group
// CurrentVersion/Uninstall/vexil) and the "vexil:" URL protocol (settings
// "Classes"/"vexil", plus a hidden desktop entry and the default handler in
// mimeapps.list). An update (flags without UninstallEntry) refreshes the entry
// only when it belongs to this installation. Failures are not reported;
// always true.
bool registerProduct(InstallEngine& engine, uint32_t flags);

// Writes the launcher's desktop entry, named by "rc_str_ProductDesktopShortcutName",
// to the desktop (when the user has a desktop folder) and to the applications
// menu, with an "uninstall" action (named by "rc_str_uninstallWindowTitle")
// that starts `launcher uninstall`, and the product icon "vexil" in the user's
// hicolor theme (48, 128 and 256 pixels). Existing entries and icons of the
// same name are overwritten. True; a file that cannot be written is noted on
// standard output.
bool createShortcuts(InstallEngine& engine);

// The pieces uninstall removes again.
QString shortcutFileName();                 // "<rc_str_ProductDesktopShortcutName>.desktop"
QString urlHandlerFileName();               // "vexil-url.desktop"
void removeUrlProtocolRegistration();       // settings, handler entry, mimeapps.list line
void removeShortcuts();                     // desktop and applications menu entries, theme icons

// The desktop's own means, one source file per platform
// (registration_linux.cpp): the handler of "vexil:" links for the launcher,
// and its removal.
void registerUrlHandler(const QString& launcher);
void removeUrlHandler();

// What a registration killed half-way left: the staging files of the
// desktop entries and of mimeapps.list, and the ".mimeinfo.cache.XXXXXX" of
// an update-desktop-database killed with it (registration_linux.cpp).
void removeRegistrationLeftovers();

}  // namespace vexil
