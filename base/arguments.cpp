/*
 * Keeps the process arguments, decoded with the file-name encoding, in one mutex-guarded list that
 * setCommandLine replaces and the other functions read as copies. From that list they derive the
 * quoted command-line tail and option values.
 */
#include "base/arguments.h"

#include "platform/argument_quoting.h"

#include <QFile>
#include <mutex>

namespace vexil {

namespace {

std::mutex argumentsMutex;
QStringList storedArguments;

}  // namespace

void setCommandLine(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    std::lock_guard<std::mutex> lock(argumentsMutex);
    storedArguments = arguments;
}

QStringList commandLineArguments()
{
    std::lock_guard<std::mutex> lock(argumentsMutex);
    return storedArguments;
}

QString commandLineTail()
{
    const QStringList arguments = commandLineArguments();
    std::vector<std::u16string> tail;
    for (int i = 1; i < arguments.size(); ++i)
        tail.push_back(arguments.at(i).toStdU16String());
    return QString::fromStdU16String(joinQuotedArguments(tail));
}

QString optionValue(const QStringList& arguments, const QString& name)
{
    const int at = arguments.indexOf(name);
    if (at < 0)
        return QString();
    // A name that is the last argument answers itself, so a bare trailing flag still reads as
    // present: {"app", "-x"} gives "-x".
    if (at + 1 == arguments.size())
        return name;
    return arguments.at(at + 1);
}

QString optionValue(const QString& name)
{
    return optionValue(commandLineArguments(), name);
}

}  // namespace vexil
