/*
 * Checks that removeTree deletes a tree without ever following a symbolic link into the user's own
 * folder. SetUp makes that folder, "mine", with a file and a subfolder, and each link test ends by
 * confirming both files still exist. A link standing in place of the tree, and links inside it
 * that point at a folder, at a file or at nothing, must all be removed as links. A plain file is
 * removed, and a missing path counts as success.
 */
#include "platform/files.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vexil {
namespace {

using test::TempHomeTest;

class RemoveTreeTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // The user's own folder, which a link may point at.
        mine_ = home_.makeDir("mine");
        write(mine_ + "/keep.txt");
        QDir().mkpath(mine_ + "/photos");
        write(mine_ + "/photos/a.jpg");
    }
    // ASSERT_TRUE in a helper returns only from the helper, so the calling test carries on after a
    // failed open.
    static void write(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    void expectMineIntact()
    {
        EXPECT_TRUE(QFile::exists(mine_ + "/keep.txt"));
        EXPECT_TRUE(QFile::exists(mine_ + "/photos/a.jpg"));
    }
    QString mine_;
};

TEST_F(RemoveTreeTest, ALinkInPlaceOfTheDirectoryIsRemovedAsALink)
{
    const QString version = home_.root() + "/install/1.0.0";
    QDir().mkpath(home_.root() + "/install");
    ASSERT_TRUE(QFile::link(mine_, version));
    // version is itself a link to mine_; removing it must take away the link only.
    EXPECT_TRUE(removeTree(version));
    EXPECT_FALSE(QFileInfo(version).isSymLink());
    expectMineIntact();
}

TEST_F(RemoveTreeTest, LinksInsideTheTreeAreRemovedAsLinks)
{
    const QString version = home_.makeDir("install/1.0.1");
    QDir().mkpath(version + "/lib/deeper");
    write(version + "/lib/deeper/libapp.so");
    ASSERT_TRUE(QFile::link(mine_, version + "/lib/to-my-folder"));
    ASSERT_TRUE(QFile::link(mine_ + "/keep.txt", version + "/to-my-file"));
    // A dangling link cannot be followed at all, yet it must still be removed.
    ASSERT_TRUE(QFile::link(home_.root() + "/nowhere", version + "/dangling"));
    EXPECT_TRUE(removeTree(version));
    EXPECT_FALSE(QFileInfo::exists(version));
    expectMineIntact();
}

TEST_F(RemoveTreeTest, FilesAndMissingPaths)
{
    const QString file = home_.root() + "/file.txt";
    write(file);
    EXPECT_TRUE(removeTree(file));
    EXPECT_FALSE(QFile::exists(file));
    // A path that is missing, or that lies below a missing one, counts as already removed.
    EXPECT_TRUE(removeTree(home_.root() + "/missing"));
    EXPECT_TRUE(removeTree(home_.root() + "/missing/below"));
}

}  // namespace
}  // namespace vexil
