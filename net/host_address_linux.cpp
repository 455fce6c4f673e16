// Host name resolution with getaddrinfo restricted to AF_INET, the thread-safe
// counterpart of a blocking IPv4 lookup. The first address of the answer wins.
#include "net/host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace vexil {

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

QString resolveIPv4Address(const QString& host)
{
    const QByteArray name = host.toUtf8();
    if (name.isEmpty())
        return QString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.constData(), nullptr, &hints, &raw) != 0 || raw == nullptr)
        return QString();
    std::unique_ptr<addrinfo, AddrInfoDeleter> result(raw);
    for (const addrinfo* it = result.get(); it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
            return QString::fromLatin1(text);
    }
    return QString();
}

}  // namespace vexil
