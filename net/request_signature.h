#pragma once

#include <QDateTime>
#include <QString>

namespace vexil {

struct RequestSignature {
    QString timestamp;  // local time as "%04d%02d%02d%02d%02d%02d", year first
    QString signature;  // 32 lower-case hex digits
};

// The signature the update check attaches to its request: the MD5 of
// "pid=vexil&sv=<version>&t=<timestamp>&k=<signing constant>" in UTF-8. The
// signing constant is a build setting and never leaves the program; the server
// recomputes the signature from pid, sv, t and its own copy of the constant.
RequestSignature requestSignature(const QString& version);

// The same for a given local time.
RequestSignature requestSignatureAt(const QString& version, const QDateTime& localTime);

}  // namespace vexil
