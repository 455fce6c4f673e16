#pragma once

#include "engine/manifest.h"

#include <QString>

namespace vexil {

class ProductVersion;

// Fetches the version's manifest from downloadPath and parses it, with the
// reports "rc_str_manifestStart", then "rc_str_manifestFailed" (-1) when the
// transfer fails, the status is not 200 or the document exceeds 1 MiB, or
// "rc_str_manifestParseFailed" (-2) when the document is not usable, and
// "rc_str_signatureRefused" (-2) when it lacks the publisher's signature for
// this version ("<version>.xml.sig" beside it). Nothing is written to disk.
[[nodiscard]] bool downloadManifest(ProductVersion& version,
                                    const QString& downloadPath = downloadBaseUrl());

}  // namespace vexil
