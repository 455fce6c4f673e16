// Registration: the uninstall entry and the "vexil:" protocol keys go to the
// program's settings files as on every platform; the desktop's own means
// (shortcuts, the URL handler) are in registration_<platform>.cpp.
#include "engine/registration.h"

#include "base/localization.h"
#include "engine/install_engine.h"
#include "engine/installation.h"
#include "engine/product_version.h"
#include "engine/uninstall_entry.h"
#include "engine/versions.h"
#include "platform/command_line.h"
#include "vexil_config.h"

#include <QDir>
#include <QSettings>

#include <algorithm>

namespace vexil {

QString launcherPath(const InstallEngine& engine)
{
    // The name is resolved against the installation directory and given native separators.
    return QDir::toNativeSeparators(engine.installDir.absoluteFilePath(QLatin1String(kLauncherName)));
}

QString registeredCommandLine(const QString& program, const QStringList& arguments)
{
    // buildCommandLine with no arguments ends in the blank that would separate them; dropping it
    // leaves the program alone.
    QString quotedProgram = buildCommandLine(program, {});
    quotedProgram.chop(1);  // the blank that would separate the arguments
    // The entry is read back by splitCommandLine, which ends a token at any
    // white space, not only at blanks and tabs.
    if (!quotedProgram.startsWith(QLatin1Char('"'))
        && std::any_of(program.begin(), program.end(), [](QChar c) { return c.isSpace(); }))
        quotedProgram = QLatin1Char('"') + program + QLatin1Char('"');
    return quotedProgram + buildCommandLine(QString(), arguments);
}

bool registerProduct(InstallEngine& engine, uint32_t flags)
{
    const QString launcher = launcherPath(engine);
    // The entry is always written with UninstallEntry. With only DisplayVersion (2) or Distributor
    // (4) it is written only when the registered uninstaller is this launcher, so another
    // installation's entry is left alone. UrlProtocol alone (1) writes no entry.
    bool writeEntry = false;
    if (flags & UninstallEntry)
        writeEntry = true;
    else if (flags & (DisplayVersion | Distributor))
        writeEntry = registeredUninstaller() == launcher;

    if (writeEntry) {
        QVariantMap values;
        if (flags & UninstallEntry) {
            values.insert(QStringLiteral("DisplayIcon"), launcher);
            values.insert(QStringLiteral("DisplayName"), tr(QStringLiteral("rc_str_ProductDisplayName")));
            values.insert(QStringLiteral("NoModify"), 1);
            values.insert(QStringLiteral("NoRepair"), 1);
            values.insert(QStringLiteral("Publisher"), tr(QStringLiteral("rc_str_ProductPublisher")));
            values.insert(QStringLiteral("URLInfoAbout"), QString::fromUtf8(config::kUrlInfoAbout));
            values.insert(QStringLiteral("UninstallString"),
                          registeredCommandLine(launcher, {QStringLiteral("uninstall")}));
        }
        if (flags & DisplayVersion) {
            // Without a current version, the installer's own version is shown.
            values.insert(QStringLiteral("DisplayVersion"),
                          engine.current ? engine.current->version : QString::fromLatin1(kInstallerVersion));
        }
        if (flags & Distributor)
            values.insert(QStringLiteral("Distributor"), QStringLiteral("Vexil"));
        // Only the collected keys are written; with DisplayVersion alone the map holds just that
        // one value.
        writeUninstallEntry(values);
    }

    if (flags & UrlProtocol) {
        {
            QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Classes"),
                               QStringLiteral("vexil"));
            settings.setValue(QStringLiteral("EditFlags"), 2);
            settings.setValue(QStringLiteral("URL Protocol"), QString());
            settings.setValue(QStringLiteral("shell/."), QStringLiteral("open"));
            // The literal argument %1 is stored for the link the protocol opens.
            settings.setValue(QStringLiteral("shell/open/command/."),
                              registeredCommandLine(launcher, {QStringLiteral("%1")}));
        }
        registerUrlHandler(launcher);
    }
    // Nothing above reports failure, so the result is always true.
    return true;
}

QString shortcutFileName()
{
    // The name follows the translation in effect.
    return tr(QStringLiteral("rc_str_ProductDesktopShortcutName")) + QStringLiteral(".desktop");
}

QString urlHandlerFileName()
{
    return QStringLiteral("vexil-url.desktop");
}

void removeUrlProtocolRegistration()
{
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Classes"),
                           QStringLiteral("vexil"));
        // Clearing removes every key under Classes/vexil, including the shell command that
        // registerProduct wrote; the block ends before the handler is removed.
        settings.clear();
    }
    removeUrlHandler();
}

}  // namespace vexil
