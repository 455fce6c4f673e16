/*
 * Answers the product's text requests from the built-in tables without Qt. On the first
 * quickMessage call, chooseTable runs once and picks a table by deploy.ini's "lang", then by the
 * locale variables. When that choice cannot be settled, or the table found is empty, chosenTable
 * stays null for the rest of the process, and every call returns false.
 */
#include "launcher/quick_messages.h"

#include "launcher/language_tables.h"
#include "launcher/simple_ini.h"
#include "platform/launch_files.h"

#include <mutex>

namespace vexil {

namespace {

// Linear search by exact string equality; null for a language that has no built-in table.
const LanguageTable* findTable(const std::u16string& language)
{
    for (size_t i = 0; i < kLanguageTableCount; ++i) {
        if (language == kLanguageTables[i].language)
            return &kLanguageTables[i];
    }
    return nullptr;
}

// True only for exactly `count` characters, each in a–z: "zh" passes with 2, while "ZH" or "zho"
// do not.
bool isLowerLetters(const std::string& text, size_t count)
{
    if (text.size() != count)
        return false;
    for (char c : text) {
        if (c < 'a' || c > 'z')
            return false;
    }
    return true;
}

// The locale name's language when it decides the choice for certain: the
// rule keeps only "zh-CN" and "en-US" and falls back to "en-US", so every
// English locale and every other two-letter language ends in "en-US".
bool languageOfLocale(std::string name, std::u16string* language)
{
    for (char separator : {'.', '@'}) {
        const size_t cut = name.find(separator);
        if (cut != std::string::npos)
            name.resize(cut);
    }
    if (name.empty() || name == "C" || name == "POSIX") {
        *language = u"en-US";
        return true;
    }
    // "zh_CN" splits into "zh" and "CN", which gives "zh-CN"; "zh_TW" gives "en-US"; "zh_Hant" or
    // "EN_us" returns false and is left to Qt.
    const size_t split = name.find_first_of("_-");
    const std::string code = name.substr(0, split);
    const std::string region = split == std::string::npos ? std::string() : name.substr(split + 1);
    if (!isLowerLetters(code, 2))
        return false;
    if (code != "zh") {
        *language = u"en-US";
        return true;
    }
    if (region.empty() || region == "CN") {
        *language = u"zh-CN";
        return true;
    }
    if (region == "TW" || region == "HK" || region == "MO" || region == "SG") {
        *language = u"en-US";
        return true;
    }
    return false;
}

std::string systemLocaleName()
{
    // Takes the first non-empty value in this order; with none set, the empty name maps to
    // "en-US".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = environmentValue(variable);
        if (!value.empty())
            return value;
    }
    return std::string();
}

// Written only inside chooseTable under call_once, so each reader after call_once sees the final
// value.
std::once_flag chosenOnce;
const LanguageTable* chosenTable = nullptr;

void chooseTable()
{
    std::string executable;
    std::u16string language;
    if (ownExecutablePath(&executable) && quickLanguage(parentDirectory(executable), &language)) {
        const LanguageTable* table = findTable(language);
        // A table of size 0 counts as not chosen, so the caller falls back to the installer
        // library.
        if (table && table->size > 0)
            chosenTable = table;
    }
}

}  // namespace

bool quickLanguage(const std::string& deployDirectory, std::u16string* language)
{
    std::string deployed;
    const IniLookup lookup = readIniValue(deployDirectory + "/deploy.ini", "lang",
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", &deployed);
    if (lookup == IniLookup::Unsure)
        return false;
    // An absent key or another language falls through to the locale; any character outside the
    // allowed set has already made the lookup Unsure.
    if (lookup == IniLookup::Found && (deployed == "zh-CN" || deployed == "en-US")) {
        language->assign(deployed.begin(), deployed.end());
        return true;
    }
    return languageOfLocale(systemLocaleName(), language);
}

bool quickTablesPresent()
{
    for (size_t i = 0; i < kLanguageTableCount; ++i) {
        if (kLanguageTables[i].size == 0)
            return false;
    }
    // An empty list of tables also counts as not present.
    return kLanguageTableCount > 0;
}

bool quickMessage(const char16_t* key, std::u16string_view* text)
{
    std::call_once(chosenOnce, chooseTable);
    if (!chosenTable)
        return false;
    // When the key is missing, the text is a view of the caller's key itself, so it stays valid
    // only as long as that key does.
    const std::u16string_view wanted(key);
    for (size_t i = 0; i < chosenTable->size; ++i) {
        if (wanted == chosenTable->texts[i].key) {
            *text = chosenTable->texts[i].text;
            return true;
        }
    }
    *text = wanted;
    return true;
}

}  // namespace vexil
