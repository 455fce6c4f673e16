// What the engine accepts from a product server on 127.0.0.1: signed update
// answers and manifests only, no going back to an older version, SHA-256
// digests, and documents and packages no larger than they should be.
#include "base/localization.h"
#include "engine/install_engine.h"
#include "engine/manifest.h"
#include "engine/manifest_download.h"
#include "engine/package_cache.h"
#include "engine/package_download.h"
#include "engine/update_check.h"
#include "engine/versions.h"
#include "net/http_client.h"
#include "net/update_context.h"
#include "recording_observer.h"
#include "support/release_signing.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "vexil_config.h"

#include <QCryptographicHash>
#include <QFile>
#include <gtest/gtest.h>

#include <cctype>

namespace vexil {
namespace {

using test::Reply;
using test::Report;

// Makes a fresh publisher key pair and signs with it, so the signature is well formed for this
// kind, version and bytes and differs from a genuine one only in the key. If key generation or
// signing fails, the EXPECTs record it and an empty signature is returned, which serve() treats as
// no signature.
QByteArray otherKeySignature(SignedKind kind, const QString& version, const QByteArray& bytes)
{
    PublisherKeyPair other;
    QString error;
    EXPECT_TRUE(generatePublisherKey(&other, &error)) << error.toStdString();
    QByteArray signature;
    EXPECT_TRUE(signRelease(other.privatePem, kind, version, bytes, &signature, &error)) << error.toStdString();
    return signature;
}

// One way a document and its signature can fail to belong together.
struct ForgeryCase {
    // Used to name the test instance; characters that are not alphanumeric become '_'.
    const char* label;
    // The signature file served beside `served`; empty: none (404).
    QByteArray (*signature)(SignedKind kind, const QString& version, const QByteArray& served);
};

// Each case gets the exact body being served and builds a signature that fails for one reason
// only. Where the case leaves them alone, the kind and version stay those the engine will check.
const ForgeryCase kForgeries[] = {
    {"unsigned", [](SignedKind, const QString&, const QByteArray&) { return QByteArray(); }},
    {"wrong key", [](SignedKind kind, const QString& version, const QByteArray& served) {
         return otherKeySignature(kind, version, served);
     }},
    {"signed for another version", [](SignedKind kind, const QString&, const QByteArray& served) {
         // Always version 1.0.1, while both parameterized tests check version 1.0.2.
         return test::developmentSignature(kind, "1.0.1", served);
     }},
    {"truncated signature", [](SignedKind kind, const QString& version, const QByteArray& served) {
         // Keeps the first 40 bytes of a genuine signature and adds a newline, so the signature
         // file is cut short.
         return test::developmentSignature(kind, version, served).left(40) + "\n";
     }},
    {"changed after signing", [](SignedKind kind, const QString& version, const QByteArray& served) {
         QByteArray original = served;
         // QByteArray::replace works in place and returns the array, so both replacements apply.
         // The manifest body holds both "libapp" and "1.0.2", but the update answer holds only
         // "1.0.2", so the signed bytes differ from the served ones in each test.
         original.replace("libapp", "libapq").replace("1.0.2", "1.0.3");
         return test::developmentSignature(kind, version, original);
     }},
    {"signed as the other kind", [](SignedKind kind, const QString& version, const QByteArray& served) {
         // Signs the right bytes and version under the other SignedKind, so a signature must not
         // be usable across kinds.
         const SignedKind other = kind == SignedKind::Manifest ? SignedKind::UpdateAnswer : SignedKind::Manifest;
         return test::developmentSignature(other, version, served);
     }},
};

// Each TEST_P below runs once per entry of kForgeries; GetParam() gives the current case.
class SignatureRefusalTest : public test::TempHomeTest, public ::testing::WithParamInterface<ForgeryCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.isRunning());
        // Clears the update context before each case so a value left by an earlier test cannot
        // affect this one.
        clearUpdateContext();
    }

    // The body is always served with 200. An empty forged signature removes the ".sig" route so
    // the engine gets a 404 rather than an empty file.
    void serve(const QString& path, const QByteArray& body, SignedKind kind, const QString& version)
    {
        server_.setReply(path, Reply::ok(body));
        const QByteArray signature = GetParam().signature(kind, version, body);
        if (signature.isEmpty())
            server_.removeRoute(path + ".sig");
        else
            server_.setReply(path + ".sig", Reply::ok(signature));
    }

    test::TestServer server_;
};

