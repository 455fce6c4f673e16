// The entry of every start: install, update, uninstall, the helper modes, or
// the launcher of the installed product.
#include "app/arguments.h"
#include "app/localization.h"
#include "app/mode_selection.h"
#include "net/report_sender.h"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Diagnostics go to whatever standard output the starter gave us; a
    // helper copy that outlives that reader must not die writing to it.
    std::signal(SIGPIPE, SIG_IGN);
    vexil::setCommandLine(argc, argv);
    vexil::startReportSender();
    vexil::checkLanguageResources();

    const RunRoutine routine = vexil::chooseRunRoutine();
    const std::u16string tail = vexil::commandLineTail().toStdU16String();
    const int32_t result = routine(tail.c_str());

    // A sender still busy with a transfer after 10 s must not keep the
    // process alive, nor turn the run's result into another one.
    if (!vexil::stopReportSender())
        std::_Exit(result);
    return result;
}
