// Registration on a Linux desktop: the shortcuts and the URL handler are
// freedesktop desktop entries, and the handler becomes the user's default for
// "vexil:" links in $XDG_CONFIG_HOME/mimeapps.list.
#include "engine/registration.h"
#include "engine/registration_linux.h"

#include "base/localization.h"
#include "engine/install_engine.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "res/resource.h"

#include <QDir>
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

bool writeTextFile(const QString& path, const QByteArray& content, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!writeFileAtomically(path, content)) {
        std::printf("registration: cannot write %s\n", qPrintable(path));
        return false;
    }
    if (executable)
        QFile(path).setPermissions(QFile::permissions(path) | QFile::ExeOwner);
    return true;
}

// The product icon in the user's hicolor theme, at the sizes desktops ask for
// most, each drawn from the icon picture; entries name it by kIconName.
const QString kIconName = QStringLiteral("vexil");
struct ThemeIcon {
    int size;
    const char* resource;
};
constexpr ThemeIcon kThemeIcons[] = {{48, "res/vexil_48.png"}, {128, "res/vexil_128.png"}, {256, "res/vexil.png"}};

QString iconThemeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/icons/hicolor");
}

QString themeIconPath(int size)
{
    return iconThemeFolder() + QStringLiteral("/%1x%1/apps/").arg(size) + kIconName + QStringLiteral(".png");
}

// How long a desktop cache tool may take before it is given up (the caches
// only speed up the desktop: without them it reads the folders).
constexpr int kCacheToolTimeoutMs = 10000;

// An icon cache of the theme folder would hide icons added or removed since
// it was made: rebuilt when a cache tool is installed. The tool is waited for,
// so that the cache is whole before the installation counts as done: a kill
// before that point has the next run register, and rebuild, again.
void refreshIconCache()
{
    for (const char* name : {"gtk-update-icon-cache", "gtk4-update-icon-cache"}) {
        const QString tool = QStandardPaths::findExecutable(QLatin1String(name));
        if (tool.isEmpty())
            continue;
        (void)runAndWaitWithin(tool,
                               {QStringLiteral("--quiet"), QStringLiteral("--force"),
                                QStringLiteral("--ignore-theme-index"), iconThemeFolder()},
                               kCacheToolTimeoutMs);
        return;
    }
}

void writeThemeIcons()
{
    for (const ThemeIcon& icon : kThemeIcons) {
        const ResourceData picture = loadFileResource(QLatin1String(icon.resource));
        if (picture.found()) {
            writeTextFile(themeIconPath(icon.size),
                          QByteArray(reinterpret_cast<const char*>(picture.data), static_cast<int>(picture.size)),
                          false);
        }
    }
    refreshIconCache();
}

void removeThemeIcons()
{
    bool removed = false;
    for (const ThemeIcon& icon : kThemeIcons)
        removed = QFile::remove(themeIconPath(icon.size)) || removed;
    // A cache left by a removal cut short still names the icons: the tool
    // brings it in line (with no icon left it removes it).
    if (removed || QFileInfo::exists(iconThemeFolder() + QStringLiteral("/icon-theme.cache")))
        refreshIconCache();
}

void refreshDesktopDatabase(const QString& applications)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
    if (!tool.isEmpty())
        (void)runAndWaitWithin(tool, {QStringLiteral("--quiet"), applications}, kCacheToolTimeoutMs);
}

void writeMimeApps(const QStringList& lines)
{
    writeTextFile(mimeAppsPath(), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), false);
}

QStringList readMimeApps()
{
    QFile file(mimeAppsPath());
    QStringList lines;
    if (file.open(QIODevice::ReadOnly))
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

}  // namespace

