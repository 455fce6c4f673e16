// The entry of every start. The launcher's own code decides, with the C and
// C++ runtimes alone, whether this start runs the installed product; only
// then the product's entry function is called at once. Every other start
// (install, update, uninstall, the helper modes, and any case the launcher
// leaves open) runs in the installer library stored in the executable.
#include "launcher/installer_library.h"
#include "launcher/quick_launch.h"
#include "launcher/quick_messages.h"

#include <csignal>

int main(int argc, char** argv)
{
    // Diagnostics go to whatever standard output the starter gave us; a
    // helper copy that outlives that reader must not die writing to it.
    std::signal(SIGPIPE, SIG_IGN);
    vexil::keepCommandLine(argc, argv);

    // A broken built-in language table is reported by the installer library.
    vexil::QuickLaunch launch;
    if (vexil::quickTablesPresent())
        launch = vexil::quickLaunch(argc, argv);
    if (launch.entry)
        return vexil::finishStart(launch.entry(launch.tail.c_str()));
    if (const VexilInstallerInterface* installer = vexil::installerLibrary())
        return vexil::finishStart(installer->run(launch.entryLooked ? 1 : 0));
    return -1;
}
