#pragma once

#include <string>
#include <vector>

namespace vexil {

// The quoting of one argument in a command line, the way the C runtime of a
// started process splits it again: arguments with blanks or tabs (and empty
// ones) are quoted, backslashes before a double quote are doubled and the
// quote escaped. Portable and free of Qt: the launcher builds the product's
// command-line tail with it before any other library is loaded.
std::u16string quoteArgument(const std::u16string& argument);

// The arguments quoted and joined by single blanks, as the tail of a command
// line after its program.
std::u16string joinQuotedArguments(const std::vector<std::u16string>& arguments);

}  // namespace vexil
