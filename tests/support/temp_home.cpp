/*
 * Implements the temporary home. The constructor creates the subfolders, points HOME, the XDG
 * variables and TMPDIR at them while saving each old value, and redirects QSettings there. The
 * destructor restores the variables in reverse order, then points QSettings at folders derived
 * from the restored variables. childEnvironment gives a child process the same home on top of the
 * current environment.
 */
#include "support/temp_home.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QSettings>

namespace vexil::test {

namespace {

void pointSettingsAt(const QString& configHome, const QString& systemConfig)
{
    // QSettings remembers its folders from the first use in a process; these
    // calls move them to the temporary home.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, configHome);
        QSettings::setPath(format, QSettings::SystemScope, systemConfig);
    }
}

}  // namespace

TempHome::TempHome()
{
    if (!dir_.isValid())
        ADD_FAILURE() << "cannot create a temporary home: " << dir_.errorString().toStdString();
    // The folders are created before any variable names them.
    for (const QString& sub : {home(), configHome(), dataHome(), tempDir(), root() + "/xdg",
                               home() + "/.cache", home() + "/Desktop"})
        QDir().mkpath(sub);
    setVariable("HOME", home());
    setVariable("XDG_CONFIG_HOME", configHome());
    setVariable("XDG_DATA_HOME", dataHome());
    setVariable("XDG_CACHE_HOME", home() + "/.cache");
    setVariable("XDG_CONFIG_DIRS", root() + "/xdg");
    setVariable("XDG_DATA_DIRS", root() + "/xdg");
    setVariable("XDG_DESKTOP_DIR", home() + "/Desktop");
    setVariable("TMPDIR", tempDir());
    pointSettingsAt(configHome(), root() + "/xdg");
}

TempHome::~TempHome()
{
    // Changes are undone in the opposite order they were made, and a variable that was unset
    // before is unset again rather than set empty.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    const QByteArray home = qgetenv("HOME");
    // Settings return to XDG_CONFIG_HOME, or to HOME/.config when that is empty, with /etc/xdg for
    // the system scope.
    pointSettingsAt(config.isEmpty() ? QString::fromLocal8Bit(home) + "/.config" : QString::fromLocal8Bit(config),
                    QStringLiteral("/etc/xdg"));
}

void TempHome::setVariable(const char* name, const QString& value)
{
    // A null pointer marks a variable that was not set, which differs from one set to an empty
    // value.
    std::unique_ptr<QByteArray> old;
    if (qEnvironmentVariableIsSet(name))
        old = std::make_unique<QByteArray>(qgetenv(name));
    saved_.emplace_back(QByteArray(name), std::move(old));
    qputenv(name, QFile::encodeName(value));
}

QString TempHome::makeDir(const QString& relativePath) const
{
    // The relative path may have several levels, and mkpath creates each of them.
    const QString path = root() + "/" + relativePath;
    QDir().mkpath(path);
    return path;
}

QProcessEnvironment childEnvironment(const TempHome& home)
{
    // Starts from the current process environment and overrides only the home variables.
    // XDG_DESKTOP_DIR is not among them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.home());
    env.insert("XDG_CONFIG_HOME", home.configHome());
    env.insert("XDG_DATA_HOME", home.dataHome());
    env.insert("XDG_CACHE_HOME", home.home() + "/.cache");
    env.insert("XDG_CONFIG_DIRS", home.root() + "/xdg");
    env.insert("XDG_DATA_DIRS", home.root() + "/xdg");
    env.insert("TMPDIR", home.tempDir());
    return env;
}

}  // namespace vexil::test
