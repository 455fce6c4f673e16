// Proxy discovery with libproxy, which stands in for the desktop's Internet
// settings: it reads the configuration (environment variables, desktop proxy
// settings where its modules are installed), runs WPAD and PAC scripts, and
// answers a list of proxies for a URL in order of preference.
#include "net/connectivity.h"

#include <proxy.h>

#include <memory>

namespace vexil {

namespace {

struct ProxyListDeleter {
    void operator()(char** proxies) const { px_proxy_factory_free_proxies(proxies); }
};

// libproxy names a SOCKS proxy of unknown version "socks://"; libcurl wants
// the version in the scheme.
QString asCurlProxy(const QString& proxy)
{
    if (proxy.startsWith(QLatin1String("socks://"), Qt::CaseInsensitive))
        return QStringLiteral("socks5://") + proxy.mid(8);
    return proxy;
}

// One factory for the process: creating it loads libproxy's modules, and its
// queries are thread-safe. It reads the settings anew for every query. It is
// never freed: a losing probe thread may still be asking it at exit.
pxProxyFactory* proxyFactory()
{
    static pxProxyFactory* const factory = px_proxy_factory_new();
    return factory;
}

}  // namespace

QString discoverProxy(const QUrl& url)
{
    pxProxyFactory* factory = proxyFactory();
    if (factory == nullptr)
        return QString();
    const QByteArray urlText = url.toEncoded();
    std::unique_ptr<char*, ProxyListDeleter> proxies(px_proxy_factory_get_proxies(factory, urlText.constData()));
    if (!proxies)
        return QString();
    for (char** entry = proxies.get(); *entry != nullptr; ++entry) {
        const QString proxy = QString::fromUtf8(*entry);
        if (proxy.isEmpty() || proxy.startsWith(QLatin1String("direct://"), Qt::CaseInsensitive))
            continue;
        return asCurlProxy(proxy);
    }
    return QString();
}

}  // namespace vexil
