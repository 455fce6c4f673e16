// The texts the registration writes (desktop entries, the registered command
// lines, the mimeapps.list rewrite) and the choice removeOldVersions makes.
#include "base/localization.h"
#include "engine/install_engine.h"
#include "engine/manifest.h"
#include "engine/package_cache.h"
#include "engine/registration.h"
#include "engine/registration_linux.h"
#include "engine/removal.h"
#include "engine/versions.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vexil::test {
namespace {

// Every table case has a name: the test's name and what ctest shows.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    // The case's name field becomes the GoogleTest test name, so it must be unique in its suite
    // and use only characters GoogleTest accepts.
    return info.param.name;
}

// Input and expected output for the escaping functions. The fields are QString so that non-ASCII
// inputs can be built with fromUtf8.
struct TextCase {
    const char* name;
    QString input;
    QString expected;
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class DesktopExecArgumentTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DesktopExecArgumentTest, QuotesWhereTheDesktopEntrySpecAsks)
{
    EXPECT_EQ(desktopExecArgument(GetParam().input), GetParam().expected);
}

// Per these cases, a path with no special characters passes unchanged, non-ASCII included. Every %
// is doubled whether or not quotes follow. A blank, an empty string, $, a double quote, a
// backtick, a backslash, a single quote or a semicolon brings double quotes. Inside the quotes, $,
// double quote and backtick get a backslash, and one backslash becomes two. Single quote and
// semicolon only cause quoting.
INSTANTIATE_TEST_SUITE_P(
    Paths, DesktopExecArgumentTest,
    ::testing::Values(TextCase{"Plain", "/opt/vexil/vexil", "/opt/vexil/vexil"},
                      TextCase{"Blank", "/home/u/My Apps/vexil", "\"/home/u/My Apps/vexil\""},
                      TextCase{"Empty", "", "\"\""},
                      TextCase{"PercentDoubled", "/srv/100%/vexil", "/srv/100%%/vexil"},
                      TextCase{"PercentAndBlank", "/srv/100% x/vexil", "\"/srv/100%% x/vexil\""},
                      TextCase{"Dollar", "/srv/$HOME/vexil", "\"/srv/\\$HOME/vexil\""},
                      TextCase{"DoubleQuote", "/srv/a\"b/vexil", "\"/srv/a\\\"b/vexil\""},
                      TextCase{"Backtick", "/srv/`id`/vexil", "\"/srv/\\`id\\`/vexil\""},
                      TextCase{"Backslash", "/srv/a\\b/vexil", "\"/srv/a\\\\b/vexil\""},
                      TextCase{"SingleQuote", "/srv/it's/vexil", "\"/srv/it's/vexil\""},
                      TextCase{"Semicolon", "/srv/a;b/vexil", "\"/srv/a;b/vexil\""},
                      TextCase{"NonAscii", QString::fromUtf8("/home/用户/vexil"),
                               QString::fromUtf8("/home/用户/vexil")}),
    caseName<TextCase>);

class DesktopValueTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DesktopValueTest, EscapesBackslashAndLineBreaks)
{
    EXPECT_EQ(desktopValue(GetParam().input), GetParam().expected);
}

// Only backslash, line feed, carriage return and tab are escaped; quotes pass unchanged.
// QuotedExec shows the layers stacking: an Exec argument that already has two backslashes comes
// out with four.
INSTANTIATE_TEST_SUITE_P(Values, DesktopValueTest,
                         ::testing::Values(TextCase{"Plain", "Vexil", "Vexil"},
                                           TextCase{"Backslash", "a\\b", "a\\\\b"},
                                           TextCase{"LineFeed", "a\nb", "a\\nb"},
                                           TextCase{"CarriageReturnAndTab", "a\r\tb", "a\\r\\tb"},
                                           TextCase{"QuotedExec", "\"/a\\\\b\"", "\"/a\\\\\\\\b\""}),
                         caseName<TextCase>);

