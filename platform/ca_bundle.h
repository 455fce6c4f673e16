#pragma once

#include <string>
#include <vector>

namespace vexil {

// The file of trusted certificate authorities that the system keeps for TLS
// clients, so that certificate checks work whichever distribution built the
// TLS library: the first existing regular file of caBundleCandidates().
// Empty when the system has none of them (the TLS library's own default then
// applies; verification stays on either way).
std::string systemCaBundle();

// The places looked at, in order.
const std::vector<std::string>& caBundleCandidates();

}  // namespace vexil
