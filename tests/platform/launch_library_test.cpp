// Loading a library image held in memory: from a memory file, and from the
// unnamed temporary file used where memory files may not hold code.
#include "platform/launch_library.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>

#include <vector>

namespace vexil {
namespace {

std::vector<unsigned char> sampleLibraryImage()
{
    QFile file(SAMPLE_PRODUCT_LIBRARY);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

QByteArray ownMaps()
{
    QFile maps("/proc/self/maps");
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

TEST(StoredLibrary, LoadsFromAMemoryFile)
{
    const std::vector<unsigned char> image = sampleLibraryImage();
    std::string error;
    void* library = openStoredLibrary(image.data(), image.data() + image.size(), "vexil-test-image", &error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_NE(launchLibrarySymbol(library, "VexilMain"), nullptr);
    EXPECT_TRUE(ownMaps().contains("memfd:vexil-test-image"));
}

using StoredLibraryFile = test::TempHomeTest;

TEST_F(StoredLibraryFile, LoadsFromAnUnnamedTemporaryFileAndLeavesNothing)
{
    const std::vector<unsigned char> image = sampleLibraryImage();
    const QString folder = home_.makeDir("images");
    std::string error;
    void* library = openStoredLibraryIn(QFile::encodeName(folder).toStdString(), image.data(),
                                        image.data() + image.size(), &error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_NE(launchLibrarySymbol(library, "VexilMain"), nullptr);
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    EXPECT_EQ(openStoredLibraryIn("/nonexistent-folder", image.data(), image.data() + image.size(), &error), nullptr);
    EXPECT_NE(error.find("/nonexistent-folder"), std::string::npos) << error;
}

TEST(StoredLibrary, ABrokenImageFailsWithTheLoadersReason)
{
    // A good image first: the broken one must not be taken for it, whatever
    // descriptor number it is given.
    const std::vector<unsigned char> image = sampleLibraryImage();
    std::string error;
    ASSERT_NE(openStoredLibrary(image.data(), image.data() + image.size(), "vexil-good-image", &error), nullptr)
        << error;
    const unsigned char garbage[] = "not a shared library at all";
    EXPECT_EQ(openStoredLibrary(garbage, garbage + sizeof garbage, "vexil-broken-image", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vexil
