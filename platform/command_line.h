#pragma once

#include <QString>
#include <QStringList>

namespace vexil {

// Joins a program and its arguments into one command line, quoting the way
// the C runtime of a started process splits it again: arguments with blanks
// or tabs (and empty ones) are quoted, backslashes before a double quote are
// doubled and the quote escaped. The program is quoted when it holds a blank
// or a tab and does not already begin or end with a double quote. With an
// empty program the text starts with a blank; with a program there are two
// blanks before the first argument.
QString buildCommandLine(const QString& program, const QStringList& arguments);

// Splits a registered command text (an UninstallString). Only double quotes
// matter: one toggles quoting, two give nothing, three give one literal quote.
QStringList splitCommandLine(const QString& text);

// Splits command-line text by the rules every started process applies to its
// own command line: the exact inverse of buildCommandLine. The first token is
// the program (quoted or not, backslashes literal); later tokens follow the
// blank, double-quote and backslash rules.
QStringList splitProcessCommandLine(const QString& text);

}  // namespace vexil