// Covers both a fresh install (source 0.0.0) and an upgrade from 1.0.0. Each must give exactly one
// report, code -1, saying the signature was refused.
TEST_P(SignatureRefusalTest, UpdateAnswerIsRefusedAndNothingIsFetched)
{
    const QByteArray body = R"({"updateInfo":"1.0.2"})";
    serve("/vexil/pc/v.js", body, SignedKind::UpdateAnswer, "1.0.2");
    for (const char* source : {"0.0.0", "1.0.0"}) {
        SCOPED_TRACE(source);
        test::RecordingObserver observer;
        // A new engine and observer per source, so versions or reports from the first pass cannot
        // carry into the second.
        InstallEngine engine(QDir(home_.makeDir("install")), &observer);
        // A fresh install does not fall back to the installer's version either.
        EXPECT_FALSE(engine.resolveVersionFromServer(source, "en-US", server_.baseUrl()));
        EXPECT_TRUE(engine.versions.empty());
        const std::vector<Report> reports = observer.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, -1);
        EXPECT_EQ(reports[0].message, tr("rc_str_signatureRefused"));
    }
    // Checked after the loop, so it covers both sources: a refused answer must not lead to any
    // manifest request.
    EXPECT_EQ(server_.requestCount("/vexil/pc/manifest/1.0.2.xml"), 0);
}

// Unlike the update answer, a refused manifest is the second of two reports and carries code -2.
TEST_P(SignatureRefusalTest, ManifestIsRefusedWithTheUnusableCodeAndNoPackageIsFetched)
{
    // The hash is a fixed value; the package must never be fetched, so it is never compared.
    const QByteArray manifest = "<Manifest version='1.0.2'><Package name='core' version='1.0.2' "
                                "hash='00112233445566778899aabbccddeeff'/><Entry file='libapp.so' function='run'/></Manifest>";
    serve("/vexil/pc/manifest/1.0.2.xml", manifest, SignedKind::Manifest, "1.0.2");
    test::RecordingObserver observer;
    ProductVersion version(QDir(home_.makeDir("install")), "1.0.2", &observer);
    EXPECT_FALSE(downloadManifest(version, server_.baseUrl() + "/vexil"));
    // Nothing from the refused document is parsed into the version: no packages and no entry file.
    EXPECT_TRUE(version.manifest.packages.empty());
    EXPECT_TRUE(version.manifest.entryFile.isEmpty());
    const std::vector<Report> reports = observer.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].code, -2);
    EXPECT_EQ(reports[1].message, tr("rc_str_signatureRefused"));
    EXPECT_EQ(server_.requestCount("/vexil/pc/core/core_1.0.2.7z"), 0);
}