TEST(DesktopEntries, ExecLinesCarryTheQuotedLauncher)
{
    const QString launcher = QStringLiteral("/home/u/My Apps/a\\b/vexil");
    // launcher has one backslash. The expected Exec value is what quoting and then value escaping
    // give: the path is quoted because of its blanks, and that backslash becomes two, then four.
    const QString exec = QStringLiteral("\"/home/u/My Apps/a\\\\\\\\b/vexil\"");
    // Lines are checked with contains, so only the header has a fixed place; the other lines may
    // come in any order.
    const QStringList handler = urlHandlerEntry(launcher).split('\n');
    EXPECT_EQ(handler.value(0), "[Desktop Entry]");
    // %u is the desktop entry field code through which the handler receives the URL.
    EXPECT_TRUE(handler.contains("Exec=" + exec + " %u")) << urlHandlerEntry(launcher).toStdString();
    EXPECT_TRUE(handler.contains("NoDisplay=true"));
    EXPECT_TRUE(handler.contains("MimeType=x-scheme-handler/vexil;"));
    // The name comes from the localised string table and is escaped like any other value.
    EXPECT_TRUE(handler.contains("Name=" + desktopValue(tr("rc_str_ProductDisplayName"))));

    const QStringList shortcut = shortcutEntry(launcher, "/home/u/My Apps/vexil.png").split('\n');
    // The shortcut uses the same quoted Exec without %u, carries the icon path as given, and has
    // no NoDisplay line, so it stays visible.
    EXPECT_TRUE(shortcut.contains("Exec=" + exec)) << shortcutEntry(launcher, "").toStdString();
    EXPECT_TRUE(shortcut.contains("Icon=/home/u/My Apps/vexil.png"));
    EXPECT_TRUE(shortcut.contains("Name=" + desktopValue(tr("rc_str_ProductDesktopShortcutName"))));
    EXPECT_FALSE(shortcut.contains("NoDisplay=true"));
}

struct CommandCase {
    const char* name;
    QString program;
    QStringList arguments;
    QString expected;
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class RegisteredCommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RegisteredCommandLineTest, QuotesTheProgramOnlyWithABlank)
{
    EXPECT_EQ(registeredCommandLine(GetParam().program, GetParam().arguments), GetParam().expected);
}

// Unlike desktop Exec quoting, the program is quoted only when it contains a blank. Arguments are
// quoted when they have a blank or are empty, with inner double quotes escaped by a backslash. %1
// passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Lines, RegisteredCommandLineTest,
    ::testing::Values(
        CommandCase{"Uninstall", "/opt/vexil/vexil", {"uninstall"}, "/opt/vexil/vexil uninstall"},
        CommandCase{"BlankInProgram", "/home/u/My Apps/vexil", {"uninstall"}, "\"/home/u/My Apps/vexil\" uninstall"},
        CommandCase{"UrlPlaceholder", "/opt/vexil/vexil", {"%1"}, "/opt/vexil/vexil %1"},
        CommandCase{"NoArguments", "/opt/vexil/vexil", {}, "/opt/vexil/vexil"},
        CommandCase{"BlankAndEmptyArguments", "/opt/vexil/vexil", {"a b", ""}, "/opt/vexil/vexil \"a b\" \"\""},
        CommandCase{"QuoteInArgument", "/opt/vexil/vexil", {"say \"hi\""}, "/opt/vexil/vexil \"say \\\"hi\\\"\""}),
    caseName<CommandCase>);

// One mimeapps.list as its list of lines before the rewrite, after adding the handler and after
// removing it.
struct MimeAppsCase {
    const char* name;
    QStringList before;
    QStringList withHandler;
    QStringList withoutHandler;
    friend void PrintTo(const MimeAppsCase& c, std::ostream* os) { *os << c.name; }
};

// The exact line that adding the handler must produce.
const QString kHandler = QStringLiteral("x-scheme-handler/vexil=vexil-url.desktop");

class MimeAppsTest : public ::testing::TestWithParam<MimeAppsCase> {};

TEST_P(MimeAppsTest, OneHandlerLineFirstInDefaultApplicationsAndEverythingElseKept)
{
    EXPECT_EQ(mimeAppsWithHandler(GetParam().before), GetParam().withHandler);
    EXPECT_EQ(mimeAppsWithoutHandler(GetParam().before), GetParam().withoutHandler);
    QStringList registered = GetParam().withHandler;
    // Taking kHandler out of the added file gives the expected result of removal. In NoFile that
    // leaves only the section header the add created.
    registered.removeAll(kHandler);
    EXPECT_EQ(mimeAppsWithoutHandler(GetParam().withHandler), registered)
        << "removal takes out our line and only it (a section it added stays, empty)";
}

