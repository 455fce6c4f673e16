// Proxy discovery with libproxy, which stands in for the desktop's Internet
// settings: it reads the configuration (environment variables, desktop proxy
// settings where its modules are installed), runs WPAD and PAC scripts, and
// answers a list of proxies for a URL in order of preference. It is loaded
// at run time, only when the system has it: without it there is no desktop
// proxy setting to follow, and the connection is direct.
#include "net/connectivity.h"

#include <QLibrary>

#include <memory>

namespace vexil {

namespace {

// libproxy's C interface, the same since its first stable version.
struct ProxyFactory;
struct LibProxy {
    ProxyFactory* (*newFactory)() = nullptr;
    char** (*getProxies)(ProxyFactory*, const char*) = nullptr;
    void (*freeProxies)(char**) = nullptr;
};

// Loaded once; null functions when the system has no libproxy.
const LibProxy& libProxy()
{
    static const LibProxy functions = [] {
        LibProxy loaded;
        QLibrary library(QStringLiteral("proxy"), 1);
        if (!library.load())
            return loaded;
        loaded.newFactory = reinterpret_cast<ProxyFactory* (*)()>(library.resolve("px_proxy_factory_new"));
        loaded.getProxies =
            reinterpret_cast<char** (*)(ProxyFactory*, const char*)>(library.resolve("px_proxy_factory_get_proxies"));
        loaded.freeProxies = reinterpret_cast<void (*)(char**)>(library.resolve("px_proxy_factory_free_proxies"));
        if (!loaded.newFactory || !loaded.getProxies || !loaded.freeProxies)
            loaded = LibProxy();
        return loaded;
    }();
    return functions;
}

struct ProxyListDeleter {
    void operator()(char** proxies) const { libProxy().freeProxies(proxies); }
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
ProxyFactory* proxyFactory()
{
    static ProxyFactory* const factory = libProxy().newFactory ? libProxy().newFactory() : nullptr;
    return factory;
}

}  // namespace

QString discoverProxy(const QUrl& url)
{
    ProxyFactory* factory = proxyFactory();
    if (factory == nullptr)
        return QString();
    const QByteArray urlText = url.toEncoded();
    std::unique_ptr<char*, ProxyListDeleter> proxies(libProxy().getProxies(factory, urlText.constData()));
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
