#pragma once

#include "support/polling.h"
#include "support/temp_home.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vexil::test {

// The result of one run of the vexil executable.
struct VexilRun {
    bool finished = false;
    int exitCode = 0;
    QString output;  // standard output and standard error
};

// Copies the built vexil executable into a directory (as "vexil", the way
// an installation or a download holds it) and returns its path.
QString placeVexil(const QString& directory);

// Runs a vexil executable with the arguments in the temporary home, without a
// display, and waits for it (at most timeoutMs).
VexilRun runVexil(const TempHome& home, const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& extra = QProcessEnvironment(), int timeoutMs = 60000);

// Polls until the file exists (at most timeoutMs).
bool waitForFile(const QString& path, int timeoutMs = 10000);

}  // namespace vexil::test
