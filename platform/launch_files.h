#pragma once

#include <cstddef>
#include <string>

namespace vexil {

// The few file-system and process questions the launcher asks before any
// other library is loaded, answered without Qt (the Linux means are in
// launch_files_linux.cpp).

// The whole file; false when it cannot be read (`missing` says whether it
// does not exist at all).
bool readWholeFile(const std::string& path, std::string* bytes, bool* missing);

// Writes every byte to the descriptor, again after a short write or a signal;
// false on the first error.
bool writeAll(int fd, const void* data, size_t size);

// stat succeeds: the path names something (a dangling link does not count).
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// The running executable's path from /proc/self/exe. False when it cannot be
// read, or when the kernel marks the file as removed: the installer then
// decides with its own rules.
bool ownExecutablePath(std::string* path);

// The directory part of an absolute path ("/a/b" -> "/a", "/a" -> "/").
std::string parentDirectory(const std::string& path);

// Makes the directory the process's working directory.
bool changeDirectory(const std::string& path);

// The value of an environment variable; empty when it is not set.
std::string environmentValue(const char* name);
void setEnvironmentValue(const char* name, const std::string& value);

}  // namespace vexil
