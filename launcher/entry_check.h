#pragma once

#include <string>

namespace vexil {

// Where an installed version's entry function lives, as its manifest.xml says.
struct EntryLocation {
    std::string file;      // relative to the version directory
    std::string function;
};

enum class EntryCheck {
    Intact,     // manifest readable and usable, entry file present
    NotIntact,  // the installer's rules say the version cannot run
    Unsure,     // the manifest uses XML this reader leaves to the installer
};

// The launcher's form of the intact check of a version directory, without Qt:
// manifest.xml parsed with expat, the last Entry element's file and function
// both given, the file inside the directory and present, no Package element
// whose name or version is anything but one plain path component. Namespaced
// elements, a document type declaration and malformed XML answer Unsure (the
// installer's reader keeps what it found before an error; the launcher does
// not guess what that was).
EntryCheck checkVersionEntry(const std::string& versionDir, EntryLocation* entry);

}  // namespace vexil
