#pragma once

namespace vexil {

// Standard output as a terminal, for a progress line drawn anew in place.

// True when standard output is a terminal (not a pipe, a file or nothing).
bool standardOutputIsTerminal();

// The width of that terminal in columns; 0 when it does not say.
int terminalColumns();

// The columns a character takes on a terminal: 2 for wide (East Asian)
// characters, 0 for combining marks, 1 otherwise.
int characterColumns(char32_t character);

}  // namespace vexil
