// vexil-pack: publishes one version of a built product into a product server tree.
#include "tools/pack/pack_plan.h"
#include "tools/pack/publisher.h"
#include "tools/pack/seven_zip.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

// These are the codes the help text promises: 1 for a refusal or failure whose reason went to
// standard error, and 2 for a command line that cannot be used.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Shown by --help before the option list.
const char kDescription[] =
    "Publishes one version of a built product into a product server tree.\n"
    "\n"
    "The files of PRODUCT_DIR are packed into 7z archives (LZMA2, made by 7zz from\n"
    "Debian's 7zip package): each --package folder into an archive of its own, all\n"
    "other files into the main package. Every archive is named by its package name\n"
    "and VERSION. TREE is the directory a web server serves at the product server's\n"
    "base URL; installers download from <base URL>/vexil. It receives:\n"
    "\n"
    "  vexil/pc/<name>/<name>_<VERSION>.7z   one archive per package\n"
    "  vexil/pc/manifest/<VERSION>.xml      the manifest: packages with MD5 digests\n"
    "                                       and the Entry (--entry, --function)\n"
    "  vexil/pc/v.js                        the update-check answer\n"
    "                                       {\"updateInfo\":\"<newest published version>\"}\n"
    "  <manifest>.sig, v.js.sig             their Ed25519 signatures (--key)\n"
    "\n"
    "Installers accept only manifests and answers signed with the private key\n"
    "whose public key they were built with. \"vexil-pack keygen KEY_FILE\" makes a\n"
    "key pair: the private key in KEY_FILE (mode 0600; keep it with the\n"
    "publisher) and the public key line in KEY_FILE.pub, the installers'\n"
    "VEXIL_PUBLISHER_PUBLIC_KEY build setting.\n"
    "\n"
    "VERSION is three numbers joined by dots (1.0.2). A version that is already\n"
    "published is never replaced without --overwrite. v.js names VERSION unless an\n"
    "already published version has higher numbers, or --no-announce is given.\n"
    "The product directory should hold the launcher \"vexil\" at its top.\n"
    "\n"
    "Exit codes: 0 published, 1 refused or failed (the reason is on standard error),\n"
    "2 wrong command line.";

// Flushes after every line so that output on stdout and stderr keeps its order when both go to one
// file or pipe.
void say(const QString& line, FILE* stream = stdout)
{
    std::fprintf(stream, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stream);
}

// Writes the message with the program's prefix to standard error and returns code, so callers can
// end with return fail(...).
int fail(const QString& message, int code = kExitFailed)
{
    say(QStringLiteral("vexil-pack: ") + message, stderr);
    return code;
}

}  // namespace

// Takes exactly one argument, the private key path; any other count is a usage error with code 2.
// writeKeyPair writes the pair and hands back the public key line, which is printed as the value
// for the installers' build setting.
int keygen(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return fail(QStringLiteral("expected keygen KEY_FILE"), kExitUsage);
    QByteArray publicKey;
    QString error;
    if (!vexil::pack::writeKeyPair(arguments[0], &publicKey, &error))
        return fail(error);
    say(QStringLiteral("private key: %1 (keep it secret)").arg(QDir::toNativeSeparators(arguments[0])));
    say(QStringLiteral("public key:  %1.pub").arg(QDir::toNativeSeparators(arguments[0])));
    say(QStringLiteral("build installers with -DVEXIL_PUBLISHER_PUBLIC_KEY=%1").arg(QString::fromLatin1(publicKey)));
    return 0;
}

