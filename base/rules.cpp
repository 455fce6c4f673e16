/*
 * Checks the argument rules shared by the launcher and the installer, for narrow and for UTF-16
 * text. Each public overload forwards to one template, so the char and char16_t versions apply
 * exactly the same test. Mode words are looked up in kModeWords by exact, case-sensitive
 * comparison.
 */
#include "base/rules.h"

namespace vexil {

namespace {

template <typename Char>
bool sameWord(std::basic_string_view<Char> text, const char* word)
{
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        // Each ASCII byte of word is widened to Char before it is compared. Text shorter than word
        // fails here, e.g. "upd" against "update".
        if (i == text.size() || text[i] != Char(static_cast<unsigned char>(word[i])))
            return false;
    }
    // Text longer than word fails here, so "updates" does not match "update".
    return i == text.size();
}

template <typename Char>
bool anyModeWord(std::basic_string_view<Char> word)
{
    for (const ModeWordRule& rule : kModeWords) {
        if (sameWord(word, rule.word))
            return true;
    }
    return false;
}

template <typename Char>
bool plainVersion(std::basic_string_view<Char> text)
{
    int groups = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= Char('0') && text[i] <= Char('9'))
            ++i;
        // An empty group fails, so ".1.2" and "1..2" are refused.
        if (i == start)
            return false;
        ++groups;
        if (i == text.size())
            break;
        if (text[i] != Char('.') || groups == 3)
            return false;
        ++i;
        // A trailing dot, as in "1.2.", fails.
        if (i == text.size())
            return false;
    }
    return groups == 3;
}

template <typename Char>
bool plainPathComponent(std::basic_string_view<Char> text)
{
    // The empty text, "." and ".." are refused before any character is looked at.
    if (text.empty() || sameWord(text, ".") || sameWord(text, ".."))
        return false;
    for (Char c : text) {
        if (c == Char('/') || c == Char('\\') || c == Char(0))
            return false;
    }
    return true;
}

}  // namespace

bool isModeWord(std::string_view word)
{
    return anyModeWord(word);
}

bool isModeWord(std::u16string_view word)
{
    return anyModeWord(word);
}

bool isPlainVersion(std::string_view text)
{
    return plainVersion(text);
}

bool isPlainVersion(std::u16string_view text)
{
    return plainVersion(text);
}

bool isPlainPathComponent(std::string_view text)
{
    return plainPathComponent(text);
}

bool isPlainPathComponent(std::u16string_view text)
{
    return plainPathComponent(text);
}

}  // namespace vexil
