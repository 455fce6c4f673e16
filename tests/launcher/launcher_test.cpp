// The launcher's own readings (settings, manifests, language) against the
// installer's Qt readings of the same files: where the launcher answers, it
// must answer as the installer does; where it doubts, the installer decides.
#include "base/localization.h"
#include "engine/manifest.h"
#include "engine/product_version.h"
#include "engine/versions.h"
#include "launcher/entry_check.h"
#include "launcher/language_tables.h"
#include "launcher/quick_launch.h"
#include "launcher/quick_messages.h"
#include "launcher/simple_ini.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace vexil {
namespace {

// A failed open ends only this helper, because ASSERT_TRUE returns from a void function. The
// calling test carries on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Uses the file-system encoding, so a path reaches the launcher's byte-string readers as the
// operating system would spell it.
std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

class LauncherReadingTest : public test::TempHomeTest {
protected:
    // Each test gets its own install folder below the fixture's temporary home.
    QString dir_ = home_.makeDir("install");
};

TEST_F(LauncherReadingTest, SettingsFileAnswersAsQtOrDoubts)
{
    // One settings text, the lookup the launcher must give for key lang, and the value it must
    // report when the lookup is Found.
    struct Row {
        const char* text;
        IniLookup expected;
        const char* value;
    };
    // The rows pin down the rules. Keys before any section or under [General] count, and a key
    // under [Other] does not. Spaces around the value are trimmed, and key case must match
    // exactly. A quoted value, a trailing comment, a repeated key, a byte-order mark, a line
    // continuation, a percent escape or a line without = all make the launcher Unsure.
    const Row rows[] = {
        {"[General]\r\nlang=zh-CN\r\n", IniLookup::Found, "zh-CN"},
        {"lang = en-US \n", IniLookup::Found, "en-US"},
        {"; a comment\n[General]\nother=1\nlang=zh-CN\n[Other]\nlang=en-US\n", IniLookup::Found, "zh-CN"},
        {"[Other]\nlang=en-US\n", IniLookup::Absent, ""},
        {"[General]\nlanguage=zh-CN\nLang=zh-CN\n", IniLookup::Absent, ""},
        {"", IniLookup::Absent, ""},
        {"lang=\"zh-CN\"\n", IniLookup::Unsure, ""},
        {"lang=zh-CN ; note\n", IniLookup::Unsure, ""},
        {"lang=zh-CN\nlang=en-US\n", IniLookup::Unsure, ""},
        {"\xEF\xBB\xBFlang=zh-CN\n", IniLookup::Unsure, ""},
        {"other=a\\\nlang=zh-CN\n", IniLookup::Unsure, ""},
        {"l%61ng=zh-CN\n", IniLookup::Unsure, ""},
        {"[%General]\nlang=zh-CN\n", IniLookup::Unsure, ""},
        {"just text\n", IniLookup::Unsure, ""},
    };
    const QString path = dir_ + "/deploy.ini";
    // The same path is rewritten for every row. QSettings is built anew each time, and its reading
    // is compared only for Found and Absent; Unsure leaves the answer to Qt.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        writeFile(path, row.text);
        std::string value;
        const IniLookup lookup = readIniValue(local(path), "lang", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-", &value);
        EXPECT_EQ(lookup, row.expected);
        const QVariant qt = QSettings(path, QSettings::IniFormat).value("lang");
        // Found must match both the row's value and what QSettings reads from the same file.
        if (lookup == IniLookup::Found) {
            EXPECT_EQ(value, row.value);
            EXPECT_EQ(qt.toString().toStdString(), value);
        } else if (lookup == IniLookup::Absent) {
            EXPECT_FALSE(qt.isValid()) << qt.toString().toStdString();
        }
    }
    std::string value;
    // A file that does not exist reads as Absent, like the empty text in the rows, rather than
    // Unsure.
    EXPECT_EQ(readIniValue(local(dir_ + "/none.ini"), "lang", "a", &value), IniLookup::Absent);
}

TEST_F(LauncherReadingTest, VersionListAsTheInstallerReadsIt)
{
    const QDir installDir(dir_);
    // Requires the launcher to give a list and that list to equal readVersions, in order, element
    // by element.
    const auto agree = [&] {
        std::vector<std::string> quick;
        ASSERT_TRUE(quickVersions(local(dir_), &quick));
        std::vector<std::string> qt;
        for (const QString& version : readVersions(installDir))
            qt.push_back(version.toStdString());
        EXPECT_EQ(quick, qt);
    };
    // Checked before any versions.ini has been written, so both readers must agree on a missing
    // file.
    agree();  // no file
    rememberVersion(installDir, "1.0.0");
    agree();
    rememberVersion(installDir, "1.0.1");
    rememberVersion(installDir, "10.20.30");
    agree();
    // A hand-written list with malformed entries, read by both sides.
    writeFile(dir_ + "/versions.ini", "[General]\nversions=1.0.2,1.0, 1.0 ,,2.0.0.0, 3.0.0\n");
    agree();
    std::vector<std::string> quick;
    ASSERT_TRUE(quickVersions(local(dir_), &quick));
    EXPECT_EQ(quick, (std::vector<std::string>{"1.0.2", "3.0.0"}));

    // A value in QSettings' @-prefixed variant notation, and then a version with a suffix. For
    // each, the launcher must refuse to answer instead of guessing.
    writeFile(dir_ + "/versions.ini", "[General]\nversions=@Invalid()\n");
    EXPECT_FALSE(quickVersions(local(dir_), &quick));
    writeFile(dir_ + "/versions.ini", "[General]\nversions=1.0.0-beta\n");
    EXPECT_FALSE(quickVersions(local(dir_), &quick));
}

TEST_F(LauncherReadingTest, EntryCheckAgreesWithTheIntactCheck)
{
    // One manifest text, or null for none, whether lib/app.so is written, and the launcher's
    // expected verdict.
    struct Row {
        const char* name;
        const char* manifest;  // null: no manifest.xml
        bool entryFilePresent;
        EntryCheck expected;
    };
    const char* good = "<?xml version=\"1.0\"?><Manifest><Package name=\"core\" version=\"1.0.0\" hash=\"ab\"/>"
                       "<Entry file=\"lib/app.so\" function=\"Main\"/></Manifest>";
    // The rows show the rules. The last Entry element decides. A complete Package named .. makes
    // the version not intact, while one without a hash is ignored. Character references such as
    // &#97; are resolved. Namespaces, a DOCTYPE, a malformed tail, an entry path that leaves the
    // folder or is absolute, and a non-UTF encoding all make the launcher Unsure.
    const Row rows[] = {
        {"intact", good, true, EntryCheck::Intact},
        {"entry file missing", good, false, EntryCheck::NotIntact},
        {"no manifest", nullptr, true, EntryCheck::NotIntact},
        {"no entry", "<Manifest><Package name=\"a\" version=\"1\" hash=\"ab\"/></Manifest>", true, EntryCheck::NotIntact},
        {"entry without function", "<M><Entry file=\"lib/app.so\"/></M>", true, EntryCheck::NotIntact},
        {"last entry decides", "<M><Entry file=\"lib/app.so\" function=\"Main\"/><Entry file=\"x.so\"/></M>", true,
         EntryCheck::NotIntact},
        {"package climbing out", "<M><Package name=\"..\" version=\"1\" hash=\"ab\"/>"
                                 "<Entry file=\"lib/app.so\" function=\"Main\"/></M>", true, EntryCheck::NotIntact},
        {"incomplete package ignored", "<M><Package name=\"..\" version=\"1\"/>"
                                       "<Entry file=\"lib/app.so\" function=\"Main\"/></M>", true, EntryCheck::Intact},
        {"entities", "<M><Entry file=\"lib/app.so\" function=\"M&#97;in\"/></M>", true, EntryCheck::Intact},
        {"namespaced", "<m:M xmlns:m=\"urn:x\"><m:Entry file=\"lib/app.so\" function=\"Main\"/></m:M>", true,
         EntryCheck::Unsure},
        {"document type", "<!DOCTYPE M [<!ENTITY f \"lib/app.so\">]><M><Entry file=\"&f;\" function=\"Main\"/></M>",
         true, EntryCheck::Unsure},
        {"broken after the entry", "<M><Entry file=\"lib/app.so\" function=\"Main\"/><oops></M>", true,
         EntryCheck::Unsure},
        {"entry outside", "<M><Entry file=\"../app.so\" function=\"Main\"/></M>", true, EntryCheck::Unsure},
        {"absolute entry", "<M><Entry file=\"/lib/app.so\" function=\"Main\"/></M>", true, EntryCheck::Unsure},
        {"foreign encoding", "<?xml version=\"1.0\" encoding=\"GBK\"?><M><Entry file=\"lib/app.so\" function=\"Main\"/></M>",
         true, EntryCheck::Unsure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // &row - rows is the row's index, so every row gets a fresh folder v0, v1, and so on, and
        // no manifest carries over.
        const QString versionDir = home_.makeDir(QStringLiteral("install/v%1").arg(&row - rows));
        QDir().mkpath(versionDir + "/lib");
        if (row.manifest)
            writeFile(versionDir + "/manifest.xml", row.manifest);
        if (row.entryFilePresent)
            writeFile(versionDir + "/lib/app.so", "x");
        EntryLocation entry;
        const EntryCheck check = checkVersionEntry(local(versionDir), &entry);
        EXPECT_EQ(check, row.expected);
        // Built from the install folder and the folder's bare name, because makeDir placed
        // v<index> directly under install.
        ProductVersion version(QDir(dir_), QFileInfo(versionDir).fileName(), nullptr);
        const bool qtIntact = isIntact(version);
        // Intact must be confirmed by isIntact and must report the same entry file and function.
        // NotIntact must be confirmed too. Unsure is not compared, since the installer decides
        // then.
        if (check == EntryCheck::Intact) {
            EXPECT_TRUE(qtIntact);
            EXPECT_EQ(entry.file, version.manifest.entryFile.toStdString());
            EXPECT_EQ(entry.function, version.manifest.entryFunction.toStdString());
        } else if (check == EntryCheck::NotIntact) {
            EXPECT_FALSE(qtIntact);
        }
    }
    EntryLocation entry;
    // A missing version folder is a plain NotIntact, not Unsure.
    EXPECT_EQ(checkVersionEntry(local(dir_ + "/missing"), &entry), EntryCheck::NotIntact);
}

// Saves LC_ALL, LC_MESSAGES and LANG on construction and restores them on destruction, so one
// test's locale does not leak into the rest.
class LocaleVariables {
public:
    LocaleVariables()
    {
        for (const char* name : kNames)
            saved_.push_back(qEnvironmentVariableIsSet(name) ? std::make_unique<QByteArray>(qgetenv(name)) : nullptr);
    }
    ~LocaleVariables()
    {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                qputenv(kNames[i], *saved_[i]);
            else
                qunsetenv(kNames[i]);
        }
    }
    // Clears all three variables before setting any, so LC_MESSAGES is always unset and a null
    // argument leaves its variable unset.
    void set(const char* lcAll, const char* lang)
    {
        for (const char* name : kNames)
            qunsetenv(name);
        if (lcAll)
            qputenv("LC_ALL", lcAll);
        if (lang)
            qputenv("LANG", lang);
    }

private:
    // Its order matches saved_ index for index, which the destructor relies on.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::unique_ptr<QByteArray>> saved_;
};

TEST_F(LauncherReadingTest, LanguageChoiceAsTheInstallerChooses)
{
    // The deploy.ini text, LC_ALL and LANG for one case, with the language the launcher must
    // settle on.
    struct Row {
        const char* deploy;  // deploy.ini text, null: none
        const char* lcAll;
        const char* lang;
        const char16_t* expected;  // null: the launcher leaves it to the installer
    };
    // The rows show the rules. LC_ALL outranks LANG, and C or POSIX means en-US. A bare zh means
    // zh-CN, while zh_TW and other languages fall back to en-US. Script or three-letter forms
    // leave the launcher unsure. A deploy.ini lang in exact case outranks the environment, and an
    // unknown one such as fr-FR falls back to the environment. A quoted value is unsure.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, u"en-US"},
        {nullptr, nullptr, "zh_CN.UTF-8", u"zh-CN"},
        {nullptr, "zh_CN.GB2312", "en_US.UTF-8", u"zh-CN"},
        {nullptr, "C", "zh_CN.UTF-8", u"en-US"},
        {nullptr, nullptr, "POSIX", u"en-US"},
        {nullptr, nullptr, "zh", u"zh-CN"},
        {nullptr, nullptr, "zh_TW.UTF-8", u"en-US"},
        {nullptr, nullptr, "en_GB.UTF-8", u"en-US"},
        {nullptr, nullptr, "de_DE@euro", u"en-US"},
        {nullptr, nullptr, "zh_Hans_CN", nullptr},
        {nullptr, nullptr, "cmn_TW", nullptr},
        {"lang=zh-CN\n", nullptr, "en_US.UTF-8", u"zh-CN"},
        {"lang=en-US\n", nullptr, "zh_CN.UTF-8", u"en-US"},
        {"lang=zh-cn\n", nullptr, "en_US.UTF-8", u"en-US"},  // exact case only
        {"lang=fr-FR\n", nullptr, "zh_CN.UTF-8", u"zh-CN"},
        {"lang=\"zh-CN\"\n", nullptr, "en_US.UTF-8", nullptr},
    };
    LocaleVariables locale;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.deploy ? row.deploy : "-") + " " + (row.lcAll ? row.lcAll : "-") + " "
                     + (row.lang ? row.lang : "-"));
        // A directory per row: Qt's settings keep a file's contents while its size and time stay.
        const QString dir = home_.makeDir(QStringLiteral("deploy%1").arg(&row - rows));
        if (row.deploy)
            writeFile(dir + "/deploy.ini", row.deploy);
        locale.set(row.lcAll, row.lang);
        std::u16string language;
        const bool sure = quickLanguage(local(dir), &language);
        EXPECT_EQ(sure, row.expected != nullptr);
        if (sure) {
            EXPECT_EQ(language, row.expected);
            // When the launcher is sure, it must also match chooseLanguageIn for the same folder
            // and environment.
            EXPECT_EQ(QString::fromStdU16String(language), chooseLanguageIn(dir));
        }
    }
}

TEST(LauncherTables, SameTextsAsTheStoredTables)
{
    // The loop below covers every compiled table, and the count is pinned at two so that a table
    // added or lost is noticed.
    ASSERT_EQ(kLanguageTableCount, 2u);
    EXPECT_TRUE(quickTablesPresent());
    for (size_t i = 0; i < kLanguageTableCount; ++i) {
        const LanguageTable& table = kLanguageTables[i];
        const QString language = QString::fromUtf16(table.language);
        SCOPED_TRACE(language.toStdString());
        QHash<QString, QString> compiled;
        for (size_t k = 0; k < table.size; ++k)
            compiled.insert(QString::fromUtf16(table.texts[k].key), QString::fromUtf16(table.texts[k].text));
        EXPECT_EQ(compiled.size(), int(table.size)) << "no key twice";
        // The compiled texts must equal the stored table loadLanguageMap reads for that language,
        // key for key.
        EXPECT_EQ(compiled, loadLanguageMap(language));
    }
}

}  // namespace
}  // namespace vexil
