/*
 * Decides, using expat and no Qt, whether a version directory's manifest.xml names a usable entry.
 * The parser's start-element and doctype callbacks fill a shared Walk. They record the last
 * Entry's file and function, and they stop the parse at a namespaced element, a doctype, or a
 * Package whose name or version is not a plain path component. checkVersionEntry then tests in a
 * fixed order: the flags, the parse status, the entry fields, the shape of the path, and finally
 * whether the file exists. Only an Intact result writes *entry.
 */
#include "launcher/entry_check.h"

#include "base/rules.h"
#include "platform/launch_files.h"

#include <cstring>
#include <expat.h>
#include <memory>

namespace vexil {

namespace {

// Element and attribute names arrive as "namespace\x01local" when they have a
// namespace, so a plain comparison never matches a namespaced one.
constexpr char kNamespaceSeparator = '\x01';

// Lets unique_ptr free the parser on every return path of checkVersionEntry.
struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// Shared with the callbacks through the parser's user data. Each flag is set just before the
// parser is stopped.
struct Walk {
    XML_Parser parser = nullptr;
    EntryLocation entry;
    bool unsafeName = false;
    bool unsure = false;
};

const char* attribute(const XML_Char** attributes, const char* name)
{
    // Expat passes a null-terminated array of alternating names and values. A missing attribute
    // yields "", the same as an empty one.
    for (int i = 0; attributes[i]; i += 2) {
        if (std::strcmp(attributes[i], name) == 0)
            return attributes[i + 1];
    }
    return "";
}

void stop(Walk* walk)
{
    // Stopping without resume makes XML_Parse report an error, which is why the flags are read
    // before the status.
    XML_StopParser(walk->parser, XML_FALSE);
}

void onStartElement(void* data, const XML_Char* name, const XML_Char** attributes)
{
    Walk* walk = static_cast<Walk*>(data);
    // With the namespace-aware parser, the separator appears only in names that carry a namespace.
    if (std::strchr(name, kNamespaceSeparator)) {
        walk->unsure = true;
        stop(walk);
    } else if (std::strcmp(name, "Package") == 0) {
        const std::string package = attribute(attributes, "name");
        const std::string version = attribute(attributes, "version");
        const std::string hash = attribute(attributes, "hash");
        if (package.empty() || version.empty() || hash.empty())
            return;  // incomplete elements do not count
        // An unsafe Package makes the whole version NotIntact, while an incomplete one is skipped.
        if (!isPlainPathComponent(package) || !isPlainPathComponent(version)) {
            walk->unsafeName = true;
            stop(walk);
        }
    } else if (std::strcmp(name, "Entry") == 0) {
        // Every Entry overwrites both values; the last one decides.
        walk->entry.file = attribute(attributes, "file");
        walk->entry.function = attribute(attributes, "function");
    }
}

void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    Walk* walk = static_cast<Walk*>(data);
    walk->unsure = true;
    stop(walk);
}

// Inside the directory for certain: relative, and no component that could
// climb out or that the installer's path rules read differently.
bool certainlyInside(const std::string& file)
{
    // A leading '/' or ':' never counts as relative here.
    if (file.empty() || file.front() == '/' || file.front() == ':')
        return false;
    size_t start = 0;
    // Splits the path on '/' and rejects any ".." part. "bin/app" passes, and "a/../b" fails at
    // its second part. Allowing start to equal size lets a trailing slash yield an empty last
    // part, which is accepted.
    while (start <= file.size()) {
        const size_t slash = file.find('/', start);
        const std::string part = file.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

EntryCheck checkVersionEntry(const std::string& versionDir, EntryLocation* entry)
{
    if (!isDirectory(versionDir))
        return EntryCheck::NotIntact;
    std::string bytes;
    bool missing = false;
    // A missing manifest means the version is not installed, while any other read failure leaves
    // the decision to the installer.
    if (!readWholeFile(versionDir + "/manifest.xml", &bytes, &missing))
        return missing ? EntryCheck::NotIntact : EntryCheck::Unsure;
    if (bytes.find('\0') != std::string::npos)
        return EntryCheck::Unsure;  // UTF-16 or binary: the installer decides

    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator));
    if (!parser)
        return EntryCheck::Unsure;
    Walk walk;
    walk.parser = parser.get();
    XML_SetUserData(parser.get(), &walk);
    XML_SetStartElementHandler(parser.get(), onStartElement);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    // The whole file is passed as the final chunk.
    const XML_Status status = XML_Parse(parser.get(), bytes.data(), int(bytes.size()), XML_TRUE);
    if (walk.unsure)
        return EntryCheck::Unsure;
    if (walk.unsafeName)
        return EntryCheck::NotIntact;
    if (status != XML_STATUS_OK)
        return EntryCheck::Unsure;
    if (walk.entry.file.empty() || walk.entry.function.empty())
        return EntryCheck::NotIntact;
    // Backslashes and climbing parts are left to the installer rather than judged here.
    if (walk.entry.file.find('\\') != std::string::npos || !certainlyInside(walk.entry.file))
        return EntryCheck::Unsure;
    if (!pathExists(versionDir + "/" + walk.entry.file))
        return EntryCheck::NotIntact;
    *entry = walk.entry;
    return EntryCheck::Intact;
}

}  // namespace vexil
