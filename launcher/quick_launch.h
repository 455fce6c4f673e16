#pragma once

#include "base/run_routine.h"

#include <string>
#include <vector>

namespace vexil {

// The launcher's own answer to "which routine does this start run", given
// before any library but the C and C++ runtimes is loaded. It claims only the
// installed product's start, and only when the answer is certain; everything
// else (the mode words, a pending launcher, settings or manifests it does not
// fully understand, an entry library that fails to load) is left to the
// installer library, whose rules are the reference.
struct QuickLaunch {
    // The product's entry function, its library loaded, the working directory
    // and PATH set as for any start of it. Null when the launcher leaves the
    // start to the installer library.
    RunRoutine entry = nullptr;
    // The product's command-line tail (the arguments after the program).
    std::u16string tail;
    // True when the launcher applied the installed-entry rule in full and it
    // found nothing to run: the installer library need not apply it again.
    bool entryLooked = false;
};

QuickLaunch quickLaunch(int argc, char** argv);

// The version list of an installation's versions.ini in the launcher's
// reading: false when the file uses what the launcher leaves to the installer.
bool quickVersions(const std::string& installDir, std::vector<std::string>* versions);

}  // namespace vexil