// gtest allows only alphanumerics and '_' in parameter names. For example "signed as the other
// kind" becomes "signed_as_the_other_kind".
INSTANTIATE_TEST_SUITE_P(Forgeries, SignatureRefusalTest, ::testing::ValuesIn(kForgeries),
                         [](const ::testing::TestParamInfo<ForgeryCase>& info) {
                             std::string name;
                             for (const char* c = info.param.label; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// One genuine signature against each SignatureCheck outcome. Changing only the version gives
// Mismatch, an empty signature Missing, text that is not base64 Malformed, and a public key of
// "AAAA" BadKey.
TEST(SignatureTest, TheSameManifestSignedForItsOwnVersionPasses)
{
    const QByteArray manifest = "<M><Entry file='a' function='f'/></M>";
    const QByteArray signature = test::developmentSignature(SignedKind::Manifest, "1.0.2", manifest);
    const QByteArray key(config::kPublisherPublicKey);
    EXPECT_EQ(verifyRelease(key, SignedKind::Manifest, "1.0.2", manifest, signature), SignatureCheck::Valid);
    EXPECT_EQ(verifyRelease(key, SignedKind::Manifest, "1.0.1", manifest, signature), SignatureCheck::Mismatch);
    EXPECT_EQ(verifyRelease(key, SignedKind::Manifest, "1.0.2", manifest, ""), SignatureCheck::Missing);
    EXPECT_EQ(verifyRelease(key, SignedKind::Manifest, "1.0.2", manifest, "not base64 !!"), SignatureCheck::Malformed);
    EXPECT_EQ(verifyRelease("AAAA", SignedKind::Manifest, "1.0.2", manifest, signature), SignatureCheck::BadKey);
}

// ------------------------------------------------------------------ no rollback

class RollbackTest : public test::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(server_.isRunning()); }

    // Serves an answer offering `offered`, correctly signed for that same version, so only the
    // rollback rule can refuse it. For example, "1.9.0" gives the body {"updateInfo":"1.9.0"}.
    // Each call builds a new engine on the same installDir_.
    bool resolve(const QString& offered, const QString& source, test::RecordingObserver* observer)
    {
        const QByteArray body = QByteArray(R"({"updateInfo":")") + offered.toUtf8() + "\"}";
        test::serveSigned(server_, "/vexil/pc/v.js", Reply::ok(body), SignedKind::UpdateAnswer, offered);
        InstallEngine engine(installDir_, observer);
        return engine.resolveVersionFromServer(source, "en-US", server_.baseUrl());
    }

    test::TestServer server_;
    QDir installDir_{home_.makeDir("install")};
};

// After the three calls the list reads 1.2.0, 1.10.0, 1.9.0. The newest by number is 1.10.0, and
// 1.9.0 would win only as text. An offer equal to the newest is accepted; anything below it is
// refused.
TEST_F(RollbackTest, AVersionBelowTheNewestInstalledIsRefused)
{
    rememberVersion(installDir_, "1.9.0");
    rememberVersion(installDir_, "1.10.0");
    rememberVersion(installDir_, "1.2.0");  // most recent first, but not the highest
    struct Row {
        const char* offered;
        bool accepted;
    };
    for (const Row& row : {Row{"1.9.0", false}, Row{"1.2.0", false}, Row{"1.10.0", true}, Row{"1.11.0", true},
                           Row{"2.0.0", true}}) {
        SCOPED_TRACE(row.offered);
        test::RecordingObserver observer;
        EXPECT_EQ(resolve(row.offered, "1.10.0", &observer), row.accepted);
        if (!row.accepted) {
            ASSERT_EQ(observer.reports().size(), 1u);
            EXPECT_EQ(observer.reports()[0].code, -1);
            // The message names the offered version and the newest installed one, 1.10.0.
            EXPECT_EQ(observer.reports()[0].message, tr("rc_str_olderVersionRefused").arg(row.offered, "1.10.0"));
        }
    }
}

TEST_F(RollbackTest, AnUpdateThatNamesItsDestinationIsNotChecked)
{
    rememberVersion(installDir_, "1.10.0");
    InstallEngine engine(installDir_, nullptr);
    EXPECT_TRUE(engine.useVersion("1.9.0"));
}

// ------------------------------------------------------------- package digests

class PackageTrustTest : public test::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(server_.isRunning()); }

    // The manifest always carries the right MD5 of `bytes`. A sha256 attribute is added only for a
    // non-null sha256Hex; QByteArray() is null and leaves it out. The XML is parsed directly, so
    // no signature is involved.
    std::unique_ptr<ProductVersion> versionWith(const QByteArray& bytes, const QByteArray& sha256Hex)
    {
        const QByteArray xml = "<M><Package name='core' version='2.0.1' hash='"
                               + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + "'"
                               + (sha256Hex.isNull() ? QByteArray() : " sha256='" + sha256Hex + "'")
                               + "/><Entry file='a' function='f'/></M>";
        auto version = std::make_unique<ProductVersion>(QDir(home_.makeDir("install")), "1.0.0", &observer_);
        EXPECT_TRUE(parseManifest(*version, xml));
        return version;
    }

    QString downloadPath() const { return server_.baseUrl() + "/vexil"; }

    test::TestServer server_;
    test::RecordingObserver observer_;
    // Path of the archive for package core, version 2.0.1, under downloadPath().
    const QString path_ = "/vexil/pc/core/core_2.0.1.7z";
};

