// The real daemons tavik-service and pevrin on their service framework, and the init script,
// run inside a private mount namespace: temporary folders lie over /usr/share (with the default
// main folder /usr/share/tavik), /etc/xdg (system settings) and /etc/init.d, and empty tmpfs
// over the runtime folders /run (root's runtime folder /run/tavik: control sockets, locks) and
// the folders every user may write to, /tmp, /var/tmp, /dev/shm and /run/lock, so the machine's
// own files are never touched. The test process is a child subreaper: the daemons it starts
// become its children once they detach, so none is left behind and none stays a zombie.
#include "namespaces.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kNamespaceMark[] = "TAVIK_DAEMONS_NAMESPACE";
const QString kMainFolder = QStringLiteral("/usr/share/tavik/");
const QString kInfoLog = QStringLiteral("/usr/share/tavik//Logs/tavik.log");
const QString kInitScript = QStringLiteral("/etc/init.d/tavik3");
const QString kAgentSettings = QStringLiteral("/etc/xdg/Kestralon/Tavik.conf");
const QString kLogLine = QStringLiteral(
    "^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[Info\\] \\{%1\\} %2$");

// Root's runtime folder, which only the framework makes.
const QString kRuntimeFolder = QStringLiteral("/run/tavik");
// Where every user may create entries.
const QStringList kSharedFolders = {QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                                    QStringLiteral("/dev/shm"), QStringLiteral("/run/lock")};

QString socketPath(const QString &service)
{
    return kRuntimeFolder + QLatin1Char('/') + service + QStringLiteral(".control");
}

QString lockPath(const QString &service)
{
    return kRuntimeFolder + QLatin1Char('/') + service + QStringLiteral(".lock");
}

QStringList lines(const QString &path)
{
    return TestUtil::readText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Lines of the log that carry text from logger, whatever their time.
int countLogLines(const QString &path, const QString &logger, const QString &text)
{
    const QRegularExpression pattern(
        kLogLine.arg(QRegularExpression::escape(logger), QRegularExpression::escape(text)));
    int count = 0;
    for (const QString &line : lines(path))
        count += pattern.match(line).hasMatch() ? 1 : 0;
    return count;
}

bool isSocket(const QString &path, mode_t *mode = nullptr, uid_t *owner = nullptr)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    if (mode)
        *mode = info.st_mode & 07777;
    if (owner)
        *owner = info.st_uid;
    return true;
}

bool pathExists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The file type, permission bits and owner of path itself (never of a link's target); a type of
// 0 when there is nothing.
struct Entry
{
    mode_t type = 0;
    mode_t mode = 0;
    uid_t owner = 0;
};

Entry entryAt(const QString &path)
{
    Entry entry;
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0) {
        entry.type = info.st_mode & S_IFMT;
        entry.mode = info.st_mode & 07777;
        entry.owner = info.st_uid;
    }
    return entry;
}

// Empties a folder, never following a link; the build folders and the test's own stay.
bool emptyFolder(const QString &folder, const QStringList &keep = QStringList())
{
    QDir dir(folder);
    bool ok = true;
    for (const QString &entry :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = dir.filePath(entry);
        if (keep.contains(path) || TestNamespaces::holdsBuildFolder(path))
            continue;
        if (entryAt(path).type == S_IFDIR)
            ok = QDir(path).removeRecursively() && ok;
        else
            ok = ::unlink(QFile::encodeName(path).constData()) == 0 && ok;
    }
    return ok;
}

// The names in folder, but those that hold the build folders.
QStringList entriesLeft(const QString &folder)
{
    QStringList left;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (!TestNamespaces::holdsBuildFolder(folder + QLatin1Char('/') + name))
            left << name;
    }
    return left;
}

// The pid of whoever listens on the socket, or -1.
qint64 peerPid(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    qint64 pid = -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        ucred peer;
        socklen_t length = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
            pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

// Fields of /proc/<pid>/stat after the command name; empty when the process is gone.
QStringList procStat(qint64 pid)
{
    const QString text = TestUtil::readText(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = text.lastIndexOf(QLatin1Char(')'));
    if (close < 0)
        return QStringList();
    return text.mid(close + 2).split(QLatin1Char(' '));
}

// The raw text of a link: /proc's links name things that are no paths ("mnt:[...]").
QString linkText(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof(buffer));
    return n > 0 ? QFile::decodeName(QByteArray(buffer, static_cast<int>(n))) : QString();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

class TestDaemons : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void backgroundStartAndTerminate_data();
    void backgroundStartAndTerminate();
    void foregroundExec_data();
    void foregroundExec();
    void commandLine_data();
    void commandLine();
    void requestsToRunningService();
    void runtimeFiles_data();
    void runtimeFiles();
    void plantedControlSocket_data();
    void plantedControlSocket();
    void installAndUninstall();
    void initScript_data();
    void initScript();
    void initScriptFailures_data();
    void initScriptFailures();
    void pauseResumeAndCommandsWhenDeclared();
    void stopWaitsForLocalEventLoop();
    void plantedByAnotherUser_data();
    void plantedByAnotherUser();
    void serviceOfAnotherUser();
    void requestsAnsweredWhileMainThreadBusy();
    void stopWaitsForBusyMainThread_data();
    void stopWaitsForBusyMainThread();
    void forcedEndAfterBound_data();
    void forcedEndAfterBound();
    void stopAndRestartWhileHeld_data();
    void stopAndRestartWhileHeld();

private:
    struct Result
    {
        int code = -1;
        QString out;
        QString err;
    };

    Result run(const QString &program, const QStringList &arguments, bool asNobody = false,
               int timeoutMs = 30000);
    // Runs a Python script as user nobody; its standard output, or a note of how it failed.
    QString runAsNobody(const QString &script, const QStringList &arguments);
    // Live processes of this mount namespace other than the test itself; reaps dead daemons.
    QList<qint64> ourProcesses();
    QList<qint64> processesOf(const QString &executable);
    bool alive(qint64 pid);
    // QProcess leaves its finished children to a subreaper: collect them.
    static void reapFinished(qint64 pid);

    QScopedPointer<QTemporaryDir> m_root;
    QString m_mountNamespace;
    QStringList m_mounts;
    QSet<qint64> m_started;
    // Extra environment of the programs a test runs ("NAME=value").
    QStringList m_environment;
};

TestDaemons::Result TestDaemons::run(const QString &program, const QStringList &arguments,
                                     bool asNobody, int timeoutMs)
{
    QProcess process;
    process.setWorkingDirectory(m_root->path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A user's own runtime folder is only ever the one a test names.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const QString &entry : m_environment)
        environment.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process.setProcessEnvironment(environment);
    if (asNobody) {
        process.setProgram(QStringLiteral("setpriv"));
        process.setArguments(
            QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + arguments);
    } else {
        process.setProgram(program);
        process.setArguments(arguments);
    }
    process.start();
    Result result;
    if (!process.waitForStarted(10000))
        return result;
    m_started.insert(process.processId());
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    reapFinished(process.processId());
    return result;
}

QString TestDaemons::runAsNobody(const QString &script, const QStringList &arguments)
{
    const Result result = run(QStringLiteral("/usr/bin/python3"),
                              QStringList{QStringLiteral("-c"), script} + arguments, true);
    if (result.code != 0)
        return QStringLiteral("exit %1: %2%3").arg(result.code).arg(result.out, result.err);
    return result.out;
}

void TestDaemons::reapFinished(qint64 pid)
{
    if (pid > 0)
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
}

bool TestDaemons::alive(qint64 pid)
{
    const QStringList stat = procStat(pid);
    if (stat.isEmpty())
        return false;
    if (stat.first() != QLatin1String("Z"))
        return true;
    // A detached daemon that ended is our child (subreaper); QProcess reaps its own.
    if (!m_started.contains(pid) && stat.value(1).toLongLong() == ::getpid())
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    return false;
}

QList<qint64> TestDaemons::ourProcesses()
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ::getpid())
            continue;
        // A dead process has no namespace left to compare: reap it if it is ours.
        if (!alive(pid))
            continue;
        if (linkText(QStringLiteral("/proc/%1/ns/mnt").arg(pid)) == m_mountNamespace)
            pids << pid;
    }
    return pids;
}

