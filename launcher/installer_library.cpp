#include "launcher/installer_library.h"

#include "platform/launch_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// The stored image, placed by embedded_installer.S.
extern "C" const unsigned char vexil_installer_image_begin[];
extern "C" const unsigned char vexil_installer_image_end[];

namespace vexil {

namespace {

int keptArgc = 0;
char** keptArgv = nullptr;
std::once_flag loadOnce;
std::atomic<const VexilInstallerInterface*> loaded{nullptr};

void load()
{
    std::string error;
    void* handle = openStoredLibrary(vexil_installer_image_begin, vexil_installer_image_end, "vexil-installer", &error);
    const VexilInstallerInterface* table = nullptr;
    if (handle) {
        auto get = reinterpret_cast<VexilInstallerInterfaceFunction>(
            launchLibrarySymbol(handle, "vexilInstallerInterface"));
        table = get ? get() : nullptr;
        if (!table || table->version != kVexilInstallerInterfaceVersion) {
            error = "the stored installer library does not match this launcher";
            table = nullptr;
        }
    }
    if (!table) {
        std::fprintf(stderr, "vexil: cannot load the installer library: %s\n", error.c_str());
        return;
    }
    table->attach(keptArgc, keptArgv);
    loaded.store(table, std::memory_order_release);
}

}  // namespace

void keepCommandLine(int argc, char** argv)
{
    keptArgc = argc;
    keptArgv = argv;
}

const VexilInstallerInterface* installerLibrary()
{
    std::call_once(loadOnce, load);
    return loaded.load(std::memory_order_acquire);
}

int32_t finishStart(int32_t result)
{
    const VexilInstallerInterface* library = loaded.load(std::memory_order_acquire);
    if (library && !library->detach())
        std::_Exit(result);
    return result;
}

}  // namespace vexil
