/*
 * Checks the language tables stored as resources and the functions built on them. Raw table bytes
 * come from loadFileResource and are parsed with parseLanguageMap. They are also compared with the
 * files under res/. chooseLanguageIn is driven by a deploy.ini in a temporary home and by LC_ALL.
 * tr, nativeMessageLength and copyNativeMessage are checked against the English table, which
 * relies on LC_ALL being C.
 */
#include "base/localization.h"
#include "support/temp_home.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "res/resource.h"

namespace vexil {
namespace {

QByteArray storedBytes(const QString& name)
{
    const ResourceData data = loadFileResource(name);
    // Wraps the resource's pointer and byte count, narrowing the size to int for the QByteArray
    // constructor, which copies the bytes.
    return QByteArray(reinterpret_cast<const char*>(data.data), static_cast<int>(data.size));
}

// The key order of a table as it is written.
QStringList keysInOrder(const QByteArray& json)
{
    QStringList keys;
    for (const QByteArray& line : json.split('\n')) {
        // Only lines that start with four spaces and a quote and hold a quote, colon, space, quote
        // sequence count. For a line of four spaces then "rc_str_install": "Install", the colon
        // index is 19 and mid(5, 14) yields the key. Braces and other lines are skipped.
        const int colon = line.indexOf("\": \"");
        if (line.startsWith("    \"") && colon > 0)
            keys << QString::fromUtf8(line.mid(5, colon - 5));
    }
    return keys;
}

TEST(LanguageTables, StoredAsWrittenAndComplete)
{
    const QByteArray en = storedBytes("res/en-US.json");
    const QByteArray zh = storedBytes("RES/ZH-cn.JSON");  // lookup ignores case
    ASSERT_FALSE(en.isEmpty());
    ASSERT_FALSE(zh.isEmpty());
    for (const QByteArray& table : {en, zh}) {
        EXPECT_FALSE(table.startsWith("\xEF\xBB\xBF")) << "no byte-order mark";
        EXPECT_TRUE(table.startsWith("{\r\n    \"rc_str_install\": "));
        EXPECT_EQ(table.count('\n'), table.count("\r\n")) << "CR LF line ends only";
        EXPECT_EQ(parseLanguageMap(table).size(), 43);
    }
    // The text holds 43 keys and the parsed map 43 entries, so no key is written twice. Equal key
    // lists also mean both tables keep one order.
    EXPECT_EQ(keysInOrder(en).size(), 43);
    EXPECT_EQ(keysInOrder(en), keysInOrder(zh));
    // The stored bytes are the files of res/, unchanged.
    QFile source(RES_DIR "/zh-CN.json");
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // A byte-for-byte match with the file under RES_DIR shows the resource kept its encoding and
    // line ends.
    EXPECT_EQ(source.readAll(), zh);

    const auto english = parseLanguageMap(en);
    const auto chinese = parseLanguageMap(zh);
    EXPECT_EQ(english.value("rc_str_downloading"), "Downloading %1...%2  %3");
    EXPECT_EQ(chinese.value("rc_str_install"), QString::fromUtf8("安装"));
    // The parsed value has the JSON escape removed, while the raw table still holds the backslash
    // before the quote.
    EXPECT_EQ(english.value("rc_str_PathContainInvalidChar"),
              "Selected path contains illegal characters:/:*?\"<>|");
    EXPECT_TRUE(en.contains(R"(illegal characters:/:*?\"<>|")"));
    EXPECT_EQ(chinese.value("rc_str_ProductDesktopShortcutName"), QString::fromUtf8("Pembrik-工作助手"));
}

TEST(LanguageTables, BrokenInputGivesAnEmptyMap)
{
    // Empty input, a truncated object and a top-level array all give an empty map, not a partial
    // one.
    EXPECT_TRUE(parseLanguageMap("").isEmpty());
    EXPECT_TRUE(parseLanguageMap("{\"rc_str_install\": ").isEmpty());
    EXPECT_TRUE(parseLanguageMap("[\"rc_str_install\"]").isEmpty());
    EXPECT_TRUE(loadLanguageMap("de-DE").isEmpty());
    EXPECT_EQ(loadLanguageMap("zh-CN").size(), 43);
}

struct LanguageCase {
    const char* name;
    const char* deployed;  // null: no deploy.ini
    const char* locale;
    const char* expected;
    friend void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }
};

class ChooseLanguageTest : public test::TempHomeTest, public ::testing::WithParamInterface<LanguageCase> {
protected:
    void TearDown() override { qputenv("LC_ALL", "C"); }
};

TEST_P(ChooseLanguageTest, DeployFileThenLocaleThenEnglish)
{
    const LanguageCase& c = GetParam();
    const QString dir = home_.makeDir("download");
    if (c.deployed) {
        // The QSettings object lives only in this block, so its destruction writes deploy.ini
        // before chooseLanguageIn reads it.
        QSettings deploy(dir + "/deploy.ini", QSettings::IniFormat);
        deploy.setValue("lang", c.deployed);
    }
    qputenv("LC_ALL", c.locale);
    // A supported lang in deploy.ini wins only with exact case, so EN-US is ignored. An empty or
    // unsupported value falls through to the locale, where zh_CN with any suffix gives zh-CN.
    // Everything else gives en-US.
    EXPECT_EQ(chooseLanguageIn(dir).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseLanguageTest,
    ::testing::Values(LanguageCase{"DeployedEnglishOnChineseSystem", "en-US", "zh_CN.UTF-8", "en-US"},
                      LanguageCase{"DeployedChinese", "zh-CN", "C", "zh-CN"},
                      LanguageCase{"WrongCaseIgnored", "EN-US", "zh_CN.UTF-8", "zh-CN"},
                      LanguageCase{"UnsupportedIgnored", "de-DE", "C", "en-US"},
                      LanguageCase{"ChineseLocale", nullptr, "zh_CN.UTF-8", "zh-CN"},
                      LanguageCase{"TaiwanLocaleGivesEnglish", nullptr, "zh_TW.UTF-8", "en-US"},
                      LanguageCase{"PosixLocale", nullptr, "C", "en-US"},
                      LanguageCase{"EmptyLangFallsThrough", "", "zh_CN@pinyin", "zh-CN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeMessage, LengthAndCopyFollowTheTable)
{
    // The test runs with LC_ALL=C, so the table is English.
    EXPECT_EQ(tr("rc_str_install"), "Install");
    EXPECT_EQ(tr("rc_str_no_such_key"), "rc_str_no_such_key");
    EXPECT_EQ(nativeMessageLength(u"rc_str_install"), 7);
    EXPECT_EQ(nativeMessageLength(u"rc_str_no_such_key"), 18);

    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Capacity 8 fits the seven units of Install plus the terminating NUL that the u16string
    // comparison needs.
    EXPECT_EQ(copyNativeMessage(u"rc_str_install", buffer, 8), 7);
    EXPECT_EQ(std::u16string(buffer), u"Install");

    // Too small for text and NUL: nothing is written, the length is returned.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(copyNativeMessage(u"rc_str_install", buffer, 7), 7);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(copyNativeMessage(u"rc_str_install", nullptr, 100), 7);
    // A null buffer or a negative capacity also writes nothing and only returns the length.
    EXPECT_EQ(copyNativeMessage(u"rc_str_install", buffer, -1), 7);
}

}  // namespace
}  // namespace vexil