QList<qint64> TestDaemons::processesOf(const QString &executable)
{
    QList<qint64> pids;
    for (qint64 pid : ourProcesses()) {
        if (linkText(QStringLiteral("/proc/%1/exe").arg(pid)) == executable)
            pids << pid;
    }
    return pids;
}

void TestDaemons::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    m_mountNamespace = linkText(QStringLiteral("/proc/self/ns/mnt"));
    QVERIFY(!m_mountNamespace.isEmpty());
    // Empty runtime folders, as after a boot: /run as root keeps it, the others open to all.
    QVERIFY(TestNamespaces::memoryFolderOver("/run", "mode=0755"));
    m_mounts << "/run";
    for (const QString &folder : kSharedFolders) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestNamespaces::memoryFolderOver(folder, "mode=1777"));
        m_mounts << folder;
    }
    // The test's own files, in the namespace's /tmp.
    m_root.reset(new QTemporaryDir(QStringLiteral("/tmp/tst_daemons-XXXXXX")));
    QVERIFY(m_root->isValid());
    QVERIFY(QFile::setPermissions(m_root->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));

    const QDir root(m_root->path());
    for (const char *folder : {"upper", "work", "xdg", "initd"})
        QVERIFY(root.mkpath(folder));

    QVERIFY(TestNamespaces::mountOrWarn("overlay", "/usr/share", "overlay", 0,
                                        QStringLiteral("lowerdir=/usr/share,upperdir=%1,workdir=%2")
                                            .arg(root.filePath("upper"), root.filePath("work"))));
    m_mounts << "/usr/share";
    QVERIFY(QDir().mkpath(kMainFolder));
    const QList<QPair<QString, QString>> binds = {{root.filePath("xdg"), "/etc/xdg"},
                                                  {root.filePath("initd"), "/etc/init.d"}};
    for (const auto &bind : binds) {
        QVERIFY(TestNamespaces::mountOrWarn(bind.first, bind.second, nullptr, MS_BIND));
        m_mounts << bind.second;
    }
    QVERIFY(QFile::copy(TAVIK_TESTS_DIR "/../packaging/tavik3", kInitScript));
    QVERIFY(QFile::setPermissions(kInitScript, QFile::permissions(kInitScript) | QFile::ExeOwner |
                                                   QFile::ExeGroup | QFile::ExeOther));
    // The test's own settings go where the daemons look: the namespace's /etc/xdg.
    QVERIFY(QSettings(QSettings::SystemScope, "Kestralon", "Tavik").fileName() == kAgentSettings);
}

void TestDaemons::cleanupTestCase()
{
    for (qint64 pid : ourProcesses())
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    waitUntil([this]() { return ourProcesses().isEmpty(); });
    // No QProcess runs any more: every child still unreaped is a dead daemon or client.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    m_root.reset();
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
}

void TestDaemons::init()
{
    m_environment.clear();
    QVERIFY(emptyFolder(QStringLiteral("/etc/xdg")));
    QVERIFY(emptyFolder(QStringLiteral("/run"), kSharedFolders));
    for (const QString &folder : kSharedFolders)
        QVERIFY(emptyFolder(folder, {m_root->path()}));
    QVERIFY(QDir(kMainFolder).removeRecursively());
    QVERIFY(QDir().mkpath(kMainFolder));
    for (const char *program : {"service/tavik-service", "watchdog/pevrin"}) {
        const QString source = QStringLiteral(TAVIK_BINARY_DIR "/") + program;
        const QString target = kMainFolder + QFileInfo(source).fileName();
        QVERIFY(QFile::copy(source, target));
        QVERIFY(QFile::setPermissions(target, QFile::permissions(source)));
    }
}

void TestDaemons::cleanup()
{
    const QList<qint64> left = ourProcesses();
    QStringList names;
    for (qint64 pid : left) {
        names << linkText(QStringLiteral("/proc/%1/exe").arg(pid));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    waitUntil([this]() { return ourProcesses().isEmpty(); });
    QVERIFY2(left.isEmpty(), qPrintable("left running: " + names.join(", ")));
}

void TestDaemons::backgroundStartAndTerminate_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("logger");
    QTest::addColumn<QString>("startLine");
    QTest::addColumn<bool>("versionKey");
    QTest::addColumn<bool>("closedStreams");

    QTest::newRow("tavik-service") << "tavik-service"
                                   << "TavikDaemon"
                                   << "Tavik Daemon"
                                   << "Tavik 3.1.18." << true << false;
    QTest::newRow("pevrin") << "pevrin"
                            << "CheckTavik"
                            << "Check Tavik"
                            << "Check Tavik iniciado." << false << false;
    // Its lock and start-up pipe must not take the free descriptors 0 to 2 and get lost.
    QTest::newRow("tavik-service, started with closed standard streams")
        << "tavik-service"
        << "TavikDaemon"
        << "Tavik Daemon"
        << "Tavik 3.1.18." << true << true;
}

void TestDaemons::backgroundStartAndTerminate()
{
    QFETCH(QString, program);
    QFETCH(QString, service);
    QFETCH(QString, logger);
    QFETCH(QString, startLine);
    QFETCH(bool, versionKey);
    QFETCH(bool, closedStreams);
    const QString executable = kMainFolder + program;
    const QString socket = socketPath(service);

    const Result started = closedStreams
                               ? run("/bin/sh", {"-c", "exec \"$0\" <&- >&- 2>&-", executable})
                               : run(executable, {});
    QCOMPARE(started.code, 0);
    QCOMPARE(started.out, QString());
    QCOMPARE(started.err, QString());

    // The start returned only once the daemon was ready: it runs and listens right now.
    const QList<qint64> pids = processesOf(executable);
    QCOMPARE(pids.size(), 1);
    const qint64 pid = pids.first();
    QCOMPARE(peerPid(socket), pid);
    mode_t mode = 0;
    uid_t owner = 1;
    QVERIFY(isSocket(socket, &mode, &owner));
    QCOMPARE(mode, mode_t(0600));
    QCOMPARE(owner, uid_t(0));
    // The runtime folder was made by the framework, root's only.
    const Entry folder = entryAt(kRuntimeFolder);
    QCOMPARE(folder.type, mode_t(S_IFDIR));
    QCOMPARE(folder.mode, mode_t(0700));
    QCOMPARE(folder.owner, uid_t(0));
    const Entry lock = entryAt(lockPath(service));
    QCOMPARE(lock.type, mode_t(S_IFREG));
    QCOMPARE(lock.mode, mode_t(0600));

    // Detached: no terminal, not a session leader (it can never regain one), standard
    // streams on /dev/null, working folder "/". It leads a process group of its own, which a
    // forced end ends.
    const QStringList stat = procStat(pid);
    QCOMPARE(stat.value(4), QString("0"));
    QVERIFY(stat.value(3).toLongLong() != pid);
    QVERIFY(stat.value(3).toLongLong() != ::getsid(0));
    QCOMPARE(stat.value(2).toLongLong(), pid);
    for (int fd = 0; fd < 3; ++fd)
        QCOMPARE(linkText(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)), QString("/dev/null"));
    QCOMPARE(linkText(QStringLiteral("/proc/%1/cwd").arg(pid)), QString("/"));

    QVERIFY(waitUntil([&]() { return countLogLines(kInfoLog, logger, startLine) > 0; }));
    QCOMPARE(lines(kInfoLog).size(), 1);
    QCOMPARE(countLogLines(kInfoLog, logger, startLine), 1);
    QVERIFY(!pathExists(kMainFolder + "Logs/tavik_error.log"));

    const QSettings settings(QSettings::SystemScope, "Kestralon", "Tavik");
    if (versionKey) {
        QCOMPARE(settings.value("versao_tavik-service").toString(), QString("3.1.18"));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(kAgentSettings).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    } else {
        QVERIFY(settings.allKeys().filter("versao_").isEmpty());
    }

    const Result second = run(executable, {});
    QCOMPARE(second.code, 1);
    QCOMPARE(second.err, service + " is already running.\n");
    QCOMPARE(processesOf(executable), pids);

    const Result stopped = run(executable, {"-t"});
    QCOMPARE(stopped.err, QString());
    QCOMPARE(stopped.out, service + " stopped.\n");
    QCOMPARE(stopped.code, 0);
    // The terminate request returns once the daemon has ended.
    QVERIFY(!alive(pid));
    QCOMPARE(lines(kInfoLog).size(), 2);
    QCOMPARE(countLogLines(kInfoLog, logger, "Serviço parado."), 1);
    QVERIFY(!pathExists(socket));
}

