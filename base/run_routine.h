#pragma once

#include <cstdint>

extern "C" {
// A routine a start runs: it takes the command-line tail (UTF-16, NUL
// terminated) and returns the process exit code. The installed product's
// entry function has the same shape and the C calling convention.
typedef int32_t (*RunRoutine)(const char16_t* commandLineTail);
}

namespace vexil {

// The longest PATH the product is started with: the directory of its entry
// library goes in front, and the whole is cut there.
constexpr int kMaxPathVariable = 32767;

// What runInstaller does in this run.
enum class RunMode : int32_t { Install = 1, Update = 2, Uninstall = 3 };

}  // namespace vexil
