// Runs the report sender's start and stop around a stand-in entry, the way
// the program's main does: argv[1] is a report URL to queue, argv[2] the
// entry's result. Prints whether the sender could be joined.
#include "net/report_sender.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    vexil::startReportSender();
    vexil::processReportSender().enqueue(QString::fromUtf8(argv[1]));
    const int result = std::atoi(argv[2]);
    if (!vexil::stopReportSender()) {
        std::puts("sender still running");
        std::fflush(stdout);
        std::_Exit(result);
    }
    std::puts("sender joined");
    return result;
}
