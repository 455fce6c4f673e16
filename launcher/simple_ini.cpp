/*
 * Reads one key of an INI file's general group without Qt, and only when its reading is certain to
 * match Qt's. The file is read whole, and quotes, lone carriage returns and a leading mark that
 * could change where lines split are refused first. The lines are then scanned while tracking
 * whether the current group is General. Any construct it does not interpret turns the whole answer
 * into Unsure.
 */
#include "launcher/simple_ini.h"

#include "platform/launch_files.h"

#include <sstream>

namespace vexil {

namespace {

// Trims spaces and tabs only; a line of blanks becomes empty.
std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Letters, digits, '_', '-', '.' and space only; any other byte, such as '%' or '/', makes the
// caller answer Unsure.
bool isPlainName(const std::string& text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                           || c == '_' || c == '-' || c == '.' || c == ' ';
        if (!plain)
            return false;
    }
    return true;
}

// Folds ASCII letters only; other bytes must match exactly.
bool equalsIgnoringAsciiCase(const std::string& a, const char* b)
{
    const std::string other(b);
    if (a.size() != other.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(other[i]))
            return false;
    }
    return true;
}

}  // namespace

IniLookup readIniValue(const std::string& path, const std::string& key, const std::string& allowed,
                       std::string* value)
{
    std::string bytes;
    bool missing = false;
    // A missing file is Absent; any other read failure is Unsure.
    if (!readWholeFile(path, &bytes, &missing))
        return missing ? IniLookup::Absent : IniLookup::Unsure;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return IniLookup::Unsure;
    // A double quote may open a value that runs over line ends, and a lone
    // carriage return ends a line for Qt: either changes what the lines are.
    for (size_t i = bytes.find_first_of("\"\r"); i != std::string::npos; i = bytes.find_first_of("\"\r", i + 1)) {
        // Every '"' is Unsure, and every '\r' must be followed directly by '\n': "a\r\nb" passes,
        // while "a\rb" or a final '\r' does not.
        if (bytes[i] == '"' || i + 1 == bytes.size() || bytes[i + 1] != '\n')
            return IniLookup::Unsure;
    }

    bool inGeneral = true;  // keys before any group header belong to the general group
    bool found = false;
    std::istringstream lines(bytes);
    std::string line;
    // getline splits at '\n'; the '\r' of each CRLF pair is removed next.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.back() == '\\')
            return IniLookup::Unsure;  // continued on the next line
        const std::string text = trimmed(line);
        // ';' starts a comment only at the start of the trimmed line; inside a value it must pass
        // `allowed`.
        if (text.empty() || text.front() == ';')
            continue;
        if (text.front() == '[') {
            if (text.back() != ']')
                return IniLookup::Unsure;
            // "[ General ]" reads as "General"; "[general]" is Unsure; "[Other]" clears inGeneral
            // until the next header.
            const std::string group = trimmed(text.substr(1, text.size() - 2));
            if (!isPlainName(group))
                return IniLookup::Unsure;
            // Qt takes the general group's name in any case ("[general]").
            if (group != "General" && equalsIgnoringAsciiCase(group, "General"))
                return IniLookup::Unsure;
            inGeneral = group == "General";
            continue;
        }
        // The name ends at the first '=': "a=b=c" gives the value "b=c", which must then pass
        // `allowed`.
        const size_t equals = text.find('=');
        if (equals == std::string::npos)
            return IniLookup::Unsure;
        const std::string name = trimmed(text.substr(0, equals));
        if (!isPlainName(name))
            return IniLookup::Unsure;  // escaped or nested keys might spell this one
        // Lines of other keys and other groups are skipped, but only after passing every check
        // above.
        if (!inGeneral || name != key)
            continue;
        // A second occurrence is Unsure even when it repeats the same value.
        if (found)
            return IniLookup::Unsure;
        const std::string content = trimmed(text.substr(equals + 1));
        if (content.find_first_not_of(allowed) != std::string::npos)
            return IniLookup::Unsure;
        *value = content;
        found = true;
    }
    if (lines.bad())
        return IniLookup::Unsure;
    return found ? IniLookup::Found : IniLookup::Absent;
}

}  // namespace vexil
