/*
 * Checks optionValue, which looks for the first exact match of an option, and the process-wide
 * command line stored by setCommandLine and read back by commandLineArguments, commandLineTail and
 * the one-argument optionValue.
 */
#include "base/arguments.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

struct OptionCase {
    const char* name;
    QStringList arguments;
    QString option;
    QString expected;
    // Prints only the case name, so failures name the row instead of dumping its lists.
    friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }
};

class OptionValueTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionValueTest, Looks)
{
    const OptionCase& c = GetParam();
    EXPECT_EQ(optionValue(c.arguments, c.option).toStdString(), c.expected.toStdString());
}

// When the option is the last argument, its own name comes back; a match at index 0 counts, so the
// program slot is searched too.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionValueTest,
    ::testing::Values(
        OptionCase{"ValueFollows", {"vexil", "update", "-sourceVersion", "1.0.0", "-destVersion", "1.0.2"},
                   "-destVersion", "1.0.2"},
        OptionCase{"OptionLastGivesItsName", {"vexil", "update", "-destVersion"}, "-destVersion", "-destVersion"},
        OptionCase{"MissingGivesEmpty", {"vexil", "update", "-sourceVersion", "1.0.0"}, "-destVersion", ""},
        OptionCase{"CaseSensitive", {"vexil", "-DestVersion", "1.0.2"}, "-destVersion", ""},
        OptionCase{"FirstMatchWins", {"vexil", "-a", "1", "-a", "2"}, "-a", "1"},
        OptionCase{"AnyIndexEvenProgram", {"-a", "x"}, "-a", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, TailRejoinsTheArgumentsAfterTheProgram)
{
    std::string program = "/opt/vexil/vexil", a = "replace", b = "/opt/a b/x", c = "\"\"", d = "--",
                e = "/opt/follow up";
    char* argv[] = {program.data(), a.data(), b.data(), c.data(), d.data(), e.data()};
    setCommandLine(6, argv);
    EXPECT_EQ(commandLineArguments(),
              (QStringList{"/opt/vexil/vexil", "replace", "/opt/a b/x", "\"\"", "--", "/opt/follow up"}));
    // The tail leaves out the program, quotes arguments that hold spaces and escapes literal
    // quotes with a backslash, while -- passes through as plain text.
    EXPECT_EQ(commandLineTail(), R"(replace "/opt/a b/x" \"\" -- "/opt/follow up")");
    EXPECT_EQ(optionValue("replace"), "/opt/a b/x");
    // The stored command line is shared state: with only the program left, the tail becomes empty.
    setCommandLine(1, argv);
    EXPECT_EQ(commandLineTail(), "");
}

}  // namespace
}  // namespace vexil
