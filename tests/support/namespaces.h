#ifndef NAMESPACES_H
#define NAMESPACES_H

// For test programs that run inside private namespaces of their own, so that what they mount or
// configure never reaches the machine.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace TestNamespaces {

// True when the process ran to a normal end with exit code 0; otherwise says how it ended, with
// its errors, for the test's failure message.
inline bool succeeded(QProcess &process, QString *failure)
{
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *failure = (process.exitStatus() == QProcess::CrashExit
                    ? QStringLiteral("crashed")
                    : QStringLiteral("exit code %1").arg(process.exitCode())) +
               QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
    return false;
}

// Whether this machine lets the tests make private mount namespaces (root, as in CI). Asked once
// up front, so that a test needing one skips for this reason alone and fails at every later step.
inline bool mountNamespacesAvailable(QString *reason)
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                 QStringLiteral("private"), QStringLiteral("true")});
    QString failure;
    if (!probe.waitForFinished(30000))
        failure = probe.errorString();
    else if (succeeded(probe, &failure))
        return true;
    *reason = QStringLiteral("no private mount namespace here: ") + failure;
    return false;
}

// Re-runs this program through "unshare" with the given options (such as "--mount" and
// "--net") unless the environment variable mark says that this already is that run. Returns
// true inside the namespaces; false when unshare could not be run. With init (a program) given,
// that program runs first inside the namespaces with this program and its arguments as its
// own: a PID namespace needs a first process that reaps orphans (tavik_nsinit does).
inline bool reexecInside(int argc, char **argv, const char *mark, const QStringList &options,
                         const QByteArray &init = QByteArray())
{
    if (::getenv(mark))
        return true;
    ::setenv(mark, "1", 1);
    QByteArray self = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    QList<QByteArray> words;
    for (const QString &option : options)
        words << option.toLocal8Bit();
    std::vector<char *> arguments = {const_cast<char *>("unshare")};
    for (QByteArray &word : words)
        arguments.push_back(word.data());
    arguments.push_back(const_cast<char *>("--"));
    QByteArray first = init;
    if (!first.isEmpty())
        arguments.push_back(first.data());
    arguments.push_back(self.data());
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execvp("unshare", arguments.data());
    std::fprintf(stderr, "cannot run unshare: %s\n", std::strerror(errno));
    return false;
}

inline bool mountOrWarn(const QString &source, const QString &target, const char *type,
                        unsigned long flags, const QString &options = QString())
{
    const QByteArray data = options.toLocal8Bit();
    if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), type,
                flags, data.isEmpty() ? nullptr : data.constData()) == 0)
        return true;
    qWarning("mount %s: %s", qPrintable(target), std::strerror(errno));
    return false;
}

// Lays a writable layer held in memory over folder: a tmpfs mounted on layers (an existing empty
// folder) carries the overlay's upper and work folders, so nothing written below folder reaches
// the disk, whatever file system holds layers. Call inside a private mount namespace only.
inline bool overlayInMemory(const QString &folder, const QString &layers)
{
    if (!mountOrWarn(QStringLiteral("tmpfs"), layers, "tmpfs", 0))
        return false;
    const QDir root(layers);
    if (!root.mkdir(QStringLiteral("upper")) || !root.mkdir(QStringLiteral("work")))
        return false;
    return mountOrWarn(
        QStringLiteral("overlay"), folder, "overlay", 0,
        QStringLiteral("lowerdir=%1,upperdir=%2/upper,workdir=%2/work").arg(folder, layers));
}

inline bool bindOrWarn(const QString &source, const QString &target)
{
    return mountOrWarn(source, target, nullptr, MS_BIND);
}

// The folders the test programs read and run from: the source tree (test servers, fixtures,
// fake tools, the init script) and the build folder (the programs). A checkout or a build may
// lie anywhere, /tmp included.
inline QStringList buildFolders()
{
    QStringList folders;
    for (const char *path : {TAVIK_TESTS_DIR "/..", TAVIK_BINARY_DIR}) {
        const QString folder = QFileInfo(QString::fromLocal8Bit(path)).canonicalFilePath();
        if (!folder.isEmpty() && !folders.contains(folder))
            folders << folder;
    }
    return folders;
}

inline bool below(const QString &path, const QString &folder)
{
    return path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Whether path is a build folder or holds one: a test that empties a private folder leaves it.
inline bool holdsBuildFolder(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    for (const QString &folder : buildFolders()) {
        if (folder == cleaned || below(folder, cleaned))
            return true;
    }
    return false;
}

// Mounts an empty memory file system over folder (such as /tmp or /run), then binds the build
// folders that lay below it back into sight at their own paths, read-only, so that the test
// still finds its programs and servers and nothing it removes there reaches the real files.
// Undone with folder's own unmount. Call inside a private mount namespace only.
inline bool memoryFolderOver(const QString &folder, const QString &options)
{
    QStringList kept;
    for (const QString &path : buildFolders()) {
        if (below(path, folder))
            kept << path;
    }
    // A folder inside another one comes back with it.
    std::sort(kept.begin(), kept.end());
    for (int i = kept.size() - 1; i > 0; --i) {
        for (int j = 0; j < i; ++j) {
            if (below(kept.at(i), kept.at(j))) {
                kept.removeAt(i);
                break;
            }
        }
    }
    // Held open across the mount, which hides them from their paths.
    std::vector<int> handles;
    bool ok = true;
    for (const QString &path : kept) {
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            qWarning("open %s: %s", qPrintable(path), std::strerror(errno));
            ok = false;
            break;
        }
        handles.push_back(fd);
    }
    ok = ok && mountOrWarn(QStringLiteral("tmpfs"), folder, "tmpfs", 0, options);
    for (size_t i = 0; ok && i < handles.size(); ++i) {
        const QString &path = kept.at(int(i));
        ok = QDir().mkpath(path) &&
             mountOrWarn(QStringLiteral("/proc/self/fd/%1").arg(handles[i]), path, nullptr,
                         MS_BIND | MS_REC) &&
             mountOrWarn(QString(), path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
    }
    for (const int fd : handles)
        ::close(fd);
    return ok;
}

// A private mount namespace with a process table of its own, for tests that run the agent's
// fixed command lines ("/etc/init.d/tavik3", killall) and look processes up by name: process
// lookups and killall there reach only the test's own processes. Run with tavik_nsinit as init.
inline QStringList mountAndPidOptions()
{
    return {QStringLiteral("--mount"),     QStringLiteral("--propagation"),
            QStringLiteral("private"),     QStringLiteral("--pid"),
            QStringLiteral("--fork"),      QStringLiteral("--kill-child"),
            QStringLiteral("--mount-proc")};
}

} // namespace TestNamespaces

// The main of a test program that runs inside mountAndPidOptions() namespaces under
// TAVIK_NSINIT (tavik_namespace_test() in the CMake files defines it).
#define TAVIK_PID_NAMESPACE_TEST_MAIN(TestObject, mark)                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        if (!TestNamespaces::reexecInside(argc, argv, mark, TestNamespaces::mountAndPidOptions(),  \
                                          TAVIK_NSINIT))                                           \
            return 1;                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#endif // NAMESPACES_H
