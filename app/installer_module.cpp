// The installer library's side of the boundary with the launcher.
#include "base/installer_interface.h"

#include "app/language_check.h"
#include "app/mode_selection.h"
#include "base/arguments.h"
#include "base/background_threads.h"
#include "base/localization.h"
#include "net/connectivity.h"
#include "net/kept_connections.h"
#include "net/report_sender.h"

#include <QCoreApplication>
#include <QFile>

namespace {

void attach(int argc, char** argv, const char* runtimeFolder)
{
    // Qt's own plugin folders belong to the system's Qt, which may be another
    // version or missing: a portable build uses only the plugins it carries.
    if (runtimeFolder && *runtimeFolder)
        QCoreApplication::setLibraryPaths({QFile::decodeName(runtimeFolder) + QStringLiteral("/plugins")});
    vexil::setCommandLine(argc, argv);
    vexil::startReportSender();
}

int32_t run(int32_t installedEntryLooked)
{
    vexil::checkLanguageResources();
    const RunRoutine routine = vexil::chooseRunRoutine(installedEntryLooked != 0);
    const std::u16string tail = vexil::commandLineTail().toStdU16String();
    return routine(tail.c_str());
}

// The process may run its exit handlers only when no thread of ours is left:
// the report sender, the worker and any probe still asking. A probe that still
// waits on a slow proxy after this bound is not waited for: the launcher then
// ends the process without exit handlers.
constexpr std::chrono::seconds kThreadEndLimit{2};

int32_t detach()
{
    const bool reportsDone = vexil::stopReportSender();
    const bool threadsDone = vexil::joinBackgroundThreads(kThreadEndLimit);
    return reportsDone && threadsDone ? 1 : 0;
}

// Asked by the product running in this process: its probes' connections are
// not kept open behind its back.
int32_t checkConnective()
{
    const int32_t result = vexil::checkConnective();
    vexil::closeIdleConnections();
    return result;
}

int32_t nativeMessageLength(const char16_t* key)
{
    return vexil::nativeMessageLength(key);
}

int32_t copyNativeMessage(const char16_t* key, char16_t* buffer, int32_t capacity)
{
    return vexil::copyNativeMessage(key, buffer, capacity);
}

const VexilInstallerInterface kInterface = {
    kVexilInstallerInterfaceVersion, attach, run, detach, checkConnective, nativeMessageLength, copyNativeMessage,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VexilInstallerInterface* vexilInstallerInterface()
{
    return &kInterface;
}
