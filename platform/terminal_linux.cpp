// isatty and the TIOCGWINSZ request on descriptor 1; character widths from the
// C library's wcwidth in the locale Qt sets up at start.
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

namespace vexil {

bool standardOutputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

int terminalColumns()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int characterColumns(char32_t character)
{
    const int width = ::wcwidth(static_cast<wchar_t>(character));
    if (width >= 0)
        return width;
    // A locale that does not know the character: counted wide from the first
    // wide block on, so that a cut line never runs past the edge.
    return character < 0x1100 ? 1 : 2;
}

}  // namespace vexil
