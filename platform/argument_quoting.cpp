#include "platform/argument_quoting.h"

namespace vexil {

namespace {

// n backslashes followed by a double quote become 2n+1 backslashes and the quote.
std::u16string escapeQuotes(const std::u16string& argument)
{
    std::u16string out;
    out.reserve(argument.size() + 2);
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
        } else if (c == u'"') {
            out.append(backslashes + 1, u'\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::u16string quoteArgument(const std::u16string& argument)
{
    const std::u16string escaped = escapeQuotes(argument);
    const bool needsQuotes = escaped.empty() || escaped.find_first_of(u" \t") != std::u16string::npos;
    if (!needsQuotes)
        return escaped;
    // Trailing backslashes stay outside the closing quote so that they do not escape it.
    size_t end = escaped.size();
    while (end > 0 && escaped[end - 1] == u'\\')
        --end;
    return u'"' + escaped.substr(0, end) + u'"' + escaped.substr(end);
}

std::u16string joinQuotedArguments(const std::vector<std::u16string>& arguments)
{
    std::u16string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            line += u' ';
        line += quoteArgument(arguments[i]);
    }
    return line;
}

}  // namespace vexil