void TestDaemons::foregroundExec_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("logger");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("stopBy");

    QTest::newRow("tavik-service -e, terminate") << "tavik-service"
                                                 << "TavikDaemon"
                                                 << "Tavik Daemon"
                                                 << "-e"
                                                 << "--terminate";
    QTest::newRow("tavik-service --exec, SIGTERM") << "tavik-service"
                                                   << "TavikDaemon"
                                                   << "Tavik Daemon"
                                                   << "--exec"
                                                   << "SIGTERM";
    QTest::newRow("pevrin --exec, terminate") << "pevrin"
                                              << "CheckTavik"
                                              << "Check Tavik"
                                              << "--exec"
                                              << "-t";
    QTest::newRow("pevrin -e, SIGINT") << "pevrin"
                                       << "CheckTavik"
                                       << "Check Tavik"
                                       << "-e"
                                       << "SIGINT";
}

void TestDaemons::foregroundExec()
{
    QFETCH(QString, program);
    QFETCH(QString, service);
    QFETCH(QString, logger);
    QFETCH(QString, option);
    QFETCH(QString, stopBy);
    const QString executable = kMainFolder + program;

    QProcess daemon;
    daemon.start(executable, {option});
    QVERIFY(daemon.waitForStarted(10000));
    m_started.insert(daemon.processId());
    QVERIFY(waitUntil([&]() { return peerPid(socketPath(service)) == daemon.processId(); }));
    QCOMPARE(daemon.state(), QProcess::Running);
    QCOMPARE(processesOf(executable), QList<qint64>{daemon.processId()});
    // The service listens before its start line is written: wait for the line, then there is
    // exactly one.
    const QString startLine = program == "pevrin" ? "Check Tavik iniciado." : "Tavik 3.1.18.";
    QVERIFY(waitUntil([&]() { return countLogLines(kInfoLog, logger, startLine) > 0; }));
    QCOMPARE(countLogLines(kInfoLog, logger, startLine), 1);
    // The foreground form takes the same single-instance lock.
    QCOMPARE(run(executable, {}).code, 1);

    if (stopBy.startsWith("SIG")) {
        ::kill(static_cast<pid_t>(daemon.processId()), stopBy == "SIGTERM" ? SIGTERM : SIGINT);
    } else {
        const Result stopped = run(executable, {stopBy});
        QCOMPARE(stopped.code, 0);
        QCOMPARE(stopped.out, service + " stopped.\n");
    }
    const qint64 daemonPid = daemon.processId();
    QVERIFY(daemon.waitForFinished(10000));
    reapFinished(daemonPid);
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    QCOMPARE(daemon.readAllStandardOutput(), QByteArray());
    QCOMPARE(daemon.readAllStandardError(), QByteArray());
    QCOMPARE(countLogLines(kInfoLog, logger, "Serviço parado."), 1);
    QVERIFY(!pathExists(socketPath(service)));
}

void TestDaemons::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString usage = QStringLiteral("Try 'tavik-service --help'.\n");
    QTest::newRow("version") << "tavik-service" << QStringList{"-v"} << 0 << "TavikDaemon 3.1.18\n"
                             << "";
    QTest::newRow("version, long form")
        << "pevrin" << QStringList{"--version"} << 0 << "CheckTavik 3.1.18\n"
        << "";
    QTest::newRow("help") << "tavik-service" << QStringList{"-h"} << 0 << "help"
                          << "";
    QTest::newRow("help, long form") << "pevrin" << QStringList{"--help"} << 0 << "help"
                                     << "";
    QTest::newRow("unknown option") << "tavik-service" << QStringList{"-x"} << 2 << ""
                                    << "Unknown option: -x\n" + usage;
    QTest::newRow("word without dash") << "tavik-service" << QStringList{"start"} << 2 << ""
                                       << "Unknown option: start\n" + usage;
    QTest::newRow("command without number") << "tavik-service" << QStringList{"-c"} << 2 << ""
                                            << "-c needs one number.\n" + usage;
    QTest::newRow("command not a number")
        << "tavik-service" << QStringList{"--command", "abc"} << 2 << ""
        << "Not a command number: abc\n" + usage;
    QTest::newRow("excess argument") << "tavik-service" << QStringList{"-t", "now"} << 2 << ""
                                     << "Too many arguments.\n" + usage;
    QTest::newRow("terminate, none running") << "tavik-service" << QStringList{"-t"} << 1 << ""
                                             << "TavikDaemon is not running.\n";
    QTest::newRow("command, none running") << "pevrin" << QStringList{"-c", "3"} << 1 << ""
                                           << "CheckTavik is not running.\n";
    QTest::newRow("pause, flags none") << "tavik-service" << QStringList{"-p"} << 1 << ""
                                       << "TavikDaemon cannot be paused or resumed.\n";
    QTest::newRow("resume, flags none") << "pevrin" << QStringList{"--resume"} << 1 << ""
                                        << "CheckTavik cannot be paused or resumed.\n";
}

void TestDaemons::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const Result result = run(kMainFolder + program, arguments);
    QCOMPARE(result.code, code);
    QCOMPARE(result.err, err);
    if (out == "help") {
        QVERIFY(result.out.startsWith("Usage: " + program + " [option]\n"));
        for (const char *form :
             {"-i, --install", "-u, --uninstall", "-e, --exec", "-t, --terminate", "-p, --pause",
              "-r, --resume", "-c, --command NUMBER", "-v, --version", "-h, --help"})
            QVERIFY2(result.out.contains(form), form);
    } else {
        QCOMPARE(result.out, out);
    }
    // A command that starts nothing leaves nothing behind: no runtime folder, no lock, no
    // socket, no log.
    QCOMPARE(entriesLeft("/run"), QStringList{"lock"});
    for (const QString &folder : kSharedFolders) {
        const QStringList left = entriesLeft(folder);
        QVERIFY2(left.isEmpty() || left == QStringList{QFileInfo(m_root->path()).fileName()},
                 qPrintable(folder + ": " + left.join(", ")));
    }
    QVERIFY(!pathExists(kMainFolder + "Logs"));
}

