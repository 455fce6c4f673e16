#include "platform/access.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>

namespace vexil {
namespace {

using test::TempHomeTest;

// The rights the group "users" has in one of the path's ACLs, as "rwx", or
// empty when the ACL has no entry for it.
std::string usersEntry(const QString& path, acl_type_t type)
{
    const struct group* users = getgrnam("users");
    acl_t acl = acl_get_file(QFile::encodeName(path).constData(), type);
    if (!users || !acl)
        return {};
    std::string rights;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        if (tag != ACL_GROUP)
            continue;
        auto* gid = static_cast<gid_t*>(acl_get_qualifier(entry));
        if (gid && *gid == users->gr_gid) {
            acl_permset_t set;
            acl_get_permset(entry, &set);
            rights += acl_get_perm(set, ACL_READ) ? 'r' : '-';
            rights += acl_get_perm(set, ACL_WRITE) ? 'w' : '-';
            rights += acl_get_perm(set, ACL_EXECUTE) ? 'x' : '-';
        }
        acl_free(gid);
    }
    acl_free(acl);
    return rights;
}

class AccessTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        if (!getgrnam("users"))
            GTEST_SKIP() << "this system has no group \"users\"";
        const QString probe = home_.makeDir("acl-probe");
        if (!grantUsersFullAccess(probe))
            GTEST_SKIP() << "the file system of " << probe.toStdString() << " takes no ACLs";
    }
};

TEST_F(AccessTest, GrantGivesUsersFullAccessNowAndInherited)
{
    const QString dir = home_.makeDir("granted");
    ASSERT_TRUE(grantUsersFullAccess(dir));
    EXPECT_EQ(usersEntry(dir, ACL_TYPE_ACCESS), "rwx");
    EXPECT_EQ(usersEntry(dir, ACL_TYPE_DEFAULT), "rwx");
    // Granting again replaces the entry instead of adding a second one.
    ASSERT_TRUE(grantUsersFullAccess(dir));
    EXPECT_EQ(usersEntry(dir, ACL_TYPE_ACCESS), "rwx");
    EXPECT_FALSE(grantUsersFullAccess(home_.root() + "/missing"));
}

TEST_F(AccessTest, CreateDirectoryThreeLevelsDeepGrantsTheFirstNewLevel)
{
    const QString base = home_.makeDir("base");
    const QString first = base + "/one";
    const QString deepest = first + "/two/three";
    ASSERT_TRUE(createDirectoryWithAccess(deepest));
    EXPECT_TRUE(QFileInfo(deepest).isDir());
    EXPECT_EQ(usersEntry(base, ACL_TYPE_ACCESS), "");  // the existing parent is left alone
    EXPECT_EQ(usersEntry(first, ACL_TYPE_ACCESS), "rwx");
    EXPECT_EQ(usersEntry(first, ACL_TYPE_DEFAULT), "rwx");
    // The deeper levels and files made later inherit the entry.
    EXPECT_EQ(usersEntry(deepest, ACL_TYPE_ACCESS), "rwx");
    QFile later(deepest + "/later.txt");
    ASSERT_TRUE(later.open(QIODevice::WriteOnly));
    later.close();
    EXPECT_EQ(usersEntry(later.fileName(), ACL_TYPE_ACCESS), "rwx");  // masked by the file's mode
    EXPECT_TRUE(createDirectoryWithAccess(deepest));                 // exists: true, nothing to do
}

TEST_F(AccessTest, CreateDirectoryUnderAFileFailsAndChangesNothing)
{
    const QString file = home_.root() + "/plain-file";
    QFile(file).open(QIODevice::WriteOnly);
    EXPECT_FALSE(createDirectoryWithAccess(file + "/a/b"));
    EXPECT_FALSE(QFileInfo::exists(file + "/a"));
    EXPECT_EQ(usersEntry(home_.root(), ACL_TYPE_ACCESS), "");
}

}  // namespace
}  // namespace vexil
