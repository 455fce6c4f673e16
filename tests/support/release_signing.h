#pragma once

// Signing as the publisher does, with the development key pair this build
// made (the public key is the one built into the program under test).
//
//     test::serveSigned(server, "/vexil/pc/v.js", Reply::ok(answer),
//                       SignedKind::UpdateAnswer, "1.0.2");

#include "net/release_signature.h"
#include "support/test_server.h"

#include <QByteArray>
#include <QString>

namespace vexil::test {

// The signature file of the bytes, for the version.
QByteArray developmentSignature(SignedKind kind, const QString& version, const QByteArray& bytes);

// The private key file of the development key pair.
QString developmentKeyFile();

// Serves the reply at path and the signature of its body at path + ".sig".
void serveSigned(TestServer& server, const QString& path, const Reply& reply, SignedKind kind,
                 const QString& version);

}  // namespace vexil::test
