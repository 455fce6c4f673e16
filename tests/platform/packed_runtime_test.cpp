// The packed runtime of a portable build: unpacked once into a folder named by
// its digest, atomically, shared by concurrent starts, redone when damaged,
// and loaded by absolute path so that libraries find each other by name alone.
#include "platform/packed_runtime.h"

#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexil {
namespace {

// Converts a path to the local 8-bit file-name encoding that the std::string interface takes.
std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

class PackedRuntimeTest : public test::TempHomeTest {
protected:
    // Packs `staging` (runtime.list first) into zstd-compressed ustar bytes;
    // `members` are the tar arguments after the list.
    std::string pack(const QString& staging, const QStringList& members)
    {
        // tar writes the archive to its standard output, which is redirected to runtime.tar;
        // runtime.list is named before the members so that it comes first.
        QProcess tar;
        tar.setWorkingDirectory(staging);
        tar.setStandardOutputFile(home_.root() + "/runtime.tar");
        tar.start("tar", QStringList{"--format=ustar", "-cf", "-", "runtime.list"} + members);
        EXPECT_TRUE(tar.waitForFinished() && tar.exitCode() == 0);
        QProcess zstd;
        // -f overwrites the output of any earlier pack in the same test.
        zstd.start("zstd", {"-q", "-f", home_.root() + "/runtime.tar", "-o", home_.root() + "/runtime.tar.zst"});
        EXPECT_TRUE(zstd.waitForFinished() && zstd.exitCode() == 0);
        QFile file(home_.root() + "/runtime.tar.zst");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // EXPECT failures do not stop the helper, so a failed step gives back empty or partial
        // bytes rather than aborting.
        return file.readAll().toStdString();
    }

