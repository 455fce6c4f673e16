/*
 * Fetches one version's manifest into memory, checks its signature for that version, and parses it
 * into the ProductVersion, reporting every outcome to the version's observer. Control runs
 * straight through: a start report, then a transfer bounded by kMaxDocumentBytes, the status
 * check, the signature check and the parse. The first step that fails sends its report and returns
 * false. All reports carry the same fraction, so progress stays at one point for the whole step.
 */
#include "engine/manifest_download.h"

#include "base/localization.h"
#include "engine/product_version.h"
#include "engine/progress_observer.h"
#include "engine/release_check.h"
#include "net/http_client.h"

#include <QBuffer>
#include <cstdio>

namespace vexil {

namespace {

// Every report of this step uses 5% of the progress range.
constexpr float kManifestFraction = 0.05f;

}  // namespace

bool downloadManifest(ProductVersion& version, const QString& downloadPath)
{
    ProgressObserver* observer = version.observer;
    observer->report(ProgressStage::Preparation, kProgressCode, tr(QStringLiteral("rc_str_manifestStart")),
                     kManifestFraction);

    const QString url = manifestUrl(downloadPath, version.version);
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    int status = 0;
    // Created from the manifest URL before the transfer starts; its check later gets the version
    // and the received bytes.
    SignatureFetch signature(url);
    {
        // The client lives in its own block, so it is destroyed before any report or check that
        // follows.
        HttpClient client(QUrl(url), &buffer, UseDiscovered, QString());
        client.setBodyLimit(kMaxDocumentBytes);
        status = client.perform();
        if (status != 200)
            std::printf("manifest: %s: %s\n", url.toUtf8().constData(), client.errorText().toUtf8().constData());
    }
    if (status != 200) {
        observer->report(ProgressStage::Preparation, kFailureCode, tr(QStringLiteral("rc_str_manifestFailed")),
                         kManifestFraction);
        return false;
    }
    // The manifest names the code that will run: only the publisher's, and
    // only as the version it was signed for.
    if (signature.check(SignedKind::Manifest, version.version, buffer.data()) != SignatureCheck::Valid) {
        observer->report(ProgressStage::Preparation, kManifestUnusableCode,
                         tr(QStringLiteral("rc_str_signatureRefused")), kManifestFraction);
        return false;
    }
    // The bytes reach the parser only after the signature check has passed.
    if (!parseManifest(version, buffer.data())) {
        observer->report(ProgressStage::Preparation, kManifestUnusableCode,
                         tr(QStringLiteral("rc_str_manifestParseFailed")), kManifestFraction);
        return false;
    }
    return true;
}

}  // namespace vexil