// Adding places kHandler right after the [Default Applications] header, and appends that section
// at the end when there is none. It drops an older value for the key in that section even with
// blanks around it. The same key in another section, a longer key and a comment line are left
// alone. Blank lines and later sections stay where they were.
INSTANTIATE_TEST_SUITE_P(
    Files, MimeAppsTest,
    ::testing::Values(
        MimeAppsCase{"NoFile", {}, {"[Default Applications]", kHandler}, {}},
        MimeAppsCase{"OtherSectionOnly",
                     {"[Added Associations]", "text/plain=gedit.desktop;"},
                     {"[Added Associations]", "text/plain=gedit.desktop;", "[Default Applications]", kHandler},
                     {"[Added Associations]", "text/plain=gedit.desktop;"}},
        MimeAppsCase{"SectionWithOtherDefaults",
                     {"[Default Applications]", "text/html=firefox.desktop", "", "[Added Associations]"},
                     {"[Default Applications]", kHandler, "text/html=firefox.desktop", "", "[Added Associations]"},
                     {"[Default Applications]", "text/html=firefox.desktop", "", "[Added Associations]"}},
        MimeAppsCase{"EarlierHandlerReplaced",
                     {"[Default Applications]", "text/html=firefox.desktop", " x-scheme-handler/vexil = old.desktop"},
                     {"[Default Applications]", kHandler, "text/html=firefox.desktop"},
                     {"[Default Applications]", "text/html=firefox.desktop"}},
        MimeAppsCase{"HandlerKeyInAnotherSectionKept",
                     {"[Added Associations]", "x-scheme-handler/vexil=other.desktop;"},
                     {"[Added Associations]", "x-scheme-handler/vexil=other.desktop;", "[Default Applications]",
                      kHandler},
                     {"[Added Associations]", "x-scheme-handler/vexil=other.desktop;"}},
        MimeAppsCase{"SimilarKeyKept",
                     {"[Default Applications]", "x-scheme-handler/vexilx=a.desktop", "# x-scheme-handler/vexil"},
                     {"[Default Applications]", kHandler, "x-scheme-handler/vexilx=a.desktop",
                      "# x-scheme-handler/vexil"},
                     {"[Default Applications]", "x-scheme-handler/vexilx=a.desktop", "# x-scheme-handler/vexil"}}),
    caseName<MimeAppsCase>);

// An installation directory with versions made by hand: a manifest naming
// packages and an entry file, and the packages' archives in the cache.
class RemoveOldVersionsTest : public TempHomeTest {
protected:
    // The install directory lies in the temporary home, so the versions and the archive cache
    // under dataDirectory() share one tree that is thrown away after the test.
    void SetUp() override { installDir_ = QDir(home_.makeDir("apps/vexil")); }
    void TearDown() override
    {
        // Unmaps what useVersion mapped. The mappings stay in place for the whole test, so
        // removeOldVersions runs while they exist.
        for (const auto& mapping : mappings_)
            ::munmap(mapping.first, mapping.second);
    }

    // A version directory; intact when it holds manifest.xml and the entry file.
    void makeVersion(const QString& version, const QStringList& packages, bool intact)
    {
        QString xml = QStringLiteral("<Manifest>");
        for (const QString& package : packages) {
            // Each package is given as name/version; parts[1] is read without a check, so every
            // entry passed in must contain a slash.
            const QStringList parts = package.split('/');
            xml += QStringLiteral("<Package name='%1' version='%2' hash='00112233445566778899aabbccddeeff'/>")
                       .arg(parts[0], parts[1]);
            // A matching archive at packages/<name>/<version>.7z lets the test see later which
            // archives removal deleted.
            writeFile(dataDirectory() + "/packages/" + parts[0] + "/" + parts[1] + ".7z", "archive");
        }
        // Every version names the same entry file, so intact only decides whether that file is
        // written.
        xml += QStringLiteral("<Entry file='libvexilapp.so' function='VexilMain'/></Manifest>");
        const QString dir = installDir_.filePath(version);
        QDir().mkpath(dir);
        writeFile(dir + "/manifest.xml", xml.toUtf8());
        if (intact)
            writeFile(dir + "/libvexilapp.so", "entry");
    }

