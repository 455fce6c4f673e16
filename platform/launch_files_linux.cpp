// Linux means: stdio, stat, readlink of /proc/self/exe, chdir and setenv.
#include "platform/launch_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vexil {

bool writeAll(int fd, const void* data, size_t size)
{
    // A write interrupted by a signal is retried; a zero-byte write counts as failure so that the
    // loop cannot spin forever.
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        size -= size_t(written);
    }
    return true;
}

// Bytes are appended to whatever `bytes` already holds; `missing` is true only when fopen fails
// with ENOENT, not for other read errors.
bool readWholeFile(const std::string& path, std::string* bytes, bool* missing)
{
    *missing = false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *missing = errno == ENOENT;
        return false;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes->append(buffer, count);
    // fread returns 0 both at the end and on error, so ferror tells them apart.
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

bool pathExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ownExecutablePath(std::string* path)
{
    char buffer[4096];
    // readlink writes no terminating NUL, and a result filling the whole buffer may be cut short,
    // so it is rejected.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return false;
    path->assign(buffer, size_t(length));
    // The kernel adds this suffix when the running executable has been unlinked.
    static const std::string deleted = " (deleted)";
    if (path->size() > deleted.size() && path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0)
        return false;
    return path->front() == '/';
}

std::string parentDirectory(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/", and a name without any slash gives an empty string.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool changeDirectory(const std::string& path)
{
    return ::chdir(path.c_str()) == 0;
}

std::string environmentValue(const char* name)
{
    // A variable set to an empty value cannot be told apart from an unset one.
    const char* value = std::getenv(name);
    return value ? value : "";
}

void setEnvironmentValue(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}

}  // namespace vexil