void TestDaemons::requestsToRunningService()
{
    const QString executable = kMainFolder + "tavik-service";
    const QString socket = socketPath("TavikDaemon");
    QCOMPARE(run(executable, {}).code, 0);
    const QList<qint64> pids = processesOf(executable);
    QCOMPARE(pids.size(), 1);

    // With flags none the command line refuses pause and resume, and so does the service when
    // asked directly: neither ever reaches the service object.
    for (const char *option : {"-p", "--resume"}) {
        const Result refused = run(executable, {option});
        QCOMPARE(refused.code, 1);
        QCOMPARE(refused.err, QString("TavikDaemon cannot be paused or resumed.\n"));
    }
    const QList<QPair<QByteArray, QByteArray>> requests = {{"pause\n", "refused\n"},
                                                           {"resume\n", "refused\n"},
                                                           {"command 7\n", "ok\n"},
                                                           {"hello\n", "unknown\n"}};
    for (const auto &request : requests) {
        QLocalSocket client;
        client.connectToServer(socket);
        QVERIFY(client.waitForConnected(5000));
        client.write(request.first);
        QVERIFY(client.waitForBytesWritten(5000));
        QVERIFY(waitUntil([&]() { return client.canReadLine(); }, 5000));
        QCOMPARE(client.readLine(), request.second);
    }
    const Result command = run(executable, {"-c", "7"});
    QCOMPARE(command.code, 0);
    QCOMPARE(command.out, QString("Command 7 sent to TavikDaemon.\n"));

    // Another user's command line looks in that user's own runtime folder, never in root's.
    Result other = run(executable, {"-t"}, true);
    QCOMPARE(other.err, QString("No private runtime folder for this user: XDG_RUNTIME_DIR must "
                                "name a folder of this user that no one else may write to.\n"));
    QCOMPARE(other.code, 1);
    const QString nobodyRuntime = QStringLiteral("/run/user/65534");
    QVERIFY(QDir().mkpath(nobodyRuntime));
    QCOMPARE(::chown(QFile::encodeName(nobodyRuntime).constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(QFile::encodeName(nobodyRuntime).constData(), 0700), 0);
    m_environment = QStringList{"XDG_RUNTIME_DIR=" + nobodyRuntime};
    other = run(executable, {"-t"}, true);
    QCOMPARE(other.err, QString("TavikDaemon is not running.\n"));
    QCOMPARE(other.code, 1);
    m_environment.clear();

    // Nor does another user reach the socket itself (private folder, owner-only file) nor, when
    // both modes are opened up, the service: the peer's user is checked.
    const QString knock = QStringLiteral("import socket, sys\n"
                                         "s = socket.socket(socket.AF_UNIX)\n"
                                         "try:\n"
                                         "    s.connect(sys.argv[1])\n"
                                         "except PermissionError:\n"
                                         "    print('permission denied')\n"
                                         "    sys.exit(0)\n"
                                         // A refused peer is answered and dropped at once:
                                         // the request may meet a closed connection.
                                         "try:\n"
                                         "    s.sendall(b'terminate\\n')\n"
                                         "except (BrokenPipeError, ConnectionResetError):\n"
                                         "    pass\n"
                                         "print(s.recv(64).decode(), end='')\n");
    QCOMPARE(runAsNobody(knock, {socket}), QString("permission denied\n"));
    QCOMPARE(::chmod(QFile::encodeName(kRuntimeFolder).constData(), 0711), 0);
    QCOMPARE(runAsNobody(knock, {socket}), QString("permission denied\n"));
    QCOMPARE(::chmod(QFile::encodeName(socket).constData(), 0666), 0);
    QCOMPARE(runAsNobody(knock, {socket}), QString("denied\n"));
    QCOMPARE(::chmod(QFile::encodeName(kRuntimeFolder).constData(), 0700), 0);
    QCOMPARE(processesOf(executable), pids);

    QCOMPARE(countLogLines(kInfoLog, "Tavik Daemon", "Serviço pausado."), 0);
    QCOMPARE(countLogLines(kInfoLog, "Tavik Daemon", "Serviço resumido."), 0);
    QCOMPARE(countLogLines(kInfoLog, "Tavik Daemon", "Serviço parado."), 0);
    QCOMPARE(lines(kInfoLog).size(), 1);

    QCOMPARE(run(executable, {"-t"}).code, 0);
    QVERIFY(processesOf(executable).isEmpty());
}

void TestDaemons::runtimeFiles_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("err");

    QTest::newRow("stale socket and lock of a crashed daemon") << "stale" << 0 << "";
    QTest::newRow("lock is a link")
        << "linked lock" << 1 << "Cannot open /run/tavik/TavikDaemon.lock: ";
    QTest::newRow("lock of another user") << "foreign lock" << 1 << "/run/tavik/TavikDaemon.lock";
    QTest::newRow("folder on the socket path")
        << "socket folder" << 1
        << "Cannot listen on /run/tavik/TavikDaemon.control: a folder is in the way.\n";
    // What only root can do to the runtime folder: it is checked before every use.
    const QString refused =
        QStringLiteral("Refusing to use /run/tavik: not a private folder of this user.\n");
    QTest::newRow("runtime folder made before, mode 0755") << "folder 0755" << 0 << "";
    QTest::newRow("runtime folder is a link") << "folder link" << 1 << refused;
    QTest::newRow("runtime folder is a dangling link") << "folder dangling link" << 1 << refused;
    QTest::newRow("runtime folder is a file") << "folder file" << 1 << refused;
    QTest::newRow("runtime folder of another user") << "folder foreign" << 1 << refused;
    QTest::newRow("runtime folder writable by its group") << "folder 0770" << 1 << refused;
    QTest::newRow("runtime folder writable by all") << "folder 1777" << 1 << refused;
}

void TestDaemons::runtimeFiles()
{
    QFETCH(QString, setup);
    QFETCH(int, code);
    QFETCH(QString, err);
    const QString executable = kMainFolder + "tavik-service";
    const QString socket = socketPath("TavikDaemon");
    const QString lock = lockPath("TavikDaemon");
    const QString planted = kMainFolder + "planted";
    const QByteArray folder = QFile::encodeName(kRuntimeFolder);
    if (!setup.startsWith("folder "))
        QCOMPARE(::mkdir(folder.constData(), 0700), 0);

    if (setup == "folder 0755") {
        QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    } else if (setup == "folder link") {
        QVERIFY(QDir().mkpath(planted));
        QCOMPARE(::symlink(QFile::encodeName(planted).constData(), folder.constData()), 0);
    } else if (setup == "folder dangling link") {
        QCOMPARE(::symlink(QFile::encodeName(planted).constData(), folder.constData()), 0);
    } else if (setup == "folder file") {
        QVERIFY(TestUtil::writeFile(kRuntimeFolder, QByteArray()));
    } else if (setup.startsWith("folder ")) {
        QCOMPARE(::mkdir(folder.constData(), 0700), 0);
        if (setup == "folder foreign")
            QCOMPARE(::chown(folder.constData(), 65534, 65534), 0);
        else
            QCOMPARE(::chmod(folder.constData(), setup == "folder 0770" ? 0770 : 01777), 0);
    } else if (setup == "stale") {
        // A socket file nobody listens on any more, and an unlocked lock file.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, QFile::encodeName(socket).constData());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
        QVERIFY(isSocket(socket));
        QFile file(lock);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (setup == "linked lock") {
        QCOMPARE(
            ::symlink(QFile::encodeName(planted).constData(), QFile::encodeName(lock).constData()),
            0);
    } else if (setup == "foreign lock") {
        QFile file(lock);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chown(QFile::encodeName(lock).constData(), 65534, 65534), 0);
    } else if (setup == "socket folder") {
        QVERIFY(QDir().mkpath(socket));
    }

    const Result result = run(executable, {});
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(err), qPrintable(result.err));
    if (setup == "folder link")
        QCOMPARE(QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    else
        QVERIFY(!pathExists(planted));
    if (code == 0) {
        const QList<qint64> pids = processesOf(executable);
        QCOMPARE(pids.size(), 1);
        QCOMPARE(peerPid(socket), pids.first());
        QCOMPARE(run(executable, {"-t"}).code, 0);
    }
    QVERIFY(waitUntil([&]() { return processesOf(executable).isEmpty(); }));
}

