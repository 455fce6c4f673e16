// The installer window's page logic without a display (Qt's offscreen
// platform): the path check and free space in their Linux form, the progress
// bar, the folder choice, the pages and the survey's size.
#include "app/install_path.h"
#include "app/installer_app.h"
#include "platform/paths.h"
#include "support/case_names.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <cmath>
#include <gtest/gtest.h>

namespace vexil::test {
namespace {

// Each row pairs a path as typed with the code that checkInstallPath must return for it; PrintTo
// lets gtest name a failing row by its path and code.
struct PathCase {
    const char* path;  // "~" stands for the temporary home
    int result;
    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << test::readable(c.path) << " gives " << c.result; }
};

class CheckInstallPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheckInstallPath, GivesTheResultCode)
{
    // Every '~' becomes the home path, so "  ~/vexil  " reaches checkInstallPath with its blanks
    // kept around an absolute path.
    QString path = QString::fromUtf8(GetParam().path);
    path.replace(QLatin1Char('~'), QDir::homePath());
    EXPECT_EQ(checkInstallPath(path), GetParam().result) << path.toStdString();
}

// Per the rows, 0 is given to absolute paths, even with missing parents, a trailing slash, a
// trailing blank component, a tab component or surrounding blanks; 1 to relative or empty text; 2
// to '|', ':' or '"'; and 3 to an inner blank-only component or a leading "//".
INSTANTIATE_TEST_SUITE_P(LinuxForm, CheckInstallPath,
                         ::testing::Values(PathCase{"~/vexil", 0}, PathCase{"~/not/yet/there/vexil", 0},
                                           PathCase{"vexil", 1}, PathCase{"", 1}, PathCase{"/opt/a|b", 2},
                                           PathCase{"/opt/a:b/vexil", 2}, PathCase{"/opt/a\"b", 2},
                                           PathCase{"/opt/a/ /b", 3}, PathCase{"//vexil", 3},
                                           PathCase{"/opt/a/", 0}, PathCase{"/opt/a/ ", 0},
                                           PathCase{"  ~/vexil  ", 0}, PathCase{"/opt/\t/b", 0}));

TEST(FreeSpace, UsesTheTextAsTyped)
{
    // Unlike checkInstallPath, which accepts the blank-padded home path, the free-space query
    // takes its text unchanged, so relative text or a leading blank yields 0.
    const QString home = QDir::homePath();
    EXPECT_GT(freeSpaceMegabytes(home + "/vexil"), 0.0);
    // A path under folders that do not exist yet must report about the free space of home, within
    // a 64 MB tolerance.
    EXPECT_NEAR(freeSpaceMegabytes(home + "/a/b/c"), freeSpaceMegabytes(home), 64.0);
    EXPECT_EQ(freeSpaceMegabytes(" " + home + "/vexil"), 0.0) << "a leading blank is not absolute";
    EXPECT_EQ(freeSpaceMegabytes("vexil"), 0.0);
}

class InstallWindowTest : public TempHomeTest {
protected:
    InstallerApp app{RunMode::Install};
    // Declared after app, because members are initialised in declaration order and this reference
    // is read from app.
    InstallWindow& pages = app.pages();

    // The cast is valid only for parts that are labels, as Percent is.
    const Label& label(WindowPart part) { return static_cast<const Label&>(pages.part(part)); }
};

TEST_F(InstallWindowTest, StartsWithTheDefaultPathAndTheMainSize)
{
    EXPECT_EQ(app.installPath(), defaultInstallPath());
    EXPECT_EQ(defaultInstallPath(), roamingDataFolder() + "/vexil");
    EXPECT_EQ(app.window.size().width, 484);
    EXPECT_EQ(app.window.size().height, 354);
}