// --key, or in a development build the key pair the build made.
QString signingKeyFile(const QString& given)
{
    // Without --key and without VEXIL_DEFAULT_KEY the result is empty, and main turns that into a
    // refusal with code 1.
    if (!given.isEmpty())
        return given;
#ifdef VEXIL_DEFAULT_KEY
    return QStringLiteral(VEXIL_DEFAULT_KEY);
#else
    return QString();
#endif
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexil-pack"));
    const QStringList arguments = QCoreApplication::arguments();
    // keygen is recognised before the parser, so it skips the option parsing and the
    // three-argument check that publishing needs.
    if (arguments.size() >= 2 && arguments[1] == QLatin1String("keygen"))
        return keygen(arguments.mid(2));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    const QCommandLineOption entryOption(QStringLiteral("entry"),
                                         QStringLiteral("The entry library, relative to PRODUCT_DIR (required)."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption functionOption(QStringLiteral("function"),
                                            QStringLiteral("The entry function the library exports (required)."),
                                            QStringLiteral("NAME"));
    const QCommandLineOption mainOption(QStringLiteral("main-package"),
                                        QStringLiteral("Name of the package of all files outside the --package "
                                                       "folders (default: core)."),
                                        QStringLiteral("NAME"), QStringLiteral("core"));
    const QCommandLineOption packageOption(QStringLiteral("package"),
                                           QStringLiteral("Packs FOLDER (relative to PRODUCT_DIR) as package NAME. "
                                                          "May be repeated; folders must not overlap."),
                                           QStringLiteral("NAME=FOLDER"));
    const QCommandLineOption overwriteOption(QStringLiteral("overwrite"),
                                             QStringLiteral("Replace VERSION when it is already published."));
    const QCommandLineOption noAnnounceOption(QStringLiteral("no-announce"),
                                              QStringLiteral("Leave v.js as it is."));
    const QCommandLineOption keyOption(QStringLiteral("key"),
                                       QStringLiteral("The private key that signs the manifest and v.js (made by "
                                                      "vexil-pack keygen; a development build has a default)."),
                                       QStringLiteral("KEY_FILE"));
    parser.addOptions({entryOption, functionOption, mainOption, packageOption, overwriteOption, noAnnounceOption,
                       keyOption});
    parser.addPositionalArgument(QStringLiteral("PRODUCT_DIR"), QStringLiteral("The built product."));
    parser.addPositionalArgument(QStringLiteral("VERSION"), QStringLiteral("The version to publish, such as 1.0.2."));
    parser.addPositionalArgument(QStringLiteral("TREE"), QStringLiteral("The server tree to write into."));

    // Uses parse instead of process, since process exits by itself on errors. This way a bad
    // option ends with code 2 and the program's own message.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"), kExitUsage);
    // parse does not act on --help, so help is printed here and the run ends with 0.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        say(parser.helpText());
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    // Options may come in any order, but exactly three positional arguments are needed.
    if (positional.size() != 3)
        return fail(QStringLiteral("expected PRODUCT_DIR VERSION TREE (see --help)"), kExitUsage);

    vexil::pack::PackRequest request;
    request.productDir = positional[0];
    request.version = positional[1];
    request.treeDir = positional[2];
    request.entryFile = parser.value(entryOption);
    request.entryFunction = parser.value(functionOption);
    request.mainPackage = parser.value(mainOption);
    request.overwrite = parser.isSet(overwriteOption);
    request.announce = !parser.isSet(noAnnounceOption);
    // Each mapping splits at its first '=' and needs text on both sides. "docs=share/doc" gives
    // package docs and folder share/doc, and "a=b=c" gives folder b=c. "=x", "x=" or a missing '='
    // (indexOf returns -1) end with code 2.
    for (const QString& mapping : parser.values(packageOption)) {
        const int equals = mapping.indexOf(QLatin1Char('='));
        if (equals <= 0 || equals == mapping.size() - 1)
            return fail(QStringLiteral("--package wants NAME=FOLDER, not \"%1\"").arg(mapping), kExitUsage);
        request.mappings.append({mapping.left(equals), mapping.mid(equals + 1)});
    }

    QString error;
    vexil::pack::PackPlan plan;
    // The plan is made before the key is read and 7zz is looked up. Its warnings go to standard
    // error but do not stop the run.
    if (!vexil::pack::planPackages(request, &plan, &error))
        return fail(error);
    for (const QString& warning : plan.warnings)
        say(QStringLiteral("vexil-pack: warning: ") + warning, stderr);

    // An empty path means no --key was given and the build has no default.
    const QString keyFile = signingKeyFile(parser.value(keyOption));
    if (keyFile.isEmpty())
        return fail(QStringLiteral("no signing key: pass --key KEY_FILE (made once by vexil-pack keygen)"));
    QByteArray privateKey;
    // readSigningKey fills privateKey or error; a failure ends with code 1 before publish runs.
    if (!vexil::pack::readSigningKey(keyFile, &privateKey, &error))
        return fail(error);

    // An empty result means 7zz was not found, and the archives cannot be made without it.
    const QString sevenZip = vexil::pack::findSevenZip();
    if (sevenZip.isEmpty())
        return fail(QStringLiteral("7zz was not found on PATH; install Debian's 7zip package (apt-get install 7zip)"));

    vexil::pack::PublishResult result;
    // publish sends its progress lines through the callback, and say prints and flushes each one
    // at once.
    if (!vexil::pack::publish(plan, sevenZip, privateKey, &result, &error, [](const QString& line) { say(line); }))
        return fail(error);
    // The final summary goes to stdout; an empty announcedVersion reads as "no version".
    say(QStringLiteral("published version %1 in %2; the update check names %3")
            .arg(plan.version, QDir::toNativeSeparators(plan.treeDir),
                 result.announcedVersion.isEmpty() ? QStringLiteral("no version") : result.announcedVersion));
    return 0;
}