    // Maps the version's entry file into this process, as a running product would.
    void useVersion(const QString& version)
    {
        const QByteArray path = QFile::encodeName(installDir_.filePath(version + "/libvexilapp.so"));
        const int fd = ::open(path.constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Maps 5 bytes, the length of the entry file's text. Closing the descriptor right after
        // does not undo the mapping, which lasts until munmap in TearDown.
        void* mapping = ::mmap(nullptr, 5, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        ASSERT_NE(mapping, MAP_FAILED);
        // Records address and length so that TearDown can unmap exactly this.
        mappings_.emplace_back(mapping, 5);
    }

    // True while the archive that makeVersion wrote for name/version is still in the cache.
    bool cached(const QString& package) const
    {
        const QStringList parts = package.split('/');
        return QFile::exists(dataDirectory() + "/packages/" + parts[0] + "/" + parts[1] + ".7z");
    }

    static void writeFile(const QString& path, const QByteArray& content)
    {
        // Creates the parent directories first, since archives go into per-package subdirectories
        // that do not exist yet.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QDir installDir_;
    std::vector<std::pair<void*, size_t>> mappings_;
};

TEST_F(RemoveOldVersionsTest, KeepsTheDestinationTheNextListedTheRunningAndWhatIsNotAVersion)
{
    struct Row {
        const char* version;
        QStringList packages;
        bool intact;
        bool running;
        bool kept;
        const char* why;
    };
    // 1.0.3 is the newest and becomes the update's destination. The why column gives the reason
    // each version is kept or removed.
    const Row rows[] = {
        {"1.0.3", {"core/1.0.3", "data/1.0.0"}, true, false, true, "the update's destination"},
        {"1.0.2", {"core/1.0.2"}, true, false, true, "listed after the destination"},
        {"1.0.1", {"core/1.0.1", "data/1.0.0"}, true, false, false, "old and unused"},
        {"1.0.0", {"core/1.0.0", "extra/1.0.0"}, true, true, true, "a product runs from it"},
        {"0.9.0", {"core/0.9.0"}, true, false, false, "old and unused, not listed"},
        {"0.8.0", {"core/0.8.0"}, false, false, true, "not intact: no entry file"},
    };
    for (const Row& row : rows) {
        makeVersion(row.version, row.packages, row.intact);
        if (row.running)
            useVersion(row.version);
    }
    QDir().mkpath(installDir_.filePath("my notes"));
    // Only these four are recorded as installed; 0.9.0 and 0.8.0 exist only on disk.
    for (const char* version : {"1.0.0", "1.0.1", "1.0.2", "1.0.3"})
        rememberVersion(installDir_, version);

    InstallEngine engine(installDir_, nullptr);
    ASSERT_TRUE(engine.loadInstalledVersions());
    // The front entry after loading is the destination that removal keeps.
    ASSERT_EQ(engine.versions.front()->version, "1.0.3");
    EXPECT_TRUE(removeOldVersions(engine));

    QSet<QString> keptArchives;
    for (const Row& row : rows) {
        EXPECT_EQ(QFileInfo::exists(installDir_.filePath(row.version)), row.kept) << row.version << ": " << row.why;
        // A kept version stays recorded only if it was recorded before. 0.8.0 survives on disk but
        // was never in the list, and 0.9.0 is removed.
        EXPECT_EQ(readVersions(installDir_).contains(row.version), row.kept && QString(row.version) != "0.8.0"
                                                                        && QString(row.version) != "0.9.0")
            << row.version << " in versions.ini";
        // Only versions that stay and are intact protect their archives; the archives of the kept
        // but broken 0.8.0 protect nothing.
        if (row.kept && row.intact)
            keptArchives.unite(QSet<QString>(row.packages.begin(), row.packages.end()));
    }
    EXPECT_TRUE(QFileInfo::exists(installDir_.filePath("my notes"))) << "not a version: left alone";
    for (const Row& row : rows) {
        for (const QString& package : row.packages) {
            // An archive of a removed version must be gone unless a kept version lists the same
            // name and version. data/1.0.0 of the removed 1.0.1 stays because 1.0.3 uses it, while
            // core/1.0.1 and core/0.9.0 go. Archives of kept versions always stay.
            const bool removedVersion = row.intact && !row.kept;
            if (removedVersion)
                EXPECT_EQ(cached(package), keptArchives.contains(package))
                    << package.toStdString() << ": removed unless a kept version uses it";
            else
                EXPECT_TRUE(cached(package)) << package.toStdString();
        }
    }
}

}  // namespace
}  // namespace vexil::test
