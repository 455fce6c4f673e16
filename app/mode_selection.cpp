/*
 * Picks the routine a start runs by asking selectors in a fixed order: an explicit mode word, a
 * pending self-update, the installed product's entry function, then another registered
 * installation. Each selector returns a routine or null to pass the start on; the first claim wins
 * and install is the fallback.
 */
#include "app/mode_selection.h"

#include "app/installer_app.h"
#include "app/self_replace.h"
#include "base/arguments.h"
#include "base/rules.h"
#include "engine/install_engine.h"
#include "engine/product_entry.h"
#include "engine/product_version.h"
#include "engine/uninstall_entry.h"
#include "engine/versions.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QDir>

namespace vexil {

namespace {

// The routine of each mode word, in the order of kModeWords.
const RunRoutine kModeRoutines[] = {runCreateDirectory, runReplace, runUpdate, runUninstall, runInstall};
// selectByModeWord uses index i on both kModeWords and this table, so their lengths must match.
static_assert(sizeof(kModeRoutines) / sizeof(kModeRoutines[0]) == kModeWordCount,
              "one routine for each mode word");

// An installation: it holds a versions file, or its executable is the one the
// uninstall entry names.
bool isInstallationDirectory(const QDir& directory)
{
    if (QFileInfo::exists(versionsFilePath(directory)))
        return true;
    const QString registered = registeredUninstaller();
    if (registered.isEmpty())
        return false;
    // Canonical paths resolve links, so a registered path that reaches this executable through a
    // symbolic link still counts.
    return QFileInfo(registered).canonicalFilePath() == ownExecutable().canonicalFilePath();
}

}  // namespace

int32_t exitQuietly(const char16_t*)
{
    return 0;
}

RunRoutine selectByModeWord(const QStringList& arguments)
{
    for (size_t i = 0; i < kModeWordCount; ++i) {
        const ModeWordRule& rule = kModeWords[i];
        // Every minimum is at least 2, so at(1) is in range once the size check passes; "prog
        // update dir" meets update's minimum of 3, while "prog update" falls through.
        if (arguments.size() >= rule.minimumArguments && arguments.at(1) == QLatin1String(rule.word))
            return kModeRoutines[i];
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
    // With another process of this executable running, the update stays pending and the later
    // selectors are asked.
    return countInstances(executable) == 1 ? applyPendingUpdate : nullptr;
}

RunRoutine selectInstalledEntry(const QStringList&)
{
    const QDir directory = ownExecutable().absoluteDir();
    InstallEngine engine(directory, nullptr);
    RunRoutine entry = nullptr;
    // Listed versions come first; the directory itself is tried only when none of them yields a
    // runnable entry.
    if (engine.loadInstalledVersions())
        entry = findRunnableEntry(engine);
    // The entry beside the executable only in an installation: a download
    // folder may hold anything next to a downloaded copy.
    if (!entry && isInstallationDirectory(directory)) {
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
    // A match on either the absolute or the canonical path means the registered program is this
    // one, and starting it would only repeat this start.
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
    // No selector claimed the start, e.g. a copy started without arguments beside no installation
    // and with none registered.
    return runInstall;
}

}  // namespace vexil
