#pragma once

#include <string>
#include <string_view>

namespace vexil {

// The launcher's own answers to the product's text requests
// (getNativeMessageLen / getNativeMessage), from the tables compiled into the
// executable, so that a product asking for texts at start does not make the
// launcher load the installer library.

// The text of a key in the process's language (the key itself when the table
// lacks it). False when the launcher cannot settle the language without Qt;
// the caller then asks the installer library.
bool quickMessage(const char16_t* key, std::u16string_view* text);

// The language the installer would choose, by the same rules: deploy.ini's
// "lang" beside the executable when it is a built-in language, else the
// system locale (LC_ALL, LC_MESSAGES, LANG) when it is one, else "en-US".
// False when deploy.ini or the locale name is one the launcher leaves to Qt.
bool quickLanguage(const std::string& deployDirectory, std::u16string* language);

// Both built-in tables are there and not empty (the installer reports a
// broken one at start).
bool quickTablesPresent();

}  // namespace vexil
