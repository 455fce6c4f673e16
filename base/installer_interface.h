#pragma once

#include <cstdint>

// The boundary between the launcher (the executable's own code: C and C++
// runtimes only) and the installer library (everything else: Qt, the window,
// the network, the archives). The installer library is stored inside the
// executable and loaded only when a start needs it; it exports one function,
// vexilInstallerInterface, that hands out this table.
extern "C" {

struct VexilInstallerInterface {
    // Set to kVexilInstallerInterfaceVersion; a launcher refuses any other.
    int32_t version;
    // Called once, right after loading: takes the command line and starts the
    // statistics sender. `runtimeFolder` is the folder of the unpacked packed
    // runtime (its Qt plugins are under "plugins"), empty where the system's
    // libraries serve.
    void (*attach)(int argc, char** argv, const char* runtimeFolder);
    // The start as the installer sees it: the language-table check, the choice
    // of the run routine and the routine itself; returns the exit code.
    // `installedEntryLooked` says the launcher applied the installed-entry rule
    // and found nothing, so it is not applied twice.
    int32_t (*run)(int32_t installedEntryLooked);
    // Stops the statistics sender; 0 when it is still busy after its grace
    // time (the process must then end at once).
    int32_t (*detach)();
    // Back ends of the executable's exports.
    int32_t (*checkConnective)();
    int32_t (*nativeMessageLength)(const char16_t* key);
    int32_t (*copyNativeMessage)(const char16_t* key, char16_t* buffer, int32_t capacity);
};

typedef const VexilInstallerInterface* (*VexilInstallerInterfaceFunction)();

}  // extern "C"

constexpr int32_t kVexilInstallerInterfaceVersion = 2;