void TestDaemons::plantedControlSocket_data()
{
    QTest::addColumn<QString>("setup");

    // Each row passes one of the two checks and must be caught by the other.
    QTest::newRow("socket of another user") << "foreign";
    QTest::newRow("socket file handed to root, listener of another user") << "chowned";
    QTest::newRow("link to a socket of root") << "link";
}

void TestDaemons::plantedControlSocket()
{
    // No other user can create entries in root's runtime folder (plantedByAnotherUser). Should
    // a listener that answers "ok" to everything get to the control socket's path all the same
    // (moved there by root, with the service not running), the command line still checks what
    // it talks to: it must not talk to it, nor report a stop that never happened.
    QFETCH(QString, setup);
    const QString executable = kMainFolder + "tavik-service";
    const QString socket = socketPath("TavikDaemon");
    QCOMPARE(::mkdir(QFile::encodeName(kRuntimeFolder).constData(), 0700), 0);
    // The other user binds in a folder of its own on the same file system, from where root
    // moves the socket into place.
    const QString listenAt = setup == "link" ? QStringLiteral("/run/other.socket")
                                             : QStringLiteral("/run/nobody/control");
    if (setup != "link") {
        QCOMPARE(::mkdir("/run/nobody", 0700), 0);
        QCOMPARE(::chown("/run/nobody", 65534, 65534), 0);
    }
    const QString received = m_root->filePath("received");
    QFile::remove(received);

    QProcess listener;
    const QStringList script = {"-c",
                                "import socket, sys\n"
                                "s = socket.socket(socket.AF_UNIX)\n"
                                "s.bind(sys.argv[1])\n"
                                "s.listen(4)\n"
                                "print('ready', flush=True)\n"
                                "while True:\n"
                                "    c, _ = s.accept()\n"
                                "    try:\n"
                                "        data = c.recv(64)\n"
                                "        open(sys.argv[2], 'ab').write(data)\n"
                                "        c.sendall(b'ok\\n')\n"
                                "    except OSError:\n"
                                "        pass\n"
                                "    c.close()\n",
                                listenAt, received};
    if (setup == "link") {
        listener.start("/usr/bin/python3", script);
    } else {
        QVERIFY(QFile(received).open(QIODevice::WriteOnly));
        QVERIFY(QFile::setPermissions(received, QFile::permissions(received) | QFile::WriteOther));
        listener.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups",
                                              "/usr/bin/python3"} +
                                      script);
    }
    QVERIFY(listener.waitForStarted(10000));
    QVERIFY(waitUntil([&]() { return listener.canReadLine(); }));
    QCOMPARE(listener.readLine(), QByteArray("ready\n"));
    if (setup != "link")
        QCOMPARE(::rename(QFile::encodeName(listenAt).constData(),
                          QFile::encodeName(socket).constData()),
                 0);
    if (setup == "chowned")
        QCOMPARE(::chown(QFile::encodeName(socket).constData(), 0, 0), 0);
    else if (setup == "link")
        QCOMPARE(::symlink(QFile::encodeName(listenAt).constData(),
                           QFile::encodeName(socket).constData()),
                 0);

    for (const QStringList &arguments : {QStringList{"-t"}, QStringList{"-c", "3"}}) {
        const Result result = run(executable, arguments);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err,
                 "Refusing to use " + socket + ": not a socket of this user or of root.\n");
        QCOMPARE(result.code, 1);
    }
    QCOMPARE(TestUtil::readText(received), QString());

    listener.kill();
    QVERIFY(listener.waitForFinished(10000));
}

void TestDaemons::installAndUninstall()
{
    const QString service = kMainFolder + "tavik-service";
    const QString watchdog = kMainFolder + "pevrin";

    Result result = run(service, {"-i"});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, QString("TavikDaemon installed.\n"));
    result = run(watchdog, {"--install"});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, QString("CheckTavik installed.\n"));

    {
        const QSettings framework(QSettings::SystemScope, "Kestralon", "Services");
        QCOMPARE(framework.value("TavikDaemon/path").toString(), service);
        QCOMPARE(framework.value("TavikDaemon/description").toString(), QString("Tavik Daemon"));
        QCOMPARE(framework.value("TavikDaemon/automaticStartup").toBool(), true);
        QCOMPARE(framework.value("CheckTavik/path").toString(), watchdog);
        QCOMPARE(framework.value("CheckTavik/description").toString(), QString("Check Tavik"));
    }
    // The framework's records stay out of the agent's settings store.
    QVERIFY(!pathExists(kAgentSettings));

    result = run(service, {"-u"});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, QString("TavikDaemon uninstalled.\n"));
    {
        const QSettings framework(QSettings::SystemScope, "Kestralon", "Services");
        QCOMPARE(framework.childGroups(), QStringList{"CheckTavik"});
    }
    result = run(service, {"--uninstall"});
    QCOMPARE(result.code, 1);
    QCOMPARE(result.err, QString("TavikDaemon is not installed.\n"));

    // A record that cannot be written is a failure, not a success.
    result = run(service, {"-i"}, true);
    QCOMPARE(result.code, 1);
    QCOMPARE(result.err, QString("Cannot install TavikDaemon: "
                                 "/etc/xdg/Kestralon/Services.conf cannot be written.\n"));
}

void TestDaemons::initScript_data()
{
    QTest::addColumn<QVariant>("mainFolder");
    QTest::addColumn<QString>("fileLine");
    QTest::addColumn<QString>("folder");

    QTest::newRow("default main folder") << QVariant() << "" << kMainFolder;
    QTest::newRow("mainFolder without slash")
        << QVariant("/usr/share/tavik/alt") << "mainFolder=/usr/share/tavik/alt"
        << QString("/usr/share/tavik/alt/");
    QTest::newRow("mainFolder with blanks")
        << QVariant("/usr/share/tavik/my agent/") << "mainFolder=/usr/share/tavik/my agent/"
        << QString("/usr/share/tavik/my agent/");
    QTest::newRow("mainFolder quoted in the file")
        << QVariant("/usr/share/tavik/a,b;c/") << "mainFolder=\"/usr/share/tavik/a,b;c/\""
        << QString("/usr/share/tavik/a,b;c/");
}

void TestDaemons::initScript()
{
    QFETCH(QVariant, mainFolder);
    QFETCH(QString, fileLine);
    QFETCH(QString, folder);
    const QString executable = folder + "tavik-service";
    if (folder != kMainFolder) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::rename(kMainFolder + "tavik-service", executable));
    }
    QVERIFY(TestUtil::setAgentSetting("mainFolder", mainFolder));
    // The value as the settings library writes it is what the script must read.
    if (!fileLine.isEmpty())
        QVERIFY2(lines(kAgentSettings).contains(fileLine),
                 qPrintable(TestUtil::readText(kAgentSettings)));
    const QString log = folder + "/Logs/tavik.log";

    Result result = run(kInitScript, {"status"});
    QCOMPARE(result.out, QString("tavik-service is not running.\n"));
    QCOMPARE(result.code, 3);

    result = run(kInitScript, {"start"});
    QCOMPARE(result.err, QString());
    QCOMPARE(result.out, QString("Starting tavik-service: done.\n"));
    QCOMPARE(result.code, 0);
    const QList<qint64> first = processesOf(executable);
    QCOMPARE(first.size(), 1);
    QCOMPARE(countLogLines(log, "Tavik Daemon", "Tavik 3.1.18."), 1);

    result = run(kInitScript, {"status"});
    QCOMPARE(result.out, QString("tavik-service is running.\n"));
    QCOMPARE(result.code, 0);
    result = run(kInitScript, {"start"});
    QCOMPARE(result.out, QString("tavik-service is already running.\n"));
    QCOMPARE(result.code, 0);
    QCOMPARE(processesOf(executable), first);

    result = run(kInitScript, {"restart"});
    QCOMPARE(result.out, QString("Stopping tavik-service: done.\nStarting tavik-service: done.\n"));
    QCOMPARE(result.code, 0);
    const QList<qint64> second = processesOf(executable);
    QCOMPARE(second.size(), 1);
    QVERIFY(second != first);

    result = run(kInitScript, {"stop"});
    QCOMPARE(result.err, QString());
    QCOMPARE(result.out, QString("Stopping tavik-service: done.\n"));
    QCOMPARE(result.code, 0);
    QVERIFY(ourProcesses().isEmpty());
    QCOMPARE(countLogLines(log, "Tavik Daemon", "Serviço parado."), 2);

    result = run(kInitScript, {"stop"});
    QCOMPARE(result.out, QString("tavik-service is not running.\n"));
    QCOMPARE(result.code, 0);
}

