/*
 * Helpers for running the built vexil as a real child process in tests: placeVexil copies the
 * executable into a directory, runVexil runs such a copy without a display inside a temporary home
 * and collects its exit code and merged output, and waitForFile polls for a file that a run
 * creates.
 */
#include "vexil_process.h"

#include "support/polling.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace vexil::test {

QString placeVexil(const QString& directory)
{
    QDir().mkpath(directory);
    const QString path = directory + "/vexil";
    // QFile::copy does not overwrite an existing file, so an earlier copy is removed first.
    QFile::remove(path);
    QFile::copy(VEXIL_EXECUTABLE, path);
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

VexilRun runVexil(const TempHome& home, const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& extra, int timeoutMs)
{
    QProcessEnvironment environment = childEnvironment(home);
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("LC_ALL", "C");
    // Entries from extra are inserted last, so they override the home's values.
    for (const QString& key : extra.keys())
        environment.insert(key, extra.value(key));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(home.root());
    process.start(program, arguments);
    VexilRun run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished)
        process.kill();
    // Reaps a killed child, so exitCode and readAll then see a process that has ended.
    process.waitForFinished(2000);
    run.exitCode = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

bool waitForFile(const QString& path, int timeoutMs)
{
    return eventually([&] { return QFile::exists(path); }, timeoutMs);
}

}  // namespace vexil::test
