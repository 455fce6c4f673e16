/*
 * Tests createDirectoryWithAccess and grantUsersFullAccess on a real tree under /tmp, then reads
 * back owner, permission bits and extended ACLs with lstat and libacl. Each test gets a fresh
 * temporary folder that SetUp opens to other accounts, and creates paths beneath it. As root, the
 * first test makes two local accounts and acts as them through setpriv, checking that every new
 * level belongs to the account in PKEXEC_UID alone. The other tests cover SUDO_UID as the
 * fallback, cleanup after a failed hand-over, a link in place of a directory, and a file in the
 * path. Variables are set through ScopedVariable, so each one is unset again when its scope ends.
 */
#include "platform/access.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <acl/libacl.h>
#include <cstdlib>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexil {
namespace {

using test::TempHomeTest;

// A local account for the test, made with useradd when missing; in the group
// "users", which on many systems holds every account. Zero when none can be had.
uid_t localAccount(const char* name)
{
    // An existing account is used as it is; creating one needs root, so any other effective uid
    // gets 0 here.
    if (const struct passwd* entry = getpwnam(name))
        return entry->pw_uid;
    if (::geteuid() != 0)
        return 0;
    // Success is judged by the second lookup below, not by useradd's exit status.
    QProcess::execute(QStringLiteral("useradd"), {QStringLiteral("--no-create-home"), QStringLiteral("--groups"),
                                                 QStringLiteral("users"), QString::fromLatin1(name)});
    const struct passwd* entry = getpwnam(name);
    return entry ? entry->pw_uid : 0;
}

// Runs `touch file` as the account; true when the file was made.
bool touchAs(uid_t uid, const QString& file)
{
    // The real and effective uid and gid are all set to the account's uid number; --init-groups
    // adds its supplementary groups, such as "users".
    const int rc = QProcess::execute(QStringLiteral("setpriv"),
                                     {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                      QStringLiteral("--init-groups"), QStringLiteral("touch"), file});
    // Both are needed: a zero exit and the file actually being there.
    return rc == 0 && QFileInfo::exists(file);
}

// The owner's uid and the permission bits of a path.
struct Owner {
    uid_t uid;
    mode_t mode;
};

Owner ownerOf(const QString& path)
{
    // st starts zeroed, so a path lstat cannot read reads as uid 0, mode 0; lstat reports a link
    // itself, not its target.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // Masking with 07777 drops the file-type bits, so a directory's mode compares equal to 0755.
    return {st.st_uid, st.st_mode & 07777};
}

bool hasExtendedAcl(const QString& path)
{
    // Only a return of 1, meaning entries beyond owner, group and other, counts; 0 and the -1
    // error both give false.
    return acl_extended_file(QFile::encodeName(path).constData()) == 1;
}

// Sets a variable for a scope and removes it afterwards, not restoring any earlier value; name_ is
// kept as a pointer, so string literals are passed.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value) : name_(name) { qputenv(name, value); }
    ~ScopedVariable() { qunsetenv(name_); }

private:
    const char* name_;
};

class AccessTest : public TempHomeTest {
protected:
    // QTemporaryDir makes its folder with mode 0700, which would stop the other accounts from
    // reaching anything below it.
    void SetUp() override
    {
        // The tree must be searchable by the other accounts.
        ASSERT_TRUE(shared_.isValid());
        ::chmod(QFile::encodeName(shared_.path()).constData(), 0755);
    }
    QTemporaryDir shared_{QStringLiteral("/tmp/vexil-access-XXXXXX")};
};

TEST_F(AccessTest, ElevatedCreationHandsEveryNewLevelToTheAskingUserOnly)
{
    // Giving ownership to another uid takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a directory to another account needs root (CI runs as root)";
    const uid_t asker = localAccount("vexil-asker");
    const uid_t other = localAccount("vexil-other");
    if (asker == 0 || other == 0)
        GTEST_SKIP() << "no second local account could be made (useradd)";

    // The asker is named only through PKEXEC_UID; SUDO_UID stays unset here.
    const ScopedVariable pkexec("PKEXEC_UID", QByteArray::number(asker));
    const QString first = shared_.path() + "/one";
    const QString deepest = first + "/two/three";
    ASSERT_TRUE(createDirectoryWithAccess(deepest));
    // Every level that was created is checked, not just the deepest one.
    for (const QString& level : {first, first + "/two", deepest}) {
        SCOPED_TRACE(level.toStdString());
        EXPECT_EQ(ownerOf(level).uid, asker);
        EXPECT_EQ(ownerOf(level).mode, 0755u);
        EXPECT_FALSE(hasExtendedAcl(level));
    }
    // shared_ existed before the call and was made by root, so its uid stays 0.
    EXPECT_EQ(ownerOf(shared_.path()).uid, 0u);  // the existing parent is left alone

    // The user who asked can install there; another account, even one in the
    // group "users", can plant nothing.
    EXPECT_TRUE(touchAs(asker, deepest + "/launcher"));
    // Both levels are 0755 and owned by the asker, so membership in "users" gives the other
    // account no write access to either.
    EXPECT_FALSE(touchAs(other, deepest + "/planted"));
    EXPECT_FALSE(touchAs(other, first + "/planted"));
    // Calling again on a path that already exists still returns true.
    EXPECT_TRUE(createDirectoryWithAccess(deepest));  // exists: true, nothing to do
}

TEST_F(AccessTest, SudoUidIsTheFallbackAndNoAskerLeavesTheOwner)
{
    const QString bySudo = shared_.path() + "/sudo";
    {
        // SUDO_UID is set to the current euid, so the expected owner is the running user whether
        // or not the test runs as root.
        const ScopedVariable sudo("SUDO_UID", QByteArray::number(::geteuid()));
        ASSERT_TRUE(createDirectoryWithAccess(bySudo));
    }
    EXPECT_EQ(ownerOf(bySudo).uid, ::geteuid());
    const QString plain = shared_.path() + "/plain/inner";
    // With neither variable set, the new directories belong to the running user.
    ASSERT_TRUE(createDirectoryWithAccess(plain));
    EXPECT_EQ(ownerOf(plain).uid, ::geteuid());
    EXPECT_EQ(ownerOf(plain).mode, 0755u);
}

TEST_F(AccessTest, OwnershipThatCannotBeGivenFailsAndLeavesNothing)
{
    // A non-root process cannot give a directory to uid 0, so the hand-over fails, and the first
    // level "a" must not be left behind.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may give any ownership";
    const ScopedVariable pkexec("PKEXEC_UID", "0");
    EXPECT_FALSE(createDirectoryWithAccess(shared_.path() + "/a/b"));
    EXPECT_FALSE(QFileInfo::exists(shared_.path() + "/a"));
}

TEST_F(AccessTest, LinkInPlaceOfTheDirectoryIsNotHandedOver)
{
    const QString target = home_.makeDir("someone-elses");
    const QString link = shared_.path() + "/link";
    ASSERT_TRUE(QFile::link(target, link));
    // The link points at a folder inside the temporary home; a false result means the link was
    // refused, not followed.
    EXPECT_FALSE(grantUsersFullAccess(link));
}

TEST_F(AccessTest, CreateDirectoryUnderAFileFailsAndChangesNothing)
{
    const QString file = home_.root() + "/plain-file";
    QFile(file).open(QIODevice::WriteOnly);
    // A regular file stands where a directory is needed, so no level can be created beneath it.
    EXPECT_FALSE(createDirectoryWithAccess(file + "/a/b"));
    EXPECT_FALSE(QFileInfo::exists(file + "/a"));
}

}  // namespace
}  // namespace vexil
