/*
 * Tests the quoting that buildCommandLine applies to a program and its arguments, and the two
 * splitters that read such texts back. The expected texts show the rules: an argument with a blank
 * or tab, or an empty one, is wrapped in quotes; embedded quotes become \"; backslashes are
 * doubled only when a quote follows them; the program is followed by a space even when no
 * arguments come after it. splitProcessCommandLine is checked to return exactly the program and
 * arguments that buildCommandLine was given.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

struct BuildCase {
    const char* name;
    QString program;
    QStringList arguments;
    QString expected;
    // Lets gtest print a case by its name instead of dumping its bytes.
    friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
};

class BuildCommandLineTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildCommandLineTest, QuotesAsTheProcessSplitsAgain)
{
    const BuildCase& c = GetParam();
    EXPECT_EQ(buildCommandLine(c.program, c.arguments).toStdString(), c.expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCommandLineTest,
    ::testing::Values(
        BuildCase{"ProgramWithBlankAndArguments",
                  "/opt/My Apps/vexil",
                  {"replace", "a b", "c\\", ""},
                  R"("/opt/My Apps/vexil"  replace "a b" c\ "")"},
        BuildCase{"ClosingQuoteBeforeTrailingBackslashes", "", {"a b\\\\"}, R"( "a b"\\)"},
        BuildCase{"EmbeddedQuotesEscaped", "", {R"(say "hi")", R"(x\"y)"}, R"( "say \"hi\"" x\\\"y)"},
        BuildCase{"DeleteMarker", "", {"\"\""}, R"( \"\")"},
        BuildCase{"TabQuoted", "", {"a\tb"}, " \"a\tb\""},
        BuildCase{"ProgramAlreadyQuoted", "\"/opt/a b/x\"", {}, "\"/opt/a b/x\" "},
        BuildCase{"EmptyProgramNoArguments", "", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitCommandLine, RegisteredCommandTexts)
{
    EXPECT_EQ(splitCommandLine(R"("/opt/my apps/vexil" uninstall)"),
              (QStringList{"/opt/my apps/vexil", "uninstall"}));
    EXPECT_EQ(splitCommandLine(R"(a""b)"), QStringList{"ab"});             // two quotes give nothing
    EXPECT_EQ(splitCommandLine(R"(a"""b)"), QStringList{"a\"b"});          // three give one
    EXPECT_EQ(splitCommandLine("  x \t y  "), (QStringList{"x", "y"}));
    EXPECT_EQ(splitCommandLine(""), QStringList{});
    // A quote that is never closed runs to the end of the text.
    EXPECT_EQ(splitCommandLine(R"("unterminated path)"), QStringList{"unterminated path"});
}

TEST(SplitProcessCommandLine, InvertsBuildCommandLine)
{
    const QList<QStringList> argumentLists{
        {"plain"},
        {"a b", "c\\", "", "d"},
        {"\"\"", "10", "0"},
        {"trailing\\\\", "blank and trailing\\\\\\"},
        {R"(quote"inside)", R"(back\"slash)", R"(\\"both)", "\"", "\\"},
        {"tab\there", " leading", "trailing ", "   "},
        {"ünïcødé 安装", "--", "-destVersion", "1.0.2"},
    };
    for (const QStringList& arguments : argumentLists) {
        // Each list is quoted with a program path that holds a blank, then split back; the result
        // must equal the program followed by the original list.
        const QString line = buildCommandLine("/opt/My Apps/vexil", arguments);
        EXPECT_EQ(splitProcessCommandLine(line), QStringList{"/opt/My Apps/vexil"} + arguments)
            << line.toStdString();
    }
}

TEST(SplitProcessCommandLine, ProgramTokenKeepsBackslashes)
{
    // Unlike the arguments after it, the program token keeps each backslash as it is.
    EXPECT_EQ(splitProcessCommandLine(R"(C:\dir\prog.exe a)"), (QStringList{R"(C:\dir\prog.exe)", "a"}));
    EXPECT_EQ(splitProcessCommandLine(R"("/a b/p" "x y")"), (QStringList{"/a b/p", "x y"}));
    EXPECT_EQ(splitProcessCommandLine("   "), QStringList{});
}

}  // namespace
}  // namespace vexil