void TestDaemons::initScriptFailures_data()
{
    QTest::addColumn<QVariant>("mainFolder");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");

    QTest::newRow("program missing")
        << QVariant() << "no program" << QStringList{"start"} << 5
        << "tavik-service: program /usr/share/tavik/tavik-service not found.\n";
    QTest::newRow("shell text in mainFolder")
        << QVariant("/usr/share/tavik/$(touch /usr/share/tavik/planted)") << ""
        << QStringList{"start"} << 5
        << "tavik-service: program /usr/share/tavik/$(touch /usr/share/tavik/planted)"
           "/tavik-service not found.\n";
    QTest::newRow("relative mainFolder")
        << QVariant("tavik") << "" << QStringList{"start"} << 1
        << "tavik-service: mainFolder in /etc/xdg/Kestralon/Tavik.conf is not an absolute path.\n";
    QTest::newRow("daemon cannot start")
        << QVariant() << "socket folder" << QStringList{"start"} << 1
        << "Starting tavik-service: failed: Cannot listen on /run/tavik/TavikDaemon.control: a "
           "folder is in the way.\n";
    QTest::newRow("unknown action")
        << QVariant() << "" << QStringList{"reload"} << 2
        << "Usage: /etc/init.d/tavik3 {start|stop|restart|force-reload|status}\n";
    QTest::newRow("no action") << QVariant() << "" << QStringList{} << 2
                               << "Usage: /etc/init.d/tavik3 {start|stop|restart|force-reload|"
                                  "status}\n";
}

void TestDaemons::initScriptFailures()
{
    QFETCH(QVariant, mainFolder);
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, output);

    QVERIFY(TestUtil::setAgentSetting("mainFolder", mainFolder));
    if (setup == "no program")
        QVERIFY(QFile::remove(kMainFolder + "tavik-service"));
    else if (setup == "socket folder")
        QVERIFY(QDir().mkpath(socketPath("TavikDaemon")));

    const Result result = run(kInitScript, arguments);
    QCOMPARE(result.out + result.err, output);
    QCOMPARE(result.code, code);
    QVERIFY(!pathExists(kMainFolder + "planted"));
    QVERIFY(ourProcesses().isEmpty());
}

void TestDaemons::pauseResumeAndCommandsWhenDeclared()
{
    const QString probe = QStringLiteral(TAVIK_BINARY_DIR "/tests/qtserviceprobe");
    const QString events = m_root->filePath("events");
    QFile::remove(events);
    m_environment = QStringList{"PROBE_EVENTS=" + events, "PROBE_SUSPEND=1"};

    QCOMPARE(run(probe, {}).code, 0);
    const QList<QPair<QStringList, QString>> requests = {
        {{"-p"}, "ProbeService paused.\n"},
        {{"--resume"}, "ProbeService resumed.\n"},
        {{"--command", "5"}, "Command 5 sent to ProbeService.\n"},
        {{"-t"}, "ProbeService stopped.\n"}};
    for (const auto &request : requests) {
        const Result result = run(probe, request.first);
        QCOMPARE(result.out, request.second);
        QCOMPARE(result.code, 0);
    }
    QCOMPARE(lines(events), QStringList({"start", "pause", "resume", "command 5", "stop"}));
    QVERIFY(processesOf(probe).isEmpty());
}

void TestDaemons::stopWaitsForLocalEventLoop()
{
    // A terminate request that arrives while the service waits in a local event loop (as a tick
    // waits for the manager) is served after that wait, which runs to its end.
    const QString probe = QStringLiteral(TAVIK_BINARY_DIR "/tests/qtserviceprobe");
    const QString events = m_root->filePath("events");
    QFile::remove(events);
    m_environment = QStringList{"PROBE_EVENTS=" + events};

    QCOMPARE(run(probe, {}).code, 0);
    QCOMPARE(run(probe, {"-c", "1"}).code, 0);
    QVERIFY(waitUntil([&]() { return lines(events).contains("command 1"); }));
    const Result stopped = run(probe, {"-t"});
    QCOMPARE(stopped.out, QString("ProbeService stopped.\n"));
    QCOMPARE(stopped.code, 0);
    QCOMPARE(lines(events), QStringList({"start", "command 1", "wait ended", "stop"}));
    QVERIFY(processesOf(probe).isEmpty());
}

void TestDaemons::plantedByAnotherUser_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("files") << "file";
    QTest::newRow("folders") << "folder";
    QTest::newRow("links") << "link";
    QTest::newRow("sockets") << "socket";
    QTest::newRow("fifos") << "fifo";
}

void TestDaemons::plantedByAnotherUser()
{
    // Whatever another user puts under the names the framework uses, wherever that user may
    // create entries, neither daemon is kept from starting, answering or stopping, and nothing
    // planted is touched or followed.
    QFETCH(QString, kind);
    const QString plant = QStringLiteral("import os, socket, sys\n"
                                         "kind, target = sys.argv[1], sys.argv[2]\n"
                                         "for path in sys.argv[3:]:\n"
                                         "    try:\n"
                                         "        if kind == 'file':\n"
                                         "            open(path, 'x').close()\n"
                                         "        elif kind == 'folder':\n"
                                         "            os.mkdir(path)\n"
                                         "        elif kind == 'link':\n"
                                         "            os.symlink(target, path)\n"
                                         "        elif kind == 'fifo':\n"
                                         "            os.mkfifo(path)\n"
                                         "        else:\n"
                                         "            s = socket.socket(socket.AF_UNIX)\n"
                                         "            s.bind(path)\n"
                                         "            s.close()\n"
                                         "        print('planted', path)\n"
                                         "    except OSError as e:\n"
                                         "        print('refused', path, e.errno)\n");
    const QString target = kMainFolder + "planted";
    const QStringList names = {
        "tavik",           "tavik-0",           "TavikDaemon.lock", "TavikDaemon.control",
        "CheckTavik.lock", "CheckTavik.control"};
    QStringList shared;
    for (const QString &folder : kSharedFolders) {
        for (const QString &name : names)
            shared << folder + QLatin1Char('/') + name;
    }
    auto expected = [](const QStringList &paths, const QString &word) {
        QString text;
        for (const QString &path : paths)
            text += word + QLatin1Char(' ') + path + (word == "refused" ? " 13\n" : "\n");
        return text;
    };
    const mode_t type = kind == "file"     ? S_IFREG
                        : kind == "folder" ? S_IFDIR
                        : kind == "link"   ? S_IFLNK
                        : kind == "socket" ? S_IFSOCK
                                           : S_IFIFO;

    // Before any daemon ran: everything open to all is taken, root's runtime folder cannot be.
    const QStringList runtime = {kRuntimeFolder, socketPath("TavikDaemon"), lockPath("CheckTavik")};
    QCOMPARE(runAsNobody(plant, QStringList{kind, target} + shared), expected(shared, "planted"));
    QCOMPARE(runAsNobody(plant, QStringList{kind, target} + runtime.mid(0, 1)),
             expected(runtime.mid(0, 1), "refused"));

    const QStringList programs = {"tavik-service", "pevrin"};
    const QStringList services = {"TavikDaemon", "CheckTavik"};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            const QString executable = kMainFolder + programs.at(i);
            const Result started = run(executable, {});
            QVERIFY2(started.code == 0, qPrintable(started.err));
            QCOMPARE(processesOf(executable).size(), 1);
            const Result command = run(executable, {"-c", "3"});
            QCOMPARE(command.out, QStringLiteral("Command 3 sent to %1.\n").arg(services.at(i)));
            QCOMPARE(command.code, 0);
            if (round == 0) {
                // Inside root's runtime folder nothing can be planted either, running or not.
                QCOMPARE(runAsNobody(plant, QStringList{kind, target} + runtime.mid(1)),
                         expected(runtime.mid(1), "refused"));
            }
            const Result stopped = run(executable, {"-t"});
            QCOMPARE(stopped.err, QString());
            QCOMPARE(stopped.out, QStringLiteral("%1 stopped.\n").arg(services.at(i)));
            QCOMPARE(stopped.code, 0);
            QVERIFY(processesOf(executable).isEmpty());
        }
    }
    Result result = run(kInitScript, {"start"});
    QCOMPARE(result.out, QString("Starting tavik-service: done.\n"));
    QCOMPARE(run(kInitScript, {"status"}).code, 0);
    result = run(kInitScript, {"stop"});
    QCOMPARE(result.out, QString("Stopping tavik-service: done.\n"));
    QCOMPARE(run(kInitScript, {"status"}).code, 3);

    for (const QString &path : shared) {
        const Entry entry = entryAt(path);
        QVERIFY2(entry.type == type && entry.owner == 65534, qPrintable(path));
    }
    QVERIFY(!pathExists(target));
    const Entry folder = entryAt(kRuntimeFolder);
    QVERIFY(folder.type == S_IFDIR && folder.mode == 0700 && folder.owner == 0);
}

