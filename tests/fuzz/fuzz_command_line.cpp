// Both command-line splitters against the joining that feeds them. The input
// is a list of arguments separated by NUL bytes, the first one the program.
//  - The C runtime's rules: splitProcessCommandLine(buildCommandLine(program,
//    arguments)) gives back the program and every argument.
//  - The registered UninstallString: splitCommandLine of the text the
//    registration writes gives back its program and "uninstall".
#include "engine/registration.h"
#include "fuzz_support.h"
#include "platform/argument_quoting.h"
#include "platform/command_line.h"

using namespace vexil;
using namespace vexil::fuzz;

namespace {

std::string shown(const QStringList& list)
{
    std::string text;
    for (const QString& item : list)
        text += "[" + item.toStdString() + "]";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QStringList parts = QString::fromUtf8(bytesOf(data, size)).split(QChar(0));
    const QString program = parts.front();
    const QStringList arguments = parts.mid(1);
    (void)splitCommandLine(program);  // any text, no crash

    // A program path holds no double quote (the installation path check
    // refuses it) and is not empty.
    if (program.isEmpty() || program.contains(QLatin1Char('"')))
        return 0;
    const QString line = buildCommandLine(program, arguments);
    const QStringList split = splitProcessCommandLine(line);
    FUZZ_REQUIRE(split == QStringList{program} + arguments, shown(split) + " from " + line.toStdString());

    // The launcher quotes the product's tail the same way.
    std::vector<std::u16string> tail;
    for (const QString& argument : arguments)
        tail.push_back(argument.toStdU16String());
    FUZZ_REQUIRE(QString(QLatin1Char(' ')) + QString::fromStdU16String(joinQuotedArguments(tail))
                     == buildCommandLine(QString(), arguments) || arguments.isEmpty(),
                 "launcher quoting differs");

    const QStringList registered = splitCommandLine(registeredCommandLine(program, {QStringLiteral("uninstall")}));
    if (!program.trimmed().isEmpty())
        FUZZ_REQUIRE(registered == (QStringList{program, QStringLiteral("uninstall")}),
                     shown(registered));
    return 0;
}
