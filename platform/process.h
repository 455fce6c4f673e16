#pragma once

#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace vexil {

// Starts the program that the command line names, with the arguments it holds
// (split as splitProcessCommandLine does), detached: it is not waited for and
// leaves no zombie. True once the program is executing; false when it cannot
// be executed. The new process inherits the environment, the current directory
// and every descriptor not marked close-on-exec.
[[nodiscard]] bool runCommandLine(const QString& commandLine);

// Runs the program with these arguments and waits for it, at most timeoutMs
// milliseconds: a program still running then is killed. Returns the exit code
// as a signed byte, or -1 when it could not be executed, died by a signal or
// ran out of time.
int runAndWaitWithin(const QString& program, const QStringList& arguments, int timeoutMs);

// Runs the program with administrator rights and waits for it: directly when
// this process is already root, otherwise through pkexec (found on PATH), which
// asks the user. Returns the exit code as a signed byte (255 reads as -1), or
// -1 when the start failed, the program died by a signal, or pkexec reported
// that the user refused or that authorization failed (126, 127).
int runElevatedAndWait(const QString& program, const QStringList& arguments);

// Starts a copy of the running executable, placed in the temporary folder
// under a unique name that begins with the executable's base name, with these
// arguments. The copy's file is removed once it runs: the system keeps a
// running program's file alive until it ends, so nothing is left behind.
[[nodiscard]] bool runFromTempCopy(const QStringList& arguments);

// Finds the first argument that is exactly "--": -1 when there is none,
// otherwise starts the arguments after it (program first) as they are, detached,
// and gives 1 or 0 as the program started or not. The follow-up travels as an
// argument list: a path holding " -- ", quotes or shell characters stays one
// argument.
int runAfterSeparator(const QStringList& arguments);

// Number of running processes whose program is this very file (same device
// and inode); the calling process counts when it runs that file. Processes
// of other users that cannot be inspected are not counted.
int countInstances(const QFileInfo& executable);

// Kills (SIGKILL) every other process of this user whose program is our own
// executable file (same device and inode). Processes of other users and
// programs that merely share the name are left alone.
void terminateOtherInstances();

// True when some process has the file mapped (a loaded library or a running
// program). A file that does not exist is not in use.
bool isFileMapped(const QString& path);

}  // namespace vexil
