#include "app/launcher/installer_library.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/sendfile.h>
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

size_t imageSize()
{
    return size_t(vexil_installer_image_end - vexil_installer_image_begin);
}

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

// Where the image lies in the executable file: the loaded segment that holds
// it says how its addresses map to file offsets.
bool imageFileOffset(off_t* offset)
{
    struct Search {
        uintptr_t begin;
        uintptr_t end;
        off_t offset;
        bool found;
    } search{uintptr_t(vexil_installer_image_begin), uintptr_t(vexil_installer_image_end), 0, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* wanted = static_cast<Search*>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && wanted->begin >= start
                    && wanted->end <= start + segment.p_filesz) {
                    wanted->offset = off_t(segment.p_offset + (wanted->begin - start));
                    wanted->found = true;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    *offset = search.offset;
    return search.found;
}

// Copies the image from the executable file within the kernel, so that its
// pages never become part of this process's memory; false when that is not
// possible here (the caller then writes it from memory).
bool copyImageFromFile(int fd)
{
    off_t offset = 0;
    if (!imageFileOffset(&offset))
        return false;
    const int executable = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (executable < 0)
        return false;
    size_t left = imageSize();
    while (left > 0) {
        const ssize_t copied = ::sendfile(fd, executable, &offset, left);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            break;
        left -= size_t(copied);
    }
    ::close(executable);
    if (left == 0)
        return true;
    // After a partial copy the copy from memory writes the whole image again,
    // from the start, over what is there.
    (void)::lseek(fd, 0, SEEK_SET);
    return false;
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
    void* handle = nullptr;
    if (!copyImageFromFile(fd) && !writeAll(fd, vexil_installer_image_begin, imageSize())) {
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
