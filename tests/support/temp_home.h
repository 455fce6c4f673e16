#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace vexil::test {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_DIRS,
// TMPDIR and the settings paths at a fresh temporary directory for its
// lifetime, and restores them afterwards, so that nothing a test does reaches
// the real home. Subfolders: home/, home/.config, home/.local/share, tmp/.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString root() const { return dir_.path(); }
    QString home() const { return root() + QStringLiteral("/home"); }
    QString configHome() const { return home() + QStringLiteral("/.config"); }
    QString dataHome() const { return home() + QStringLiteral("/.local/share"); }
    QString tempDir() const { return root() + QStringLiteral("/tmp"); }

    // Makes a fresh subdirectory of the root and returns its path.
    QString makeDir(const QString& relativePath) const;

private:
    void setVariable(const char* name, const QString& value);

    QTemporaryDir dir_;
    std::vector<std::pair<QByteArray, std::unique_ptr<QByteArray>>> saved_;
};

// A test fixture with its own TempHome. Every test that touches files or
// settings derives from it.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome home_;
};

// The environment a test gives a child process so that it, too, stays inside
// the temporary home.
QProcessEnvironment childEnvironment(const TempHome& home);

}  // namespace vexil::test
