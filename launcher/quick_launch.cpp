#include "launcher/quick_launch.h"

#include "base/rules.h"
#include "launcher/entry_check.h"
#include "launcher/simple_ini.h"
#include "platform/argument_quoting.h"
#include "platform/launch_files.h"
#include "platform/launch_library.h"


namespace vexil {

namespace {

// The arguments after the program as UTF-16; false when one holds a byte
// outside ASCII (its decoding is the installer's business).
bool asciiTail(int argc, char** argv, std::vector<std::u16string>* tail)
{
    for (int i = 1; i < argc; ++i) {
        std::u16string word;
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(argv[i]); *c; ++c) {
            if (*c >= 0x80)
                return false;
            word += char16_t(*c);
        }
        tail->push_back(word);
    }
    return true;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t first = item.find_first_not_of(' ');
        const size_t last = item.find_last_not_of(' ');
        items.push_back(first == std::string::npos ? std::string() : item.substr(first, last - first + 1));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// Loads the entry library as the installer does: working directory first,
// every symbol bound at once, the directory in front of PATH once the
// function is there. Null (and nothing printed) on any failure: the
// installer library tries again and reports it.
RunRoutine loadEntry(const std::string& directory, const EntryLocation& entry)
{
    const std::string searchPath = directory + ":" + environmentValue("PATH");
    if (searchPath.size() > size_t(kMaxPathVariable))
        return nullptr;
    if (!changeDirectory(directory))
        return nullptr;
    void* library = openLaunchLibrary(directory + "/" + entry.file, nullptr);
    if (!library)
        return nullptr;
    auto routine = reinterpret_cast<RunRoutine>(launchLibrarySymbol(library, entry.function));
    if (!routine) {
        closeLaunchLibrary(library);
        return nullptr;
    }
    setEnvironmentValue("PATH", searchPath);
    return routine;
}

// Intact -> loaded entry (or null after a failed load, `settled` false, `intact` true);
// NotIntact -> null with `settled` true; Unsure -> null, `settled` false.
RunRoutine tryVersionDirectory(const std::string& directory, bool* settled, bool* intact)
{
    EntryLocation entry;
    switch (checkVersionEntry(directory, &entry)) {
    case EntryCheck::NotIntact:
        *settled = true;
        *intact = false;
        return nullptr;
    case EntryCheck::Unsure:
        *settled = false;
        return nullptr;
    case EntryCheck::Intact:
        break;
    }
    *intact = true;
    RunRoutine routine = loadEntry(directory, entry);
    *settled = routine != nullptr;
    return routine;
}

}  // namespace

bool quickVersions(const std::string& installDir, std::vector<std::string>* versions)
{
    std::string value;
    switch (readIniValue(installDir + "/versions.ini", "versions", "0123456789., ", &value)) {
    case IniLookup::Unsure:
        return false;
    case IniLookup::Absent:
        return true;
    case IniLookup::Found:
        break;
    }
    for (const std::string& item : splitList(value)) {
        if (isPlainVersion(item))
            versions->push_back(item);
    }
    return true;
}

QuickLaunch quickLaunch(int argc, char** argv)
{
    QuickLaunch none;
    std::vector<std::u16string> tail;
    if (argc < 1 || !asciiTail(argc, argv, &tail))
        return none;
    if (argc >= 2 && isModeWord(argv[1]))
        return none;
    std::string executable;
    if (!ownExecutablePath(&executable))
        return none;
    if (argc == 1 && pathExists(executable + ".pending"))
        return none;

    const std::string installDir = parentDirectory(executable);
    std::vector<std::string> versions;
    if (!quickVersions(installDir, &versions))
        return none;
    // The first intact listed version runs; without one, a manifest beside
    // the executable, but only in an installation: a downloaded file must not
    // run a library someone put beside it. Without versions.ini only the
    // installer library can tell (the registered installation), so a manifest
    // there hands over.
    std::vector<std::string> candidates;
    for (const std::string& version : versions)
        candidates.push_back(installDir + "/" + version);
    if (pathExists(installDir + "/versions.ini"))
        candidates.push_back(installDir);
    else if (pathExists(installDir + "/manifest.xml"))
        return none;
    // An intact version whose library does not load or lacks the function
    // hands over to the next one; the installer library then looks again
    // (and says why) only when none loaded.
    bool failedLoad = false;
    for (const std::string& directory : candidates) {
        bool settled = false;
        bool intact = false;
        RunRoutine routine = tryVersionDirectory(directory, &settled, &intact);
        if (routine) {
            QuickLaunch launch;
            launch.entry = routine;
            launch.tail = joinQuotedArguments(tail);
            return launch;
        }
        if (intact) {
            failedLoad = true;
            continue;
        }
        if (!settled)
            return none;
    }
    none.entryLooked = !failedLoad;
    return none;
}

}  // namespace vexil
