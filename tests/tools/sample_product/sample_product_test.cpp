// This test binary is the host: it exports getNativeMessageLen and
// getNativeMessage as the vexil executable does, loads the sample product and
// calls its entry function in-process.
#include "platform/library.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdint>
#include <ostream>

namespace {

// Loads a sample product shared library into this test process and calls its VexilMain entry with
// a command tail, checking both the exit code it returns and the report file it writes. The
// product calls back into the two exported C functions for localised text, and hostText decides
// what they return. LoadedProduct owns the library handle and the looked-up entry for one test.
// The parameterised test runs two built copies of the product, another test checks how the tail
// picks the exit code, and a third reads the library's dynamic section with readelf.
const QString kInstallText = QStringLiteral("Installieren \u2013 \u5b89\u88c5");

// Only the key rc_str_install has a text; any other key comes back as its own name, so the
// product's report shows which key it asked for.
QString hostText(const char16_t* key)
{
    const QString name = QString::fromUtf16(key);
    return name == QLatin1String("rc_str_install") ? kInstallText : name;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t getNativeMessageLen(const char16_t* key)
{
    // Length in UTF-16 code units, without a terminator: kInstallText gives 17.
    return hostText(key).size();
}

extern "C" __attribute__((visibility("default"))) int32_t getNativeMessage(const char16_t* key, char16_t* buffer,
                                                                          int32_t capacity)
{
    const QString text = hostText(key);
    // A buffer too small for the text plus its terminator gets nothing written, only the length
    // needed; kInstallText needs a capacity of 18.
    if (capacity < text.size() + 1)
        return text.size();
    // utf16() is null-terminated, so copying size() + 1 units includes the terminator.
    std::copy(text.utf16(), text.utf16() + text.size() + 1, reinterpret_cast<ushort*>(buffer));
    return text.size();
}

namespace vexil::test {
namespace {

using EntryFunction = int32_t (*)(const char16_t*);

// Loads one copy of the sample product for the test's lifetime.
class LoadedProduct {
public:
    // error_ is declared before library_, so it is already constructed when loadLibrary writes
    // into it.
    explicit LoadedProduct(const QString& path) : library_(loadLibrary(path, &error_))
    {
        // entry_ stays null when the load or the symbol lookup fails; the tests assert on entry()
        // before calling run().
        if (library_)
            entry_ = reinterpret_cast<EntryFunction>(findLibrarySymbol(library_, QStringLiteral("VexilMain")));
    }
    // Copying is deleted so that each loaded handle is unloaded exactly once.
    ~LoadedProduct() { unloadLibrary(library_); }
    LoadedProduct(const LoadedProduct&) = delete;
    LoadedProduct& operator=(const LoadedProduct&) = delete;

    EntryFunction entry() const { return entry_; }
    const QString& error() const { return error_; }

    int32_t run(const QString& tail) const { return entry_(reinterpret_cast<const char16_t*>(tail.utf16())); }

private:
    QString error_;
    LibraryHandle library_ = nullptr;
    EntryFunction entry_ = nullptr;
};

struct ProductCopy {
    const char* label;
    const char* library;
    const char* version;
};

void PrintTo(const ProductCopy& copy, std::ostream* out) { *out << copy.label; }

class SampleProduct : public TempHomeTest, public ::testing::WithParamInterface<ProductCopy> {};

TEST_P(SampleProduct, ReportsItsRunAndReturnsTheChosenCode)
{
    LoadedProduct product(QString::fromUtf8(GetParam().library));
    ASSERT_NE(product.entry(), nullptr) << product.error().toStdString();

    // The space in the folder name makes the tail need quotes around the report path.
    const QString reportDir = home_.makeDir(QStringLiteral("report dir"));
    const QString reportPath = reportDir + QStringLiteral("/out.txt");
    const QString tail =
        QStringLiteral("--out \"%1\" --exit 7 extra \"quoted word\" \u00fcml\u00e4ut").arg(reportPath);

    EXPECT_EQ(product.run(tail), 7);

    QFile report(reportPath);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    // The report ends with a line break, so the split yields an empty last element, matched by the
    // trailing QString().
    const QStringList lines = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("version=") + QString::fromUtf8(GetParam().version),
                                  QStringLiteral("tail=") + tail, QStringLiteral("rc_str_install=") + kInstallText,
                                  QStringLiteral("cwd=") + QDir::currentPath(),
                                  QStringLiteral("PATH=") + qEnvironmentVariable("PATH"), QString()}));
}

// The label names each instance, so failures show up as .../First and .../Next.
INSTANTIATE_TEST_SUITE_P(Copies, SampleProduct,
                         ::testing::Values(ProductCopy{"First", SAMPLE_PRODUCT_LIBRARY, SAMPLE_PRODUCT_VERSION},
                                           ProductCopy{"Next", SAMPLE_PRODUCT_NEXT_LIBRARY,
                                                       SAMPLE_PRODUCT_NEXT_VERSION}),
                         [](const ::testing::TestParamInfo<ProductCopy>& info) { return info.param.label; });

class SampleProductTail : public TempHomeTest {};

TEST_F(SampleProductTail, ChoosesTheExitCode)
{
    LoadedProduct product(QStringLiteral(SAMPLE_PRODUCT_LIBRARY));
    ASSERT_NE(product.entry(), nullptr) << product.error().toStdString();

    // An empty tail exits 0, the given value exits as it is (even a quoted option name), bad input
    // exits 2, and an unwritable report path exits 1 despite --exit 5.
    const struct {
        QString tail;
        int32_t expected;
    } rows[] = {
        {QString(), 0},
        {QStringLiteral("--exit -101"), -101},
        {QStringLiteral("\"--exit\" 2147483647"), 2147483647},
        {QStringLiteral("--exit"), 2},                       // no value
        {QStringLiteral("--exit 12abc"), 2},                 // not a number
        {QStringLiteral("--exit 99999999999"), 2},           // out of range
        {QStringLiteral("--out"), 2},                        // no value
        {QStringLiteral("--exit 5 --out ") + home_.root() + QStringLiteral("/missing/out.txt"), 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(product.run(row.tail), row.expected) << row.tail.toStdString();
}

// The product's own libraries are found beside it wherever it is installed.
TEST(SampleProductBuild, HasRunpathOrigin)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(SAMPLE_PRODUCT_LIBRARY)});
    ASSERT_TRUE(readelf.waitForFinished(30000));
    const QString dynamic = QString::fromUtf8(readelf.readAllStandardOutput());
    // Both the RUNPATH entry and the $ORIGIN value must appear in readelf's output.
    EXPECT_TRUE(dynamic.contains(QStringLiteral("(RUNPATH)")) && dynamic.contains(QStringLiteral("[$ORIGIN]")))
        << dynamic.toStdString();
}

}  // namespace
}  // namespace vexil::test