    static void put(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // The two test libraries and a plugin file, as a release packs them.
    std::string goodArchive()
    {
        const QString staging = home_.makeDir("staging");
        QDir().mkpath(staging + "/lib");
        QFile::copy(RUNTIME_BASE, staging + "/lib/libruntime_base.so");
        QFile::copy(RUNTIME_TOP, staging + "/lib/libruntime_top.so");
        put(staging + "/plugins/platforms/plugin.txt", "a plugin");
        // Each line reads "<kind> <size> <path>"; the libraries list their real sizes, and the
        // plugin's size of 8 matches the 8 bytes of "a plugin".
        const QByteArray list = "lib " + QByteArray::number(QFileInfo(RUNTIME_BASE).size()) +
                                " lib/libruntime_base.so\nlib " + QByteArray::number(QFileInfo(RUNTIME_TOP).size()) +
                                " lib/libruntime_top.so\nfile 8 plugins/platforms/plugin.txt\n";
        put(staging + "/runtime.list", list);
        return pack(staging, {"lib", "plugins"});
    }

    bool prepare(const std::string& archive, bool redo = false, std::string* error = nullptr)
    {
        std::string ignored;
        const auto* bytes = reinterpret_cast<const unsigned char*>(archive.data());
        // The digest "0123abcd" names the folder runtime-0123abcd, and the folder's path is
        // written into folder.
        return preparePackedRuntime(bytes, bytes + archive.size(), "0123abcd", cacheRoot, redo, &folder,
                                    error ? error : &ignored);
    }

    QStringList cacheEntries() const
    {
        return QDir(QString::fromStdString(cacheRoot)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // The cache lies inside the temporary home, so each test starts with an empty cache.
    std::string cacheRoot = local(home_.root()) + "/cache/Norlake/vexil";
    std::string folder;
};

// lstat gives a link's own inode; a missing path reads as 0.
ino_t inodeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(PackedRuntimeTest, UnpacksOnceIntoItsDigestFolderAndLoadsByAbsolutePath)
{
    const std::string archive = goodArchive();
    ASSERT_TRUE(prepare(archive));
    EXPECT_EQ(folder, cacheRoot + "/runtime-0123abcd");
    // Only the unpacked folder and the lock file are left: no temporary or set-aside folders.
    EXPECT_EQ(cacheEntries(), QStringList({"runtime-0123abcd", "runtime.lock"}));
    struct stat info;
    ASSERT_EQ(::stat(cacheRoot.c_str(), &info), 0);
    // Neither group nor others hold any permission bit on the cache root.
    EXPECT_EQ(info.st_mode & 077, 0u) << "the cache is the user's own";

    const ino_t first = inodeOf(folder + "/lib/libruntime_top.so");
    // An unchanged inode shows that the second call did not unpack again.
    ASSERT_TRUE(prepare(archive));
    EXPECT_EQ(inodeOf(folder + "/lib/libruntime_top.so"), first) << "an intact runtime is reused as it is";

    // In a child: the libraries load with no search path, each finding the
    // ones it needs by name, and nothing is put into the environment.
    const std::string runtime = folder;
    // The load runs in a child process, so neither the libraries nor any environment change reach
    // the test process. RTLD_NOLOAD finds the top library only if loadPackedRuntime already loaded
    // it, and 42 (41 + 1) shows that it resolved runtimeBaseValue from the base library.
    EXPECT_EXIT(
        {
            std::string error;
            const bool loaded = loadPackedRuntime(runtime, &error);
            void* top = ::dlopen((runtime + "/lib/libruntime_top.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
            auto value = top ? reinterpret_cast<int (*)()>(::dlsym(top, "runtimeTopValue")) : nullptr;
            const bool clean = std::getenv("LD_LIBRARY_PATH") == nullptr && std::getenv("LD_PRELOAD") == nullptr;
            std::_Exit(loaded && value && value() == 42 && clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PackedRuntimeTest, DamagedFolderIsUnpackedAgain)
{
    const std::string archive = goodArchive();
    // Each damage is applied to an intact folder, and prepare must notice it and unpack again.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> damages = {
        {"truncated library", [](const std::string& f) { ASSERT_EQ(::truncate((f + "/lib/libruntime_top.so").c_str(), 100), 0); }},
        {"missing library", [](const std::string& f) { ASSERT_EQ(::unlink((f + "/lib/libruntime_base.so").c_str()), 0); }},
        {"missing list", [](const std::string& f) { ASSERT_EQ(::unlink((f + "/runtime.list").c_str()), 0); }},
        {"library replaced by a link",
         [](const std::string& f) {
             ASSERT_EQ(::unlink((f + "/lib/libruntime_base.so").c_str()), 0);
             ASSERT_EQ(::symlink(RUNTIME_BASE, (f + "/lib/libruntime_base.so").c_str()), 0);
         }},
        {"folder writable by others", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        // Each round starts from the folder the previous round restored.
        ASSERT_TRUE(prepare(archive));
        damage(folder);
        ASSERT_TRUE(prepare(archive));
        // Sizes equal to the originals show that both libraries were written again.
        EXPECT_EQ(QFileInfo(QString::fromStdString(folder + "/lib/libruntime_base.so")).size(),
                  QFileInfo(RUNTIME_BASE).size());
        EXPECT_FALSE(QFileInfo(QString::fromStdString(folder + "/lib/libruntime_base.so")).isSymLink());
        EXPECT_EQ(QFileInfo(QString::fromStdString(folder + "/lib/libruntime_top.so")).size(),
                  QFileInfo(RUNTIME_TOP).size());
        EXPECT_EQ(cacheEntries(), QStringList({"runtime-0123abcd", "runtime.lock"})) << "nothing left aside";
    }
    // A caller that found the folder's libraries unloadable asks for a redo.
    // The old file is held open, so that its inode cannot be given to the new one.
    const int old = ::open((folder + "/lib/libruntime_top.so").c_str(), O_RDONLY | O_CLOEXEC);
    // Keeping the old file open stops its inode from being reused, so a changed inode can only
    // come from a new file.
    ASSERT_GE(old, 0);
    const ino_t before = inodeOf(folder + "/lib/libruntime_top.so");
    // redo=true forces a fresh unpack even though the folder is intact.
    ASSERT_TRUE(prepare(archive, true));
    EXPECT_NE(inodeOf(folder + "/lib/libruntime_top.so"), before);
    ::close(old);
}

TEST_F(PackedRuntimeTest, LeftoversOfAnInterruptedUnpackAreRemoved)
{
    // The names of an unpack cut short (.runtime-…) and of a folder set aside for removal
    // (.removed-…); prepare must remove both.
    QDir().mkpath(QString::fromStdString(cacheRoot + "/.runtime-dead01/lib"));
    put(QString::fromStdString(cacheRoot + "/.runtime-dead01/lib/half.so"), "half");
    QDir().mkpath(QString::fromStdString(cacheRoot + "/.removed-dead02/runtime"));
    ASSERT_TRUE(prepare(goodArchive()));
    EXPECT_EQ(cacheEntries(), QStringList({"runtime-0123abcd", "runtime.lock"}));
}

TEST_F(PackedRuntimeTest, ConcurrentStartsShareOneUnpack)
{
    const std::string archive = goodArchive();
    std::vector<pid_t> children;
    // Six forked children prepare the same cache at once; each must succeed, and one folder plus
    // the lock must remain.
    for (int i = 0; i < 6; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // _Exit ends the child without running atexit handlers or gtest's teardown.
        if (child == 0)
            std::_Exit(prepare(archive) ? 0 : 1);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(cacheEntries(), QStringList({"runtime-0123abcd", "runtime.lock"}));
    // A final call in the parent confirms that the shared result is usable.
    ASSERT_TRUE(prepare(archive));
}

TEST_F(PackedRuntimeTest, BrokenArchivesLeaveNoRuntimeFolder)
{
    const std::string good = goodArchive();
    const QString evil = home_.makeDir("evil");
    // The list names a one-byte file x, while the archive holds only a link to a file outside.
    put(evil + "/runtime.list", "file 1 x\n");
    put(home_.root() + "/outside.txt", "x");
    QFile::link(home_.root() + "/outside.txt", evil + "/link");
    const std::string withLink = pack(evil, {"link"});
    // Here the transform renames the runtime.list member to ../escaped, and -P keeps the leading
    // "..", so its member path leaves the unpack folder.
    put(evil + "/runtime.list", "file 1 ../x\n");
    const std::string withParent = [&] {
        QProcess tar;
        tar.setWorkingDirectory(evil);
        tar.start("sh", {"-c", "tar --format=ustar -cf - -P --transform 's|^runtime.list|../escaped|' runtime.list | zstd -q -c"});
        tar.waitForFinished();
        return tar.readAllStandardOutput().toStdString();
    }();
    std::string corrupt = good;
    // XOR with 0x5a always changes the byte, corrupting the middle of the compressed stream.
    corrupt[corrupt.size() / 2] ^= 0x5a;
    const std::vector<std::pair<const char*, std::string>> archives = {
        {"cut in half", good.substr(0, good.size() / 2)},
        {"corrupt byte", corrupt},
        {"not zstd", std::string(4096, 'x')},
        {"symbolic link member", withLink},
        {"member outside the folder", withParent},
    };
    for (const auto& [name, archive] : archives) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(prepare(archive, false, &error));
        EXPECT_FALSE(error.empty());
        // A failed archive leaves only the lock: no runtime folder and no leftovers.
        EXPECT_EQ(cacheEntries(), QStringList({"runtime.lock"}));
        // Relative to the cache root .../cache/Norlake/vexil, the member ../escaped would have
        // landed at .../cache/Norlake/escaped.
        EXPECT_FALSE(QFile::exists(home_.root() + "/cache/Norlake/escaped"));
    }
}

TEST_F(PackedRuntimeTest, MissingLibraryIsNamedByTheLoader)
{
    const QString staging = home_.makeDir("staging");
    QDir().mkpath(staging + "/lib");
    QFile::copy(RUNTIME_TOP, staging + "/lib/libruntime_top.so");
    // The runtime holds only the top library, which needs libruntime_base.so by name.
    put(staging + "/runtime.list",
        "lib " + QByteArray::number(QFileInfo(RUNTIME_TOP).size()) + " lib/libruntime_top.so\n");
    ASSERT_TRUE(prepare(pack(staging, {"lib"})));
    const std::string runtime = folder;
    // The child prints the error to stderr, where EXPECT_EXIT matches it, so the loader's own
    // message naming the missing library must reach the caller.
    EXPECT_EXIT(
        {
            std::string error;
            const bool loaded = loadPackedRuntime(runtime, &error);
            std::fprintf(stderr, "%s\n", error.c_str());
            std::_Exit(loaded ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "libruntime_base.so: cannot open shared object file");
}

TEST(PackedRuntimeList, ReadsWellFormedListsOnly)
{
    std::vector<RuntimeFile> files;
    std::string error;
    // The blank line is skipped, giving two entries.
    ASSERT_TRUE(parseRuntimeList("lib 10 lib/a.so.1\n\nfile 0 plugins/p/b.so\n", &files, &error));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].library);
    EXPECT_EQ(files[0].size, 10u);
    EXPECT_EQ(files[1].name, "plugins/p/b.so");
    // Rejected, in order: an empty list, a non-numeric size, an absolute path, a parent step, an
    // empty path part, an unknown kind, an extra field, a negative size, and a path ending in a
    // slash.
    for (const char* bad : {"", "lib x a.so\n", "lib 1 /abs.so\n", "lib 1 ../a.so\n", "lib 1 a//b.so\n",
                            "dir 1 a\n", "lib 1 a.so extra\n", "lib -1 a.so\n", "lib 1 lib/\n"}) {
        EXPECT_FALSE(parseRuntimeList(bad, &files, &error)) << bad;
    }
}

TEST(PackedRuntimeCache, FollowsTheXdgCacheFolder)
{
    test::TempHome home;
    qputenv("XDG_CACHE_HOME", "/somewhere/cache");
    EXPECT_EQ(runtimeCacheRoot(), "/somewhere/cache/Norlake/vexil");
    // A relative XDG_CACHE_HOME is ignored, so the root falls back to .cache in the home folder.
    qputenv("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(runtimeCacheRoot(), local(home.home()) + "/.cache/Norlake/vexil");
}

}  // namespace
}  // namespace vexil
