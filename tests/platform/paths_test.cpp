/*
 * Checks the platform helpers inside a temporary home. It covers folder paths derived from the
 * data location, free disk space (with -1 for a missing or empty path), a named instance mutex
 * that only one object holds at a time, and loading the system math library to resolve a symbol
 * from it.
 */
#include "platform/instance_mutex.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QCoreApplication>

namespace vexil {
namespace {

using PathsTest = test::TempHomeTest;

TEST_F(PathsTest, FoldersFollowTheUserDataLocation)
{
    EXPECT_EQ(ownExecutable().absoluteFilePath(), QCoreApplication::applicationFilePath());
    EXPECT_EQ(dataDirectory(), home_.dataHome() + "/Norlake/vexil");
    // Adding the product suffix to the roaming folder must land directly under the data home,
    // without the vendor level that dataDirectory has.
    EXPECT_EQ(roamingDataFolder() + productFolderSuffix(), home_.dataHome() + "/vexil");
    EXPECT_EQ(applicationsFolder(), home_.dataHome() + "/applications");
}

TEST_F(PathsTest, DiskFreeBytes)
{
    EXPECT_GT(diskFreeBytes(home_.root()), 0);
    EXPECT_EQ(diskFreeBytes(home_.root() + "/missing"), -1);
    EXPECT_EQ(diskFreeBytes(""), -1);
}

TEST(InstanceMutex, OneHolderAtATime)
{
    // The process id in the name keeps two runs of this binary from contending for one lock.
    const QString name = QString("Global\\vexil-test-%1").arg(QCoreApplication::applicationPid());
    InstanceMutex first(name);
    InstanceMutex second(name);
    ASSERT_TRUE(first.tryLock());
    EXPECT_FALSE(second.tryLock());
    first.unlock();
    // Once first unlocks, the same name becomes free for the other object.
    EXPECT_TRUE(second.tryLock());
    // A mutex with a different name locks freely even while second holds this one.
    EXPECT_TRUE(InstanceMutex(name + "-other").tryLock());
}

TEST(Library, LoadsAndResolves)
{
    QString error;
    // A loader error text is only written on failure, and the assertion prints it.
    LibraryHandle math = loadLibrary("libm.so.6", &error);
    ASSERT_NE(math, nullptr) << error.toStdString();
    auto cosine = reinterpret_cast<double (*)(double)>(findLibrarySymbol(math, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(findLibrarySymbol(math, "no_such_function"), nullptr);
    unloadLibrary(math);
    EXPECT_EQ(loadLibrary("/nonexistent/libx.so", &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace vexil