TEST_F(InstallWindowTest, ProgressClampsAndShowsOneDecimal)
{
    pages.showPage(3);
    struct Row {
        float fraction;
        int32_t right;
        const char* percent;
    };
    // The track spans 42 to 442, which is 400 pixels, so 0.425 ends at 42 + 170 = 212. 1.7 and NaN
    // both fill to 442 and show 100.0%. 0.001 adds 0.4 pixels and stays at 42, yet shows 0.1%.
    const Row rows[] = {{0.425f, 42 + 170, "42.5%"}, {1.7f, 442, "100.0%"}, {0.0f, 42, "0.0%"},
                        {NAN, 442, "100.0%"}, {0.001f, 42, "0.1%"}};
    for (const Row& row : rows) {
        pages.setProgress(row.fraction);
        EXPECT_EQ(pages.part(WindowPart::ProgressFill).rect().right, row.right) << row.fraction;
        EXPECT_EQ(pages.part(WindowPart::ProgressFill).rect().left, 42);
        EXPECT_EQ(label(WindowPart::Percent).text(), QString::fromLatin1(row.percent)) << row.fraction;
    }
    // The percentage keeps its right edge where the track ends.
    EXPECT_EQ(label(WindowPart::Percent).rect().right, 442);
}

TEST_F(InstallWindowTest, FolderChoiceAppendsTheProductFolder)
{
    const struct {
        const char* chosen;
        const char* path;
    } rows[] = {{"/srv/apps", "/srv/apps/vexil"}, {"/srv/apps/", "/srv/apps/vexil"}, {"/", "/vexil"},
                {"/srv/x/../apps", "/srv/apps/vexil"}};
    for (const auto& row : rows) {
        const SharedArray chosen = SharedArray::fromText(QString::fromLatin1(row.chosen));
        // A wParam of 1 means a folder was chosen; lParam carries the address of the SharedArray
        // that holds its text.
        EXPECT_TRUE(app.onUserMessage(app.window, UM_FOLDER_SELECTED, 1, reinterpret_cast<LParam>(&chosen)));
        EXPECT_EQ(app.installPath(), QString::fromLatin1(row.path)) << row.chosen;
    }
    // Cancelled: the text stays.
    const SharedArray other = SharedArray::fromText(QStringLiteral("/elsewhere"));
    // A wParam of 0 leaves the path from the last row unchanged, although the message is still
    // answered with true.
    EXPECT_TRUE(app.onUserMessage(app.window, UM_FOLDER_SELECTED, 0, reinterpret_cast<LParam>(&other)));
    EXPECT_EQ(app.installPath(), QStringLiteral("/srv/apps/vexil"));
}

TEST_F(InstallWindowTest, PagesSwitchControlsAndTheSurveyGrowsFromTheTopLeft)
{
    pages.showPage(1);
    EXPECT_EQ(app.window.controls(), pages.pageControls(1));
    EXPECT_TRUE(pages.part(WindowPart::PathEdit).isVisible());
    const Rect before = app.window.rect();
    // Page 5 enlarges the window to 594 by 444 while keeping its top-left corner, and page 2
    // brings back the main width.
    pages.showPage(5);
    EXPECT_EQ(app.window.controls(), pages.pageControls(5));
    EXPECT_FALSE(pages.part(WindowPart::PathEdit).isVisible()) << "the controls of the page left are hidden";
    EXPECT_EQ(app.window.rect().left, before.left);
    EXPECT_EQ(app.window.rect().top, before.top);
    EXPECT_EQ(app.window.size().width, 594);
    EXPECT_EQ(app.window.size().height, 444);
    pages.showPage(2);
    EXPECT_EQ(app.window.size().width, 484);
    // Page 5 has 11 controls, and Reason5 is the last of them.
    ASSERT_EQ(pages.pageControls(5).size(), 11u);
    EXPECT_EQ(pages.pageControls(5).back(), &pages.part(WindowPart::Reason5));
}

}  // namespace
}  // namespace vexil::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vexil::test::TempHome processHome;
    // The platform must be set before QApplication is constructed, because the plugin is chosen at
    // construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
