// Registration on a Linux desktop: the uninstall entry and the protocol keys
// go to the program's settings files as on every platform; the shortcuts and
// the URL handler are freedesktop desktop entries, and the handler becomes the
// user's default for "vexil:" links in $XDG_CONFIG_HOME/mimeapps.list.
#include "engine/registration.h"

#include "app/localization.h"
#include "engine/install_engine.h"
#include "engine/installation.h"
#include "engine/product_version.h"
#include "engine/versions.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "ui/resource.h"
#include "vexil_config.h"

#include <QDir>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>

namespace vexil {

namespace {

const QString kSchemeKey = QStringLiteral("x-scheme-handler/vexil");
const QString kDefaultApplications = QStringLiteral("[Default Applications]");

QString mimeAppsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/mimeapps.list");
}

// A string value of a desktop entry: backslash and line breaks escaped.
QString desktopValue(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    text.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
    return text;
}

bool writeTextFile(const QString& path, const QByteArray& content, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        std::printf("registration: cannot write %s\n", qPrintable(path));
        return false;
    }
    if (executable)
        QFile(path).setPermissions(QFile::permissions(path) | QFile::ExeOwner);
    return true;
}

QString iconPath(const InstallEngine& engine)
{
    return engine.installDir.absoluteFilePath(QStringLiteral("vexil.png"));
}

void writeIcon(const InstallEngine& engine)
{
    const ResourceData icon = loadFileResource(QStringLiteral("res/vexil.png"));
    if (!icon.found())
        return;
    writeTextFile(iconPath(engine),
                  QByteArray(reinterpret_cast<const char*>(icon.data), static_cast<int>(icon.size)), false);
}

void refreshDesktopDatabase(const QString& applications)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
    if (!tool.isEmpty())
        (void)runCommandLine(buildCommandLine(tool, {applications}));
}

// Every line of mimeapps.list except our handler line.
QStringList mimeAppsLinesWithoutHandler()
{
    QFile file(mimeAppsPath());
    QStringList lines;
    if (file.open(QIODevice::ReadOnly))
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString section;
    QStringList kept;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('[')))
            section = trimmed;
        if (section == kDefaultApplications && trimmed.section(QLatin1Char('='), 0, 0).trimmed() == kSchemeKey)
            continue;
        kept << line;
    }
    return kept;
}

void writeMimeApps(const QStringList& lines)
{
    writeTextFile(mimeAppsPath(), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), false);
}

void registerUrlHandler(const QString& launcher)
{
    const QString applications = applicationsFolder();
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "NoDisplay=true\n"
                                         "Exec=%2 %u\n"
                                         "MimeType=x-scheme-handler/vexil;\n"
                                         "Terminal=false\n")
                              .arg(desktopValue(tr(QStringLiteral("rc_str_ProductDisplayName"))),
                                   desktopValue(desktopExecArgument(launcher)));
    writeTextFile(applications + QLatin1Char('/') + urlHandlerFileName(), entry.toUtf8(), false);

    QStringList lines = mimeAppsLinesWithoutHandler();
    const QString handler = kSchemeKey + QLatin1Char('=') + urlHandlerFileName();
    int section = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).trimmed() == kDefaultApplications) {
            section = i;
            break;
        }
    }
    if (section < 0)
        lines << kDefaultApplications << handler;
    else
        lines.insert(section + 1, handler);
    writeMimeApps(lines);
    refreshDesktopDatabase(applications);
}

}  // namespace

QString launcherPath(const InstallEngine& engine)
{
    return QDir::toNativeSeparators(engine.installDir.absoluteFilePath(QLatin1String(kLauncherName)));
}

QString registeredCommandLine(const QString& program, const QStringList& arguments)
{
    QString quotedProgram = buildCommandLine(program, {});
    quotedProgram.chop(1);  // the blank that would separate the arguments
    return quotedProgram + buildCommandLine(QString(), arguments);
}

