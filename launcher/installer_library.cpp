#include "launcher/installer_library.h"

#include "launcher/start_failure.h"
#include "platform/launch_library.h"
#include "platform/packed_runtime.h"
#include "platform/start_notice.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// The stored image, placed by embedded_installer.S.
extern "C" const unsigned char vexil_installer_image_begin[];
extern "C" const unsigned char vexil_installer_image_end[];
// The packed runtime of a portable build, placed by embedded_runtime.S; empty
// where the installer library uses the system's libraries.
extern "C" const unsigned char vexil_runtime_begin[];
extern "C" const unsigned char vexil_runtime_end[];
extern "C" const char vexil_runtime_digest[];

namespace vexil {

namespace {

int keptArgc = 0;
char** keptArgv = nullptr;
std::once_flag loadOnce;
std::atomic<const VexilInstallerInterface*> loaded{nullptr};

// Unpacks the packed runtime when needed and loads its libraries, so that the
// installer library finds them loaded. A runtime folder whose own files do not
// load is unpacked once more; a library the system lacks is reported as such.
bool loadRuntime(std::string* folder, std::string* error)
{
    if (reinterpret_cast<uintptr_t>(vexil_runtime_begin) == reinterpret_cast<uintptr_t>(vexil_runtime_end))
        return true;
    const std::string cacheRoot = runtimeCacheRoot();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!preparePackedRuntime(vexil_runtime_begin, vexil_runtime_end, vexil_runtime_digest, cacheRoot,
                                  attempt > 0, folder, error))
            return false;
        if (loadPackedRuntime(*folder, error))
            return true;
        if (error->compare(0, folder->size() + 1, *folder + "/") != 0)
            return false;
    }
    return false;
}

void load()
{
    std::string error;
    std::string runtimeFolder;
    const VexilInstallerInterface* table = nullptr;
    if (loadRuntime(&runtimeFolder, &error)) {
        void* handle =
            openStoredLibrary(vexil_installer_image_begin, vexil_installer_image_end, "vexil-installer", &error);
        if (handle) {
            auto get = reinterpret_cast<VexilInstallerInterfaceFunction>(
                launchLibrarySymbol(handle, "vexilInstallerInterface"));
            table = get ? get() : nullptr;
            if (!table || table->version != kVexilInstallerInterfaceVersion) {
                error = "the stored installer library does not match this launcher";
                table = nullptr;
            }
        }
    }
    if (!table) {
        showStartFailure(installerLoadFailureText(error));
        return;
    }
    table->attach(keptArgc, keptArgv, runtimeFolder.c_str());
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
    if (library && !library->detach()) {
        std::fflush(nullptr);  // no exit handler flushes for us
        std::_Exit(result);
    }
    return result;
}

}  // namespace vexil
