/*
 * Signs bytes with the development private key, whose path comes from the build, and serves a
 * reply on the test server together with its signature file.
 */
#include "support/release_signing.h"

#include <QFile>
#include <gtest/gtest.h>

namespace vexil::test {

QString developmentKeyFile()
{
    return QStringLiteral(VEXIL_DEV_PRIVATE_KEY);
}

QByteArray developmentSignature(SignedKind kind, const QString& version, const QByteArray& bytes)
{
    QFile file(developmentKeyFile());
    // A missing key file is reported as a test failure and gives an empty signature, so the caller
    // carries on.
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no development key at " << VEXIL_DEV_PRIVATE_KEY << " (a build with a public key given?)";
        return QByteArray();
    }
    QByteArray signature;
    QString error;
    // A signing error is recorded as a failure, and whatever signature was produced is still
    // returned.
    if (!signRelease(file.readAll(), kind, version, bytes, &signature, &error))
        ADD_FAILURE() << error.toStdString();
    return signature;
}

void serveSigned(TestServer& server, const QString& path, const Reply& reply, SignedKind kind,
                 const QString& version)
{
    server.setReply(path, reply);
    // The .sig route holds the signature of reply.body for this kind and version, so the served
    // bytes and the signature always match.
    server.setReply(path + QStringLiteral(".sig"), Reply::ok(developmentSignature(kind, version, reply.body)));
}

}  // namespace vexil::test