bool registerProduct(InstallEngine& engine, uint32_t flags)
{
    const QString launcher = launcherPath(engine);
    bool writeEntry = false;
    if (flags & UninstallEntry)
        writeEntry = true;
    else if (flags & (DisplayVersion | Distributor))
        writeEntry = registeredUninstaller() == launcher;

    if (writeEntry) {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"),
                           QStringLiteral("Windows"));
        settings.beginGroup(QStringLiteral("CurrentVersion/Uninstall"));
        settings.beginGroup(QStringLiteral("vexil"));
        if (flags & UninstallEntry) {
            settings.setValue(QStringLiteral("DisplayIcon"), launcher);
            settings.setValue(QStringLiteral("DisplayName"), tr(QStringLiteral("rc_str_ProductDisplayName")));
            settings.setValue(QStringLiteral("NoModify"), 1);
            settings.setValue(QStringLiteral("NoRepair"), 1);
            settings.setValue(QStringLiteral("Publisher"), tr(QStringLiteral("rc_str_ProductPublisher")));
            settings.setValue(QStringLiteral("URLInfoAbout"), QString::fromUtf8(config::kUrlInfoAbout));
            settings.setValue(QStringLiteral("UninstallString"),
                              registeredCommandLine(launcher, {QStringLiteral("uninstall")}));
        }
        if (flags & DisplayVersion) {
            settings.setValue(QStringLiteral("DisplayVersion"),
                              engine.current ? engine.current->version : QString::fromLatin1(kInstallerVersion));
        }
        if (flags & Distributor)
            settings.setValue(QStringLiteral("Distributor"), QStringLiteral("Vexil"));
    }

    if (flags & UrlProtocol) {
        {
            QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Classes"),
                               QStringLiteral("vexil"));
            settings.setValue(QStringLiteral("EditFlags"), 2);
            settings.setValue(QStringLiteral("URL Protocol"), QString());
            settings.setValue(QStringLiteral("shell/."), QStringLiteral("open"));
            settings.setValue(QStringLiteral("shell/open/command/."),
                              registeredCommandLine(launcher, {QStringLiteral("%1")}));
        }
        registerUrlHandler(launcher);
    }
    return true;
}

QString desktopExecArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString escaped = argument;
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    bool needsQuotes = escaped.isEmpty();
    for (QChar c : escaped)
        needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes)
        return escaped;
    QString quoted;
    for (QChar c : escaped) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString shortcutFileName()
{
    return tr(QStringLiteral("rc_str_ProductDesktopShortcutName")) + QStringLiteral(".desktop");
}

QString urlHandlerFileName()
{
    return QStringLiteral("vexil-url.desktop");
}

bool createShortcuts(InstallEngine& engine)
{
    writeIcon(engine);
    const QString launcher = launcherPath(engine);
    const QByteArray entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Comment=%2\n"
                                         "Exec=%3\n"
                                         "Icon=%4\n"
                                         "Terminal=false\n")
                              .arg(desktopValue(tr(QStringLiteral("rc_str_ProductDesktopShortcutName"))),
                                   desktopValue(tr(QStringLiteral("rc_str_ProductDisplayName"))),
                                   desktopValue(desktopExecArgument(launcher)), desktopValue(iconPath(engine)))
                              .toUtf8();
    const QString desktop = desktopFolder();
    // A desktop folder is not made for a user who has none.
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir())
        writeTextFile(desktop + QLatin1Char('/') + shortcutFileName(), entry, true);
    const QString applications = applicationsFolder();
    if (!applications.isEmpty()) {
        writeTextFile(applications + QLatin1Char('/') + shortcutFileName(), entry, false);
        refreshDesktopDatabase(applications);
    }
    return true;
}

void removeUrlProtocolRegistration()
{
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Classes"),
                           QStringLiteral("vexil"));
        settings.clear();
    }
    const QString applications = applicationsFolder();
    QFile::remove(applications + QLatin1Char('/') + urlHandlerFileName());
    if (QFileInfo::exists(mimeAppsPath()))
        writeMimeApps(mimeAppsLinesWithoutHandler());
}

void removeShortcuts()
{
    QFile::remove(desktopFolder() + QLatin1Char('/') + shortcutFileName());
    QFile::remove(applicationsFolder() + QLatin1Char('/') + shortcutFileName());
}

}  // namespace vexil
