// The rules both halves of the executable apply give one answer for the
// launcher's 8-bit texts and the installer's UTF-16 texts.
#include "base/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace vexil {
namespace {

// Widens each byte to one char16_t without decoding, so each row's UTF-16 form has the same units,
// the embedded NUL included.
std::u16string wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

TEST(SharedRules, EightBitAndUtf16TextsGetTheSameAnswer)
{
    struct Row {
        std::string text;
        bool modeWord;
        bool version;
        bool pathComponent;
    };
    // A version needs exactly three dot-separated, non-empty digit runs, with leading zeros
    // allowed. A mode word matches only in exact case. A path component is refused when empty,
    // exactly one or two dots, or holding a slash, backslash or NUL.
    const Row rows[] = {
        {"install", true, false, true},
        {"createDirectory", true, false, true},
        {"Install", false, false, true},
        {"installx", false, false, true},
        {"1.2.3", false, true, true},
        {"01.20.300", false, true, true},
        {"1.2", false, false, true},
        {"1.2.3.4", false, false, true},
        {"1..3", false, false, true},
        {"1.2.3 ", false, false, true},
        {"", false, false, false},
        {".", false, false, false},
        {"..", false, false, false},
        {"...", false, false, true},
        {"a/b", false, false, false},
        {"a\\b", false, false, false},
        {std::string("a\0b", 3), false, false, false},
    };
    for (const Row& row : rows) {
        // Labels each failing expectation with the row's text.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(isModeWord(row.text), row.modeWord);
        EXPECT_EQ(isModeWord(wide(row.text)), row.modeWord);
        EXPECT_EQ(isPlainVersion(row.text), row.version);
        EXPECT_EQ(isPlainVersion(wide(row.text)), row.version);
        EXPECT_EQ(isPlainPathComponent(row.text), row.pathComponent);
        EXPECT_EQ(isPlainPathComponent(wide(row.text)), row.pathComponent);
    }
    // A digit outside ASCII is no digit of a version.
    EXPECT_FALSE(isPlainVersion(u"\u0661.2.3"));
    EXPECT_FALSE(isPlainVersion(u"1.\uff12.3"));
}

TEST(SharedRules, EveryModeWordIsOne)
{
    for (const ModeWordRule& rule : kModeWords) {
        EXPECT_TRUE(isModeWord(rule.word)) << rule.word;
        // Each listed mode word must be recognised by isModeWord and must require at least two
        // arguments.
        EXPECT_GE(rule.minimumArguments, 2) << rule.word;
    }
}

}  // namespace
}  // namespace vexil
