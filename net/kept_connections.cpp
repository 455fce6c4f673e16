#include "net/kept_connections.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace vexil {

namespace {

// More idle handles than threads that talk at once are of no use; each keeps
// up to libcurl's default of five connections.
constexpr size_t kMaxIdleHandles = 4;

struct IdleHandle {
    CURL* handle;
    std::thread::id returnedBy;
};

struct Pool {
    std::mutex mutex;
    std::vector<IdleHandle> idle;  // the most recently returned last
};

// Never destroyed: a thread that outlives main's return (a report still in
// flight) may give its handle back after static destruction began.
Pool& pool()
{
    static Pool* const instance = new Pool;
    return *instance;
}

curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What every lent handle carries besides libcurl's defaults.
void prepare(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
}

CURL* takeIdle()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.idle.empty())
        return nullptr;
    const std::thread::id self = std::this_thread::get_id();
    auto own = std::find_if(p.idle.rbegin(), p.idle.rend(),
                            [self](const IdleHandle& h) { return h.returnedBy == self; });
    auto chosen = own != p.idle.rend() ? std::prev(own.base()) : std::prev(p.idle.end());
    CURL* handle = chosen->handle;
    p.idle.erase(chosen);
    return handle;
}

}  // namespace

void KeptHandleReturn::operator()(void* handle) const
{
    if (handle == nullptr)
        return;
    // Nothing of the last client (its callbacks point into it) stays set.
    curl_easy_reset(handle);
    prepare(handle);
    CURL* surplus = nullptr;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.idle.push_back({handle, std::this_thread::get_id()});
        if (p.idle.size() > kMaxIdleHandles) {
            surplus = p.idle.front().handle;  // the one unused longest
            p.idle.erase(p.idle.begin());
        }
    }
    if (surplus != nullptr)
        curl_easy_cleanup(surplus);
}

KeptHandle borrowHandle()
{
    if (CURL* handle = takeIdle())
        return KeptHandle(handle);
    CURL* handle = curl_easy_init();
    if (handle != nullptr)
        prepare(handle);
    return KeptHandle(handle);
}

void closeIdleConnections()
{
    std::vector<IdleHandle> idle;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        idle.swap(p.idle);
    }
    for (const IdleHandle& h : idle)
        curl_easy_cleanup(h.handle);
}

}  // namespace vexil
