#include "app/mode_selection.h"

#include "app/arguments.h"
#include "app/installer_app.h"
#include "app/self_replace.h"
#include "engine/install_engine.h"
#include "engine/installation.h"
#include "engine/product_version.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QDir>

namespace vexil {

namespace {

struct ModeWord {
    const char* word;
    int minimumArguments;  // the program path included
    RunRoutine routine;
};

const ModeWord kModeWords[] = {
    {"createDirectory", 3, runCreateDirectory},
    {"replace", 6, runReplace},
    {"update", 3, runUpdate},
    {"uninstall", 2, runUninstall},
    {"install", 2, runInstall},
};

}  // namespace

int32_t exitQuietly(const char16_t*)
{
    return 0;
}

RunRoutine selectByModeWord(const QStringList& arguments)
{
    for (const ModeWord& row : kModeWords) {
        if (arguments.size() >= row.minimumArguments && arguments.at(1) == QLatin1String(row.word))
            return row.routine;
    }
    return nullptr;
}

RunRoutine selectPendingUpdate(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return nullptr;
    const QFileInfo executable = ownExecutable();
    if (!QFileInfo::exists(executable.absoluteFilePath() + QStringLiteral(".pending")))
        return nullptr;
    return countInstances(executable) == 1 ? applyPendingUpdate : nullptr;
}

RunRoutine selectInstalledEntry(const QStringList&)
{
    const QDir directory = ownExecutable().absoluteDir();
    InstallEngine engine(directory, nullptr);
    RunRoutine entry = nullptr;
    if (engine.loadInstalledVersions())
        entry = findRunnableEntry(engine);
    if (!entry) {
        ProductVersion beside(directory, QString(), nullptr);
        entry = loadEntryFunction(beside);
    }
    return entry;
}

RunRoutine selectRegisteredInstall(const QStringList&)
{
    const QString program = registeredUninstaller();
    if (program.isEmpty())
        return nullptr;
    const QFileInfo registered(program);
    const QFileInfo self = ownExecutable();
    if (registered.absoluteFilePath() == self.absoluteFilePath()
        || registered.canonicalFilePath() == self.canonicalFilePath())
        return nullptr;
    (void)runCommandLine(buildCommandLine(program, {}));
    return exitQuietly;
}

RunRoutine chooseRunRoutine(bool installedEntryLooked)
{
    static const ModeSelector selectors[] = {selectByModeWord, selectPendingUpdate, selectInstalledEntry,
                                             selectRegisteredInstall};
    const QStringList arguments = commandLineArguments();
    for (ModeSelector selector : selectors) {
        if (installedEntryLooked && selector == selectInstalledEntry)
            continue;
        if (RunRoutine routine = selector(arguments))
            return routine;
    }
    return runInstall;
}

}  // namespace vexil
