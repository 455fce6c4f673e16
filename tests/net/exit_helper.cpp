// Runs the report sender's start and stop around a stand-in entry, the way
// the program's main does: every argument but the last is a report URL to
// queue, the last the entry's result. Prints whether the sender could be joined.
#include "net/report_sender.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    vexil::startReportSender();
    for (int i = 1; i < argc - 1; ++i)
        vexil::processReportSender().enqueue(QString::fromUtf8(argv[i]));
    const int result = std::atoi(argv[argc - 1]);
    if (!vexil::stopReportSender()) {
        std::puts("sender still running");
        std::fflush(stdout);
        std::_Exit(result);
    }
    std::puts("sender joined");
    return result;
}
