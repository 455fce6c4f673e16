#include "engine/manifest_download.h"

#include "base/localization.h"
#include "engine/product_version.h"
#include "engine/progress_observer.h"
#include "net/http_client.h"

#include <QBuffer>

namespace vexil {

namespace {

constexpr float kManifestFraction = 0.05f;

}  // namespace

bool downloadManifest(ProductVersion& version, const QString& downloadPath)
{
    ProgressObserver* observer = version.observer;
    observer->report(ProgressStage::Preparation, kProgressCode, tr(QStringLiteral("rc_str_manifestStart")),
                     kManifestFraction);

    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    int status = 0;
    {
        HttpClient client(QUrl(manifestUrl(downloadPath, version.version)), &buffer, UseDiscovered,
                          QString());
        status = client.perform();
    }
    if (status != 200) {
        observer->report(ProgressStage::Preparation, kFailureCode, tr(QStringLiteral("rc_str_manifestFailed")),
                         kManifestFraction);
        return false;
    }
    if (!parseManifest(version, buffer.data())) {
        observer->report(ProgressStage::Preparation, kManifestUnusableCode,
                         tr(QStringLiteral("rc_str_manifestParseFailed")), kManifestFraction);
        return false;
    }
    return true;
}

}  // namespace vexil
