#pragma once

#include <string>

namespace vexil {

// What a look-up in a settings file found.
enum class IniLookup {
    Found,   // the key stands once in the general group with a plain value
    Absent,  // no file, or no such key in the general group
    Unsure,  // the file uses something this reader does not interpret
};

// Reads one key of the general group of an INI settings file (the format the
// installer writes through Qt's settings class) without Qt, for the launcher.
// It understands only what that format writes for plain values: groups,
// "key=value" lines, ";" comments, blanks around keys and values. A value
// with any character outside `allowed`, a key or group with escapes, a
// continued line, a second occurrence of the key, or a byte-order mark make
// the answer Unsure: the caller then leaves the question to the installer,
// which reads the file with Qt itself.
IniLookup readIniValue(const std::string& path, const std::string& key, const std::string& allowed,
                       std::string* value);

}  // namespace vexil
