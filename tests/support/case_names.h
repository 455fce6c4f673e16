#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vexil::test {

// A table case's text as it can stand in a test's name (ctest names a case by
// what PrintTo prints): letters, digits and plain signs kept, a double quote
// shown as a single one, any other character (blanks, line breaks, list
// separators) as its code in angle brackets, and an empty text as "(empty)".
inline std::string readable(std::string_view text)
{
    if (text.empty())
        return "(empty)";
    static constexpr std::string_view kPlain = ".,:/%+-=_{}'<>|*?!~@^&()#";
    std::string shown;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || kPlain.find(c) != std::string_view::npos) {
            shown += c;
        } else if (c == '"') {
            shown += '\'';
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "<%02X>", u);
            shown += code;
        }
    }
    return shown;
}

}  // namespace vexil::test
