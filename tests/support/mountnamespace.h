#ifndef MOUNTNAMESPACE_H
#define MOUNTNAMESPACE_H

// Private mount namespaces for the tests that must see the agent's fixed paths (the default main
// folder /usr/share/tavik and its "Logs"): what they write there stays inside the namespace and
// never reaches the machine.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace MountNamespace {

// Runs this program again inside a private mount namespace (through unshare), with the same
// arguments, and returns only inside it: mark is then set in the environment. A program that is
// not root cannot have one and goes on where it is, with mark unset.
inline void enter(int argc, char **argv, const char *mark)
{
    if (::getenv(mark) || ::geteuid() != 0)
        return;
    ::setenv(mark, "1", 1);
    QByteArray self = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    std::vector<char *> arguments = {const_cast<char *>("unshare"),
                                     const_cast<char *>("--mount"),
                                     const_cast<char *>("--propagation"),
                                     const_cast<char *>("private"),
                                     const_cast<char *>("--"),
                                     self.data()};
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execvp("unshare", arguments.data());
    std::fprintf(stderr, "cannot run unshare: %s\n", std::strerror(errno));
    std::exit(1);
}

// Lays a writable layer held in memory (a tmpfs mounted on layers, an existing empty folder)
// over folder. Call only inside a private mount namespace; the layer vanishes with it.
inline bool overlayInMemory(const QString &folder, const QString &layers)
{
    const QByteArray layersPath = QFile::encodeName(layers);
    if (::mount("tmpfs", layersPath.constData(), "tmpfs", 0, nullptr) != 0) {
        std::fprintf(stderr, "mount tmpfs on %s: %s\n", layersPath.constData(),
                     std::strerror(errno));
        return false;
    }
    const QDir root(layers);
    if (!root.mkdir(QStringLiteral("upper")) || !root.mkdir(QStringLiteral("work")))
        return false;
    const QByteArray target = QFile::encodeName(folder);
    const QByteArray options =
        "lowerdir=" + target + ",upperdir=" + layersPath + "/upper,workdir=" + layersPath + "/work";
    if (::mount("overlay", target.constData(), "overlay", 0, options.constData()) != 0) {
        std::fprintf(stderr, "mount overlay on %s: %s\n", target.constData(), std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace MountNamespace

#endif // MOUNTNAMESPACE_H