void TestDaemons::serviceOfAnotherUser()
{
    // A service of another user than root keeps its runtime files in that user's own runtime
    // folder, and in no folder that others may write to.
    const QString probe = QStringLiteral(TAVIK_BINARY_DIR "/tests/qtserviceprobe");
    const QString events = m_root->filePath("events");
    QVERIFY(TestUtil::writeFile(events, QByteArray()));
    QVERIFY(QFile::setPermissions(events, QFile::permissions(events) | QFile::WriteOther));
    const QString noFolder = "No private runtime folder for this user: XDG_RUNTIME_DIR must name a "
                             "folder of this user that no one else may write to.\n";
    const QString runtime = QStringLiteral("/run/user/65534");
    QVERIFY(QDir().mkpath(runtime));
    QCOMPARE(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);

    for (const QString &base :
         {QString(), QStringLiteral("/tmp"), QStringLiteral("run/user/65534")}) {
        m_environment = QStringList{"PROBE_EVENTS=" + events};
        if (!base.isEmpty())
            m_environment << "XDG_RUNTIME_DIR=" + base;
        const Result refused = run(probe, {}, true);
        QCOMPARE(refused.err, noFolder);
        QCOMPARE(refused.code, 1);
    }
    // Opened to others, that user's runtime folder is refused too.
    m_environment = QStringList{"PROBE_EVENTS=" + events, "XDG_RUNTIME_DIR=" + runtime};
    QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0777), 0);
    QCOMPARE(run(probe, {}, true).err, noFolder);
    QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);

    Result result = run(probe, {}, true);
    QCOMPARE(result.err, QString());
    QCOMPARE(result.code, 0);
    const Entry folder = entryAt(runtime + "/tavik");
    QVERIFY(folder.type == S_IFDIR && folder.mode == 0700 && folder.owner == 65534);
    const Entry socket = entryAt(runtime + "/tavik/ProbeService.control");
    QVERIFY(socket.type == S_IFSOCK && socket.mode == 0600 && socket.owner == 65534);
    QVERIFY(!pathExists(kRuntimeFolder));
    result = run(probe, {"-c", "5"}, true);
    QCOMPARE(result.out, QString("Command 5 sent to ProbeService.\n"));
    // Root's command line looks in root's runtime folder.
    result = run(probe, {"-t"});
    QCOMPARE(result.err, QString("ProbeService is not running.\n"));
    result = run(probe, {"-t"}, true);
    QCOMPARE(result.out, QString("ProbeService stopped.\n"));
    QCOMPARE(result.code, 0);
    QCOMPARE(lines(events), QStringList({"start", "command 5", "stop"}));
    QVERIFY(processesOf(probe).isEmpty());
}

namespace {

// Sends one request line on a fresh connection and returns the answer line; ms receives how
// long the answer took.
QByteArray ask(const QString &path, const QByteArray &request, qint64 *ms)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) ==
            request.size()) {
        while (!reply.contains('\n') && clock.elapsed() < 5000) {
            pollfd waiting = {fd, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<int>(n));
        }
    }
    ::close(fd);
    *ms = clock.elapsed();
    return reply;
}

// Continues a process held with SIGSTOP after holdMs, on a thread of its own, while the test
// waits for a command to finish.
class Release
{
public:
    Release(qint64 pid, int holdMs)
        : m_thread([pid, holdMs]() {
              ::usleep(static_cast<useconds_t>(holdMs) * 1000);
              ::kill(static_cast<pid_t>(pid), SIGCONT);
          })
    {
    }
    ~Release() { m_thread.join(); }

private:
    std::thread m_thread;
};

} // namespace

void TestDaemons::requestsAnsweredWhileMainThreadBusy()
{
    // The control channel has a thread of its own: requests are answered at once while the
    // main thread is busy, and carried out by the main thread once it is free.
    const QString probe = QStringLiteral(TAVIK_BINARY_DIR "/tests/qtserviceprobe");
    const QString events = m_root->filePath("events");
    QFile::remove(events);
    m_environment = QStringList{"PROBE_EVENTS=" + events, "PROBE_BUSY_MS=3000"};

    QCOMPARE(run(probe, {}).code, 0);
    const QList<qint64> pids = processesOf(probe);
    QCOMPARE(pids.size(), 1);
    QCOMPARE(run(probe, {"-c", "2"}).code, 0);
    QVERIFY(waitUntil([&]() { return lines(events).contains("command 2"); }));
    qint64 ms = 0;
    QCOMPARE(ask(socketPath("ProbeService"), "command 4\n", &ms), QByteArray("ok\n"));
    QVERIFY2(ms < 1000, qPrintable(QString::number(ms)));
    QCOMPARE(ask(socketPath("ProbeService"), "terminate\n", &ms), QByteArray("ok\n"));
    QVERIFY2(ms < 1000, qPrintable(QString::number(ms)));
    QCOMPARE(ask(socketPath("ProbeService"), "hello\n", &ms), QByteArray("unknown\n"));
    QVERIFY(alive(pids.first()));
    QCOMPARE(lines(events), QStringList({"start", "command 2"}));

    QVERIFY(waitUntil([&]() { return !alive(pids.first()); }));
    QCOMPARE(lines(events),
             QStringList({"start", "command 2", "busy ended, stop pending", "command 4", "stop"}));
}

void TestDaemons::stopWaitsForBusyMainThread_data()
{
    QTest::addColumn<QString>("stopBy");

    QTest::newRow("terminate request") << "-t";
    QTest::newRow("SIGTERM") << "SIGTERM";
    QTest::newRow("SIGINT") << "SIGINT";
}

