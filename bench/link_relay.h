#pragma once

// A TCP relay on 127.0.0.1 in front of the benchmark's server that holds every
// piece of data back by half a round-trip time in each direction, so that each
// request and each answer on a shaped link costs the link's round trip. The
// rate is limited elsewhere (a tc qdisc on the relay's port). On request it
// breaks one answer: the first request that GETs a given path without a
// Range header has its connection closed after a given number of bytes of
// its answer (on a kept connection, counted from that request's answer), as
// a server that drops the connection would.
//
// Runs on threads of its own (one acceptor, two per direction and
// connection); every method may be called from any thread. A direction holds
// at most kQueueBytes, then stops reading, so that a fast server cannot fill
// the memory while the link is slow.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vexil::bench {

class LinkRelay {
public:
    LinkRelay();
    ~LinkRelay();
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    // Listens on a free port of 127.0.0.1 and relays to targetPort. False
    // with a message when it cannot listen.
    bool start(uint16_t targetPort, int oneWayDelayMs, QString* error);
    void stop();
    uint16_t port() const;

    // The next connection whose request names `path` and carries no Range
    // header is closed after `answerBytes` bytes of its answer.
    void breakNext(const QByteArray& path, int64_t answerBytes);
    // True once the armed break has happened.
    bool broke() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vexil::bench
