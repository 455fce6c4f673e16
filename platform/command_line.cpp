/*
 * Turns a program and its arguments into one command-line string, and splits such strings back
 * into tokens. buildCommandLine quotes each argument through the shared quoteArgument helper, so
 * splitProcessCommandLine reads back what it writes. splitCommandLine looks only at double quotes
 * and whitespace. splitProcessCommandLine also applies the backslash rules, but only to the tokens
 * after the program. None of the functions keep state between calls.
 */
#include "platform/command_line.h"

#include "platform/argument_quoting.h"

#include <QDir>

namespace vexil {

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString quotedArgument(const QString& argument)
{
    return QString::fromStdU16String(quoteArgument(argument.toStdU16String()));
}

}  // namespace

QString buildCommandLine(const QString& program, const QStringList& arguments)
{
    QString line;
    if (!program.isEmpty()) {
        QString shown = program;
        // Only the two ends are checked, so a program that is already wrapped in quotes is left as
        // given.
        if (!shown.startsWith(QLatin1Char('"')) && !shown.endsWith(QLatin1Char('"'))
            && (shown.contains(QLatin1Char(' ')) || shown.contains(QLatin1Char('\t'))))
            shown = QLatin1Char('"') + shown + QLatin1Char('"');
        line = QDir::toNativeSeparators(shown) + QLatin1Char(' ');
    }
    for (const QString& argument : arguments)
        line += QLatin1Char(' ') + quotedArgument(argument);
    return line;
}

QStringList splitCommandLine(const QString& text)
{
    QStringList tokens;
    QString token;
    int quotes = 0;
    bool inQuotes = false;
    for (QChar c : text) {
        if (c == QLatin1Char('"')) {
            // Quotes are counted as a run. Three in a row give one literal quote and restart the
            // count, so four quotes give a literal quote followed by a run of one.
            if (++quotes == 3) {
                quotes = 0;
                token += c;
            }
            continue;
        }
        // A run is acted on at the next other character: a run of one toggles quoting, a run of
        // two changes nothing. Example: "a b" c gives the tokens a b and c.
        if (quotes == 1)
            inQuotes = !inQuotes;
        quotes = 0;
        if (!inQuotes && c.isSpace()) {
            if (!token.isEmpty())
                tokens << token;
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.isEmpty())
        tokens << token;
    return tokens;
}

QStringList splitProcessCommandLine(const QString& text)
{
    QStringList tokens;
    int i = 0;
    const int n = text.size();
    while (i < n && isBlank(text.at(i)))
        ++i;
    if (i == n)
        return tokens;

    // The program: up to the closing quote when quoted, else up to a blank.
    QString program;
    // Backslashes in the program stay literal, and the first quote after the opening one always
    // ends it.
    if (text.at(i) == QLatin1Char('"')) {
        ++i;
        while (i < n && text.at(i) != QLatin1Char('"'))
            program += text.at(i++);
        if (i < n)
            ++i;
    } else {
        while (i < n && !isBlank(text.at(i)))
            program += text.at(i++);
    }
    tokens << program;

    while (true) {
        while (i < n && isBlank(text.at(i)))
            ++i;
        if (i >= n)
            break;
        QString token;
        bool inQuotes = false;
        while (i < n && (inQuotes || !isBlank(text.at(i)))) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\\')) {
                int backslashes = 0;
                while (i < n && text.at(i) == QLatin1Char('\\')) {
                    ++backslashes;
                    ++i;
                }
                // Backslashes count only before a quote. Three and a quote give one backslash and
                // a literal quote. Two and a quote give one backslash, and the quote then toggles
                // quoting.
                if (i < n && text.at(i) == QLatin1Char('"')) {
                    token += QString(backslashes / 2, QLatin1Char('\\'));
                    if (backslashes % 2 == 1) {
                        token += QLatin1Char('"');
                        ++i;
                    }
                } else {
                    token += QString(backslashes, QLatin1Char('\\'));
                }
            } else if (c == QLatin1Char('"')) {
                // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
                if (inQuotes && i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                    token += QLatin1Char('"');
                    i += 2;
                } else {
                    inQuotes = !inQuotes;
                    ++i;
                }
            } else {
                token += c;
                ++i;
            }
        }
        // The token is added even when empty, so a "" argument survives as an empty token.
        tokens << token;
    }
    return tokens;
}

}  // namespace vexil
