#pragma once

#include <cstddef>
#include <string_view>

// Rules that both halves of the executable apply: the launcher (C and C++
// runtimes only) and the installer library. Written once here, without Qt, so
// that the launcher's quick answers can never disagree with the installer's.
namespace vexil {

// A mode word: the first argument that selects a start, and how many
// arguments (the program path included) the start needs at least.
struct ModeWordRule {
    const char* word;
    int minimumArguments;
};

// In the order the installer tries them.
inline constexpr ModeWordRule kModeWords[] = {
    {"createDirectory", 3}, {"replace", 6}, {"update", 3}, {"uninstall", 2}, {"install", 2},
};
inline constexpr std::size_t kModeWordCount = sizeof(kModeWords) / sizeof(kModeWords[0]);

// True when word is one of the mode words (case-sensitive).
bool isModeWord(std::string_view word);
bool isModeWord(std::u16string_view word);

// A version text is three runs of ASCII digits joined by dots, nothing else.
bool isPlainVersion(std::string_view text);
bool isPlainVersion(std::u16string_view text);

// True when text can stand as one component of a path: not empty, not "." or
// "..", without "/", "\" or NUL.
bool isPlainPathComponent(std::string_view text);
bool isPlainPathComponent(std::u16string_view text);

}  // namespace vexil
