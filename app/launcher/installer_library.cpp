#include "app/launcher/installer_library.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// The stored image, placed by embedded_installer.S.
extern "C" const unsigned char vexil_installer_image_begin[];
extern "C" const unsigned char vexil_installer_image_end[];

namespace vexil {

namespace {

int keptArgc = 0;
char** keptArgv = nullptr;
std::once_flag loadOnce;
std::atomic<const VexilInstallerInterface*> loaded{nullptr};

bool writeAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// The image in a sealed memory file, opened by the dynamic loader through
// /proc/self/fd. The descriptor is closed once the library is mapped.
void* openImage(std::string* error)
{
    const int fd = ::memfd_create("vexil-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *error = std::string("memfd_create: ") + std::strerror(errno);
        return nullptr;
    }
    const size_t size = size_t(vexil_installer_image_end - vexil_installer_image_begin);
    void* handle = nullptr;
    if (!writeAll(fd, vexil_installer_image_begin, size)) {
        *error = std::string("writing the installer library: ") + std::strerror(errno);
    } else {
        (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            *error = ::dlerror();
    }
    ::close(fd);
    return handle;
}

void load()
{
    std::string error;
    void* handle = openImage(&error);
    const VexilInstallerInterface* table = nullptr;
    if (handle) {
        auto get = reinterpret_cast<VexilInstallerInterfaceFunction>(::dlsym(handle, "vexilInstallerInterface"));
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

bool installerLibraryLoaded()
{
    return loaded.load(std::memory_order_acquire) != nullptr;
}

int32_t finishStart(int32_t result)
{
    const VexilInstallerInterface* library = loaded.load(std::memory_order_acquire);
    if (library && !library->detach())
        std::_Exit(result);
    return result;
}

}  // namespace vexil