// The first manifest passes the MD5 check and fails only on SHA-256, so the refusal must come from
// the SHA-256 check and leave no archive behind.
TEST_F(PackageTrustTest, Sha256IsCheckedWhenTheManifestGivesIt)
{
    const QByteArray bytes(200000, 'p');
    const QByteArray right = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    const QByteArray wrong = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
    server_.setReply(path_, Reply::ok(bytes));

    auto refused = versionWith(bytes, wrong);  // MD5 right, SHA-256 wrong
    EXPECT_FALSE(downloadPackages(*refused, downloadPath()));
    EXPECT_FALSE(QFile::exists(archivePath(refused->manifest.packages[0])));

    auto accepted = versionWith(bytes, right);
    ASSERT_TRUE(downloadPackages(*accepted, downloadPath()));
    EXPECT_TRUE(isCachedIntact(accepted->manifest.packages[0]));
    // The cache is held to the same digest: a manifest naming another SHA-256
    // does not take the cached archive as its own.
    EXPECT_FALSE(isCachedIntact(versionWith(bytes, wrong)->manifest.packages[0]));
    // An old manifest without "sha256" still works on MD5 alone.
    EXPECT_TRUE(isCachedIntact(versionWith(bytes, QByteArray())->manifest.packages[0]));
}

// HEAD answers with the 1000-byte body, GET with 4 MiB. The manifest's MD5 is that of the 1000
// bytes, so the download must fail on size, and it must leave neither the partial file nor an
// archive.
TEST_F(PackageTrustTest, BodyLongerThanItsSizeQueryFailsAndLeavesNoPartialFile)
{
    const QByteArray promised(1000, 'a');
    const QByteArray endless(4 * 1024 * 1024, 'b');
    server_.setHandler(path_, [&](const test::RecordedRequest& request) {
        return request.method == "HEAD" ? Reply::ok(promised) : Reply::ok(endless);
    });
    auto version = versionWith(promised, QByteArray());
    EXPECT_FALSE(downloadPackages(*version, downloadPath()));
    const PackageEntry& core = version->manifest.packages[0];
    EXPECT_FALSE(QFile::exists(partialPath(core)));
    EXPECT_FALSE(QFile::exists(archivePath(core)));
    // back() is the last report, the one the failed download ends with.
    EXPECT_EQ(observer_.reports().back().code, -1);
    EXPECT_EQ(observer_.reports().back().message, tr("rc_str_downloadFailed").arg("core"));
}

// ------------------------------------------------------------ document bounds

class DocumentBoundTest : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.isRunning());
        clearUpdateContext();
    }
    test::TestServer server_;
};

// Each document is valid and correctly signed but more than 1 MiB long. It is served once with a
// Content-Length and once without, so the bound must also hold while the body is read.
TEST_F(DocumentBoundTest, AnswerAndManifestPastOneMebibyteAreRefused)
{
    // Valid documents padded past the bound, signed, with and without a length.
    QByteArray answer = R"({"updateInfo":"1.0.2","pad":")" + QByteArray(1024 * 1024, 'x') + "\"}";
    // The padding sits in an XML comment, so the manifest stays well formed and only its size can
    // fail.
    QByteArray manifest = "<M><Entry file='a' function='f'/><!--" + QByteArray(1024 * 1024, 'x') + "--></M>";
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced length" : "chunked");
        Reply answerReply = Reply::ok(answer);
        Reply manifestReply = Reply::ok(manifest);
        // Both replies get the same setting through a chained assignment: no length header when
        // `announced` is false.
        answerReply.noContentLength = manifestReply.noContentLength = !announced;
        test::serveSigned(server_, "/vexil/pc/v.js", answerReply, SignedKind::UpdateAnswer, "1.0.2");
        test::serveSigned(server_, "/vexil/pc/manifest/1.0.2.xml", manifestReply, SignedKind::Manifest, "1.0.2");

        // An answer over the bound gives "" and no update context, the same as any failed
        // transfer.
        EXPECT_EQ(checkForUpdate("1.0.0", "en-US", server_.baseUrl()), "");
        EXPECT_TRUE(updateContext().isEmpty());  // a failed transfer, like any other

        test::RecordingObserver observer;
        ProductVersion version(QDir(home_.makeDir("install")), "1.0.2", &observer);
        EXPECT_FALSE(downloadManifest(version, server_.baseUrl() + "/vexil"));
        ASSERT_EQ(observer.reports().size(), 2u);
        // The signature is valid here, so the refusal is code -1 with rc_str_manifestFailed, not
        // the signature message.
        EXPECT_EQ(observer.reports()[1].code, -1);
        EXPECT_EQ(observer.reports()[1].message, tr("rc_str_manifestFailed"));
    }
}

}  // namespace
}  // namespace vexil
