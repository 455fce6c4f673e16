#pragma once

#include <memory>

namespace vexil {

// libcurl easy handles kept between transfers, so that a request to a server
// reached a moment ago rides on the connection the last one left open instead
// of paying a new connect (and, on a distant server, its round trip).
//
// A handle is lent to one client at a time and comes back reset to libcurl's
// defaults: options, headers and callbacks of the last client are gone, only
// its open connections (and libcurl's name cache) stay. A thread is lent the
// handle it gave back last, when that one is idle, else the most recently
// returned one; handles are never shared by two threads at once, as libcurl
// requires (its shared connection cache is not safe between threads).
// Sockets are opened close-on-exec, so programs started later never inherit
// a kept connection. Any thread may borrow and return.
// (libcurl's CURL is void; this header leaves libcurl to the callers that use it.)
struct KeptHandleReturn {
    void operator()(void* handle) const;
};
using KeptHandle = std::unique_ptr<void, KeptHandleReturn>;

// A handle ready for a new transfer; null only when libcurl cannot make one.
// libcurl's global initialisation must have run.
KeptHandle borrowHandle();

// Closes every connection no client is using (the handles that are not lent
// are cleaned up): for a caller that hands the process over to other code and
// will not come back to the same servers soon.
void closeIdleConnections();

}  // namespace vexil
