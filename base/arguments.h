#pragma once

#include <QString>
#include <QStringList>

namespace vexil {

// Keeps the process arguments; main calls it first of all.
void setCommandLine(int argc, char** argv);

// The process arguments, index 0 the program path as typed; a fresh list on
// every call.
QStringList commandLineArguments();

// The command line without the program name: the arguments joined by
// buildCommandLine, without its leading blank, so that " -- " and quoted
// arguments read as they were given.
QString commandLineTail();

// The argument after the first argument equal to name (case-sensitive); the
// name itself when it is the last argument; empty when no argument matches.
QString optionValue(const QString& name);
QString optionValue(const QStringList& arguments, const QString& name);

}  // namespace vexil
