#pragma once

#include "base/run_routine.h"

#include <QStringList>

namespace vexil {

// Looks at the arguments (and at what lies beside the executable) and either
// names the routine this start is to run or makes no claim (null).
using ModeSelector = RunRoutine (*)(const QStringList& arguments);

// "createDirectory" (3 arguments at least), "replace" (6), "update" (3),
// "uninstall" (2), "install" (2), as argument 1, exact case.
RunRoutine selectByModeWord(const QStringList& arguments);
// A pending launcher beside the executable, no arguments, no other process of
// this executable.
RunRoutine selectPendingUpdate(const QStringList& arguments);
// The launcher: the entry function of the first intact listed version that
// loads, or of a manifest beside the executable.
RunRoutine selectInstalledEntry(const QStringList& arguments);
// Another installed copy is registered: start it and end quietly.
RunRoutine selectRegisteredInstall(const QStringList& arguments);

// Asks the selectors in that order; install when none claims. With
// `installedEntryLooked` the installed-entry selector is skipped: the
// launcher has applied that rule already and found nothing to run.
RunRoutine chooseRunRoutine(bool installedEntryLooked = false);

// Ignores its argument and returns 0.
int32_t exitQuietly(const char16_t* commandLineTail);

}  // namespace vexil
