#pragma once

#include "net/http_client.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace vexil {

// The connectivity check: two probes race to fetch the product server's probe
// image, one through the proxy that discovery finds for it, one directly. The
// first probe that receives the genuine image (its MD5 is a build setting, so
// a portal page answering 200 does not count) decides, and its proxy (none for
// the direct probe) becomes discoveredProxy() for every later transfer.
//
// checkConnective blocks the calling thread; each probe runs on its own
// detached thread and owns a reference to its shared state, so a probe that
// loses the race finishes in the background and its outcome is ignored.

// Result of a check: which route fetched the image first.
enum ConnectivityResult : int32_t {
    ConnectedThroughProxy = 0,
    ConnectedDirectly = 1,
    NotConnected = -1,
};

// The probe image: "/vexil/pc/t.gif" under the update check's base ("checkUrl"
// of deploy.ini, else the product server base URL).
QUrl probeImageUrl();

// The built-in MD5 of the genuine probe image (16 bytes).
QByteArray expectedProbeDigest();

// 0, 1 or -1 as ConnectivityResult; sets discoveredProxy() when a probe wins
// and leaves it unchanged when none does.
int32_t checkConnective();

// The same against a given image URL and digest (an empty digest accepts any
// body answered with 200).
int32_t checkConnectiveAt(const QUrl& imageUrl, const QByteArray& expectedDigest);

// The proxy the user's settings prescribe for a URL, as libcurl accepts it
// ("http://host:port", "socks5://host:port", ...); empty when the settings say
// "direct" or discovery fails.
QString discoverProxy(const QUrl& url);

}  // namespace vexil
