#include "net/connectivity.h"

#include "base/background_threads.h"
#include "base/deploy_settings.h"
#include "vexil_config.h"

#include <QBuffer>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace vexil {

namespace {

constexpr qint64 kMaxProbeImageBytes = 64 * 1024;


// What one checkConnective call and its probe threads share: the probes'
// completion flags, behind one lock and one condition. Each probe and each
// thread hold a reference; the last one released frees it.
struct CheckEvents {
    std::mutex mutex;
    std::condition_variable changed;
};

struct ConnectivityProbe {
    QUrl url;
    ProxyMode mode = UseDiscovered;
    QString proxy;             // filled by the proxy probe's thread
    QByteArray expectedDigest;
    bool success = false;
    bool completed = false;    // the completion event; guarded by events->mutex
    std::shared_ptr<CheckEvents> events;
};

void runProbe(const std::shared_ptr<ConnectivityProbe>& probe)
{
    bool success = false;
    QString proxy;
    if (probe->mode == UseDiscovered)
        proxy = discoverProxy(probe->url);
    if (probe->mode == Direct || !proxy.isEmpty()) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        HttpClient client(probe->url, &buffer, probe->mode, proxy);
        // The probe image is a few bytes: a portal that streams more is no product server.
        client.setBodyLimit(kMaxProbeImageBytes);
        const int32_t status = client.perform();
        success = status == 200 &&
                  (probe->expectedDigest.isEmpty() || client.bodyDigest() == probe->expectedDigest);
    }
    std::lock_guard<std::mutex> lock(probe->events->mutex);
    probe->proxy = proxy;
    probe->success = success;
    probe->completed = true;
    probe->events->changed.notify_all();
}

bool startProbeThread(const std::shared_ptr<ConnectivityProbe>& probe)
{
    // A probe that failed to start counts as failed; its completion is not awaited.
    return startBackgroundThread([probe] { runProbe(probe); });
}

QByteArray digestFromHex(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

}  // namespace

QUrl probeImageUrl()
{
    QString base = deploySetting(QStringLiteral("checkUrl"), QString::fromLatin1(config::kServerBaseUrl));
    return QUrl(base + QStringLiteral("/vexil/pc/t.gif"));
}

QByteArray expectedProbeDigest()
{
    return digestFromHex(config::kProbeImageMd5);
}

int32_t checkConnective()
{
    return checkConnectiveAt(probeImageUrl(), expectedProbeDigest());
}

int32_t checkConnectiveAt(const QUrl& imageUrl, const QByteArray& expectedDigest)
{
    auto events = std::make_shared<CheckEvents>();
    std::vector<std::shared_ptr<ConnectivityProbe>> waitList;
    for (ProxyMode mode : {UseDiscovered, Direct}) {  // the proxy probe first
        auto probe = std::make_shared<ConnectivityProbe>();
        probe->url = imageUrl;
        probe->mode = mode;
        probe->expectedDigest = expectedDigest;
        probe->events = events;
        if (startProbeThread(probe))
            waitList.push_back(std::move(probe));
    }

    int32_t result = NotConnected;
    std::unique_lock<std::mutex> lock(events->mutex);
    while (result == NotConnected && !waitList.empty()) {
        events->changed.wait(lock, [&] {
            for (const auto& probe : waitList)
                if (probe->completed)
                    return true;
            return false;
        });
        // The first completed probe in list order: a proxy probe that finished
        // together with the direct probe is taken first.
        auto it = waitList.begin();
        while (!(*it)->completed)
            ++it;
        const std::shared_ptr<ConnectivityProbe> probe = *it;
        waitList.erase(it);
        if (probe->success) {
            setDiscoveredProxy(probe->proxy);
            result = probe->mode == Direct ? ConnectedDirectly : ConnectedThroughProxy;
        }
    }
    return result;  // probes still running keep their own references
}

}  // namespace vexil
