#pragma once

#include <cstdint>

namespace vexil {

// The routines that let the program replace or delete its own file and create
// directories with raised rights. None shows a window.

// Started without arguments while "<executable>.pending" exists and no other
// process runs this executable: clears the package caches and hands the swap
// to a temporary copy in replace mode, then returns 0 so that this process
// lets go of its file.
int32_t applyPendingUpdate(const char16_t* commandLineTail);

// "replace" followed by groups of target, source, tries, flag and optionally
// "--" and a follow-up command. Moves (or, with the source "\"\"", deletes)
// each target with up to tries attempts 200 ms apart; a failed group whose
// flag starts with "0" ends the run with -1. Otherwise the result is that of
// starting the follow-up command: 1 started, 0 failed, -1 none given.
int32_t runReplace(const char16_t* commandLineTail);

// "createDirectory" followed by directories: creates each with access for the
// users group on its topmost new level. Always 0; the caller looks for the
// directories itself.
int32_t runCreateDirectory(const char16_t* commandLineTail);

}  // namespace vexil