void TestDaemons::stopWaitsForBusyMainThread()
{
    // A stop that arrives during a long tick is known at once (QtServiceBase::stopRequested)
    // and carried out after the tick; the terminate request reports only the real end.
    QFETCH(QString, stopBy);
    const QString probe = QStringLiteral(TAVIK_BINARY_DIR "/tests/qtserviceprobe");
    const QString events = m_root->filePath("events");
    QFile::remove(events);
    m_environment = QStringList{"PROBE_EVENTS=" + events, "PROBE_BUSY_MS=3000"};

    QCOMPARE(run(probe, {}).code, 0);
    const QList<qint64> pids = processesOf(probe);
    QCOMPARE(pids.size(), 1);
    QCOMPARE(run(probe, {"-c", "2"}).code, 0);
    QVERIFY(waitUntil([&]() { return lines(events).contains("command 2"); }));
    QElapsedTimer clock;
    clock.start();
    if (stopBy == "-t") {
        const Result stopped = run(probe, {"-t"});
        QCOMPARE(stopped.err, QString());
        QCOMPARE(stopped.out, QString("ProbeService stopped.\n"));
        QCOMPARE(stopped.code, 0);
        QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!alive(pids.first()));
    } else {
        QCOMPARE(::kill(static_cast<pid_t>(pids.first()), stopBy == "SIGTERM" ? SIGTERM : SIGINT),
                 0);
        QVERIFY(waitUntil([&]() { return !alive(pids.first()); }));
    }
    QCOMPARE(lines(events),
             QStringList({"start", "command 2", "busy ended, stop pending", "stop"}));
}

void TestDaemons::forcedEndAfterBound_data()
{
    QTest::addColumn<QString>("hold");

    QTest::newRow("main thread held busy") << "busy";
    QTest::newRow("process held with SIGSTOP") << "SIGSTOP";
}

void TestDaemons::forcedEndAfterBound()
{
    // A service that does not end within the bound is ended by force, with every process it
    // started; only then does the terminate request report, and it reports the stop.
    QFETCH(QString, hold);
    const QString probe = QStringLiteral(TAVIK_BINARY_DIR "/tests/qtserviceprobe");
    const QString events = m_root->filePath("events");
    QFile::remove(events);
    m_environment =
        QStringList{"PROBE_EVENTS=" + events, "PROBE_BUSY_MS=600000", "PROBE_STOP_TIMEOUT_MS=2000"};

    QCOMPARE(run(probe, {}).code, 0);
    const QList<qint64> pids = processesOf(probe);
    QCOMPARE(pids.size(), 1);
    QCOMPARE(run(probe, {"-c", "3"}).code, 0);
    QVERIFY(waitUntil([&]() { return lines(events).size() == 3; }));
    const QStringList started = lines(events).value(2).split(' ');
    QCOMPARE(started.size(), 3);
    QCOMPARE(started.first(), QString("started"));
    const qint64 child = started.at(1).toLongLong();
    const qint64 orphan = started.at(2).toLongLong();
    QVERIFY(alive(child) && alive(orphan));
    QCOMPARE(procStat(orphan).value(1).toLongLong(), qint64(::getpid()));
    if (hold == "busy") {
        QCOMPARE(run(probe, {"-c", "2"}).code, 0);
        QVERIFY(waitUntil([&]() { return lines(events).contains("command 2"); }));
    } else {
        QCOMPARE(::kill(static_cast<pid_t>(pids.first()), SIGSTOP), 0);
    }

    QElapsedTimer clock;
    clock.start();
    const Result stopped = run(probe, {"-t"});
    QCOMPARE(stopped.err, QString("ProbeService did not end within 2 s: ending it by force.\n"));
    QCOMPARE(stopped.out, QString("ProbeService stopped.\n"));
    QCOMPARE(stopped.code, 0);
    QVERIFY2(clock.elapsed() >= 1900 && clock.elapsed() < 15000,
             qPrintable(QString::number(clock.elapsed())));
    // Nothing of it is left, and it never got to its stop.
    QVERIFY(!alive(pids.first()));
    QVERIFY(waitUntil([&]() { return !alive(child) && !alive(orphan); }, 2000));
    QVERIFY(ourProcesses().isEmpty());
    QVERIFY(!lines(events).contains("stop"));

    // Its lock is free again: the service starts and stops as usual.
    m_environment = QStringList{"PROBE_EVENTS=" + events};
    QCOMPARE(run(probe, {}).code, 0);
    QCOMPARE(run(probe, {"-t"}).out, QString("ProbeService stopped.\n"));
    QVERIFY(processesOf(probe).isEmpty());
}

void TestDaemons::stopAndRestartWhileHeld_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("command");
    // How long the daemon is held with SIGSTOP; -1: until it is ended.
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<QString>("out");
    QTest::addColumn<bool>("runningAfter");

    QTest::newRow("tavik-service -t, held 2 s")
        << "tavik-service" << QStringList{"-t"} << 2000 << "TavikDaemon stopped.\n"
        << false;
    QTest::newRow("pevrin -t, held 2 s")
        << "pevrin" << QStringList{"-t"} << 2000 << "CheckTavik stopped.\n"
        << false;
    QTest::newRow("init script stop, held 2 s")
        << "init" << QStringList{"stop"} << 2000 << "Stopping tavik-service: done.\n"
        << false;
    QTest::newRow("init script restart, held 2 s")
        << "init" << QStringList{"restart"} << 2000
        << "Stopping tavik-service: done.\nStarting tavik-service: done.\n"
        << true;
    // The product's own bound of 90 s, waited for once.
    QTest::newRow("init script restart, held past the bound")
        << "init" << QStringList{"restart"} << -1
        << "Stopping tavik-service: done (ended by force).\nStarting tavik-service: done.\n"
        << true;
}

void TestDaemons::stopAndRestartWhileHeld()
{
    // A stop or restart while the daemon is held (as by a long tick, here with SIGSTOP): the
    // stop is carried through, by itself once the daemon goes on, by force past the bound, and
    // each command ends in the state it reports.
    QFETCH(QString, program);
    QFETCH(QStringList, command);
    QFETCH(int, holdMs);
    QFETCH(QString, out);
    QFETCH(bool, runningAfter);
    const bool init = program == "init";
    const QString executable = kMainFolder + (init ? QString("tavik-service") : program);
    const QString logger = program == "pevrin" ? "Check Tavik" : "Tavik Daemon";

    QCOMPARE(run(executable, {}).code, 0);
    const QList<qint64> before = processesOf(executable);
    QCOMPARE(before.size(), 1);
    const qint64 pid = before.first();
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    QVERIFY(waitUntil([&]() { return procStat(pid).value(0) == "T"; }));

    QElapsedTimer clock;
    clock.start();
    Result result;
    {
        QScopedPointer<Release> release(holdMs >= 0 ? new Release(pid, holdMs) : nullptr);
        result = run(init ? kInitScript : executable, command, false, 150000);
    }
    QCOMPARE(result.out, out);
    QCOMPARE(result.err, QString());
    QCOMPARE(result.code, 0);
    if (holdMs >= 0)
        QVERIFY2(clock.elapsed() >= holdMs - 100, qPrintable(QString::number(clock.elapsed())));
    else
        QVERIFY2(clock.elapsed() >= 89000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY(!alive(pid));
    const QList<qint64> after = processesOf(executable);
    QCOMPARE(after.size(), runningAfter ? 1 : 0);
    QCOMPARE(ourProcesses().size(), runningAfter ? 1 : 0);
    QCOMPARE(countLogLines(kMainFolder + "/Logs/tavik.log", logger, "Serviço parado."),
             holdMs >= 0 ? 1 : 0);
    if (init)
        QCOMPARE(run(kInitScript, {"status"}).code, runningAfter ? 0 : 3);
    if (runningAfter) {
        QCOMPARE(run(executable, {"-t"}).code, 0);
        QVERIFY(processesOf(executable).isEmpty());
    }
}

int main(int argc, char **argv)
{
    // Everything runs in a mount namespace of its own: re-run this program inside one.
    if (!::getenv(kNamespaceMark)) {
        ::setenv(kNamespaceMark, "1", 1);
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
        return 1;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    QCoreApplication app(argc, argv);
    TestDaemons test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_daemons.moc"
