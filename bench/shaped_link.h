#pragma once

// The benchmark's own network: a network namespace that holds only a
// loopback device, and a rate limit on one port of that loopback (an htb root
// whose default class is not limited and whose other class hands the port's
// packets to a token bucket, tc's tbf). The machine's own loopback is never
// touched: shaping refuses to run outside a namespace this process made.

#include <QString>

#include <cstdint>

namespace vexil::bench {

// Moves the calling process into a new network namespace and brings its
// loopback up (iproute2's ip). Call it first in main, before any thread
// starts: threads made earlier stay in the machine's namespace. False with
// the reason (it needs root, or an unprivileged user namespace) otherwise.
bool enterOwnNetworkNamespace(QString* error);

// True after enterOwnNetworkNamespace succeeded.
bool inOwnNetworkNamespace();

// Limits every packet to or from `port` on the namespace's loopback to
// `megabitsPerSecond`; replaces an earlier limit. False with tc's message.
bool shapeLoopbackPort(uint16_t port, int megabitsPerSecond, QString* error);

// Removes the limit.
void unshapeLoopback();

}  // namespace vexil::bench
