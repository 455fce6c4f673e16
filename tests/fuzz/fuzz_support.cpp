/*
 * Gives each fuzz target a private home. enterTemporaryHome makes one temporary directory per
 * process and points HOME, the XDG folders and TMPDIR below it. freshDirectory then hands out
 * numbered folders under its work folder, and clearDirectories wipes work and the data folder
 * between inputs. enterTemporaryHome must run first, since the other two dereference the home
 * pointer.
 */
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace vexil::fuzz {

namespace {

// Null until enterTemporaryHome runs. After that it is kept for the whole process, so a second
// call returns early.
QTemporaryDir* home = nullptr;
// Not reset by clearDirectories, so one process never hands out the same path twice: d0, d1, d2
// and so on.
int nextDirectory = 0;

}  // namespace

void enterTemporaryHome()
{
    if (home)
        return;
    home = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/vexil-fuzz-XXXXXX"));
    const QByteArray root = QFile::encodeName(home->path());
    for (const char* sub : {"/home/.config", "/home/.local/share", "/home/.cache", "/tmp", "/work"})
        QDir().mkpath(home->path() + QString::fromLatin1(sub));
    qputenv("HOME", root + "/home");
    qputenv("XDG_CONFIG_HOME", root + "/home/.config");
    qputenv("XDG_DATA_HOME", root + "/home/.local/share");
    qputenv("XDG_CACHE_HOME", root + "/home/.cache");
    qputenv("XDG_CONFIG_DIRS", root + "/etc-xdg");
    qputenv("TMPDIR", root + "/tmp");
}

QString freshDirectory()
{
    const QString path = home->path() + QStringLiteral("/work/d%1").arg(nextDirectory++);
    QDir().mkpath(path);
    return path;
}

void clearDirectories()
{
    QDir(home->path() + QStringLiteral("/work")).removeRecursively();
    QDir(home->path() + QStringLiteral("/home/.local/share")).removeRecursively();
    QDir().mkpath(home->path() + QStringLiteral("/work"));
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

}  // namespace vexil::fuzz