QString desktopValue(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    text.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
    return text;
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

QStringList mimeAppsWithoutHandler(const QStringList& lines)
{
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

QStringList mimeAppsWithHandler(const QStringList& lines)
{
    QStringList result = mimeAppsWithoutHandler(lines);
    const QString handler = kSchemeKey + QLatin1Char('=') + urlHandlerFileName();
    int section = -1;
    for (int i = 0; i < result.size(); ++i) {
        if (result.at(i).trimmed() == kDefaultApplications) {
            section = i;
            break;
        }
    }
    if (section < 0)
        result << kDefaultApplications << handler;
    else
        result.insert(section + 1, handler);
    return result;
}

QString urlHandlerEntry(const QString& launcher)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "NoDisplay=true\n"
                          "Exec=%2 %u\n"
                          "MimeType=x-scheme-handler/vexil;\n"
                          "Terminal=false\n")
        .arg(desktopValue(tr(QStringLiteral("rc_str_ProductDisplayName"))),
             desktopValue(desktopExecArgument(launcher)));
}

QString shortcutEntry(const QString& launcher, const QString& icon)
{
    // The uninstall command of the settings entry, offered by the desktop as
    // an action of the product's own entry.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Comment=%2\n"
                          "Exec=%3\n"
                          "Icon=%4\n"
                          "Terminal=false\n"
                          "Actions=uninstall;\n"
                          "\n"
                          "[Desktop Action uninstall]\n"
                          "Name=%5\n"
                          "Exec=%3 uninstall\n")
        .arg(desktopValue(tr(QStringLiteral("rc_str_ProductDesktopShortcutName"))),
             desktopValue(tr(QStringLiteral("rc_str_ProductDisplayName"))),
             desktopValue(desktopExecArgument(launcher)), desktopValue(icon),
             desktopValue(tr(QStringLiteral("rc_str_uninstallWindowTitle"))));
}

void registerUrlHandler(const QString& launcher)
{
    const QString applications = applicationsFolder();
    writeTextFile(applications + QLatin1Char('/') + urlHandlerFileName(), urlHandlerEntry(launcher).toUtf8(), false);
    writeMimeApps(mimeAppsWithHandler(readMimeApps()));
    refreshDesktopDatabase(applications);
}

bool createShortcuts(InstallEngine& engine)
{
    writeThemeIcons();
    const QByteArray entry = shortcutEntry(launcherPath(engine), kIconName).toUtf8();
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

void removeUrlHandler()
{
    const QString applications = applicationsFolder();
    QFile::remove(applications + QLatin1Char('/') + urlHandlerFileName());
    if (QFileInfo::exists(mimeAppsPath()))
        writeMimeApps(mimeAppsWithoutHandler(readMimeApps()));
    // The folder's MIME cache names the handler until the tool reads the folder again.
    if (QFileInfo::exists(applications + QStringLiteral("/mimeinfo.cache")))
        refreshDesktopDatabase(applications);
}

void removeShortcuts()
{
    QFile::remove(desktopFolder() + QLatin1Char('/') + shortcutFileName());
    QFile::remove(applicationsFolder() + QLatin1Char('/') + shortcutFileName());
    removeThemeIcons();
}

void removeRegistrationLeftovers()
{
    const QString applications = applicationsFolder();
    QStringList leftovers{stagingPathFor(mimeAppsPath())};
    for (const QString& folder : {desktopFolder(), applications}) {
        if (!folder.isEmpty())
            leftovers << stagingPathFor(folder + QLatin1Char('/') + shortcutFileName());
    }
    if (!applications.isEmpty()) {
        leftovers << stagingPathFor(applications + QLatin1Char('/') + urlHandlerFileName());
        const QStringList caches =
            QDir(applications).entryList({QStringLiteral(".mimeinfo.cache.??????")}, QDir::Files | QDir::Hidden);
        for (const QString& cache : caches)
            leftovers << applications + QLatin1Char('/') + cache;
    }
    // The theme icons' staging files, and the cache tool's own temporary file
    // when it was killed while writing.
    for (const ThemeIcon& icon : kThemeIcons)
        leftovers << stagingPathFor(themeIconPath(icon.size));
    leftovers << iconThemeFolder() + QStringLiteral("/.icon-theme.cache");
    for (const QString& leftover : leftovers) {
        if (QFileInfo::exists(leftover))
            QFile::remove(leftover);
    }
}

}  // namespace vexil
