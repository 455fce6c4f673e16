#pragma once

#include "base/run_routine.h"

#include <QByteArray>
#include <QString>
#include <chrono>

namespace vexil {

// The progress of a run without a window, on standard output. On a terminal
// one line is drawn anew in place: the percent, then the stage text (during
// a download it carries the rate and the remaining time); the final message
// replaces it. On a pipe or a file every report becomes a plain line, at most
// one a second, and the final message follows. Main thread only; what cannot
// be written (no reader any more) is dropped.
class ConsoleProgress {
public:
    explicit ConsoleProgress(RunMode mode);
    ConsoleProgress(const ConsoleProgress&) = delete;
    ConsoleProgress& operator=(const ConsoleProgress&) = delete;

    // A report of the worker. Progress (code 0) updates the line; a failure
    // ends it, so that the failure message starts on a line of its own.
    void report(int code, const QString& message, float fraction);

    // The end of the work: "vexil: <mode> finished" after a success; after a
    // failure the line stays as it stands.
    void finish(bool ok);

    // "<percent>%  <message>", cut to `columns` terminal columns (0: not cut).
    static QString progressLine(const QString& message, float fraction, int columns);

private:
    void drawOnTerminal(const QString& line);
    void endTerminalLine();
    void write(const QString& text);

    RunMode mode_;
    bool terminal_;
    int shownColumns_ = -1;  // the width of the line on the terminal; -1: none open
    QString lastLine_;
    bool printedAny_ = false;
    std::chrono::steady_clock::time_point lastPrinted_;
};

}  // namespace vexil
