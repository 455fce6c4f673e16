#pragma once

#include <QString>

namespace vexil {

// The first IPv4 address of a host name in dotted-quad form, from the system
// resolver (blocking, thread-safe); empty when the name does not resolve to an
// IPv4 address. An address given as text resolves to itself.
QString resolveIPv4Address(const QString& host);

}  // namespace vexil
