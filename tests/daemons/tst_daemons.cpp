// The real daemons tavik-service and pevrin on their service framework, and the init script,
// run inside a private mount namespace: temporary folders lie over /usr/share (with the default
// main folder /usr/share/tavik), /etc/xdg (system settings), /var/tmp (control sockets, locks)
// and /etc/init.d, so the machine's own files are never touched. The test process is a child
// subreaper: the daemons it starts become its children once they detach, so none is left
// behind and none stays a zombie.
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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

QString socketPath(const QString &service)
{
    return QStringLiteral("/var/tmp/") + service + QStringLiteral(".control");
}

QString lockPath(const QString &service)
{
    return QStringLiteral("/var/tmp/") + service + QStringLiteral(".lock");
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

bool mountOrWarn(const QString &source, const QString &target, const char *type,
                 unsigned long flags, const QString &options = QString())
{
    const QByteArray data = options.toLocal8Bit();
    if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), type,
                flags, data.isEmpty() ? nullptr : data.constData()) == 0)
        return true;
    qWarning("mount %s: %s", qPrintable(target), std::strerror(errno));
    return false;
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

private:
    struct Result
    {
        int code = -1;
        QString out;
        QString err;
    };

    Result run(const QString &program, const QStringList &arguments, bool asNobody = false);
    // Live processes of this mount namespace other than the test itself; reaps dead daemons.
    QList<qint64> ourProcesses();
    QList<qint64> processesOf(const QString &executable);
    bool alive(qint64 pid);
    // QProcess leaves its finished children to a subreaper: collect them.
    static void reapFinished(qint64 pid);

    QTemporaryDir m_root;
    QString m_mountNamespace;
    QStringList m_mounts;
    QSet<qint64> m_started;
    // Extra environment of the programs a test runs ("NAME=value").
    QStringList m_environment;
};

TestDaemons::Result TestDaemons::run(const QString &program, const QStringList &arguments,
                                     bool asNobody)
{
    QProcess process;
    process.setWorkingDirectory(m_root.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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
    if (!process.waitForFinished(30000)) {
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
    QVERIFY(m_root.isValid());
    QVERIFY(::getenv(kNamespaceMark));
    m_mountNamespace = linkText(QStringLiteral("/proc/self/ns/mnt"));
    QVERIFY(!m_mountNamespace.isEmpty());
    QVERIFY(QFile::setPermissions(m_root.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::ExeOther));

    const QDir root(m_root.path());
    for (const char *folder : {"upper", "work", "xdg", "vartmp", "initd"})
        QVERIFY(root.mkpath(folder));
    ::chmod(QFile::encodeName(root.filePath("vartmp")).constData(), 01777);

    QVERIFY(mountOrWarn("overlay", "/usr/share", "overlay", 0,
                        QStringLiteral("lowerdir=/usr/share,upperdir=%1,workdir=%2")
                            .arg(root.filePath("upper"), root.filePath("work"))));
    m_mounts << "/usr/share";
    QVERIFY(QDir().mkpath(kMainFolder));
    const QList<QPair<QString, QString>> binds = {{root.filePath("xdg"), "/etc/xdg"},
                                                  {root.filePath("vartmp"), "/var/tmp"},
                                                  {root.filePath("initd"), "/etc/init.d"}};
    for (const auto &bind : binds) {
        QVERIFY(mountOrWarn(bind.first, bind.second, nullptr, MS_BIND));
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
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
}

void TestDaemons::init()
{
    m_environment.clear();
    for (const QString &folder : {QStringLiteral("/etc/xdg"), QStringLiteral("/var/tmp")}) {
        QDir dir(folder);
        for (const QString &entry :
             dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const QString path = dir.filePath(entry);
            if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
                QVERIFY(QDir(path).removeRecursively());
            else
                QVERIFY(QFile::remove(path) || ::unlink(QFile::encodeName(path).constData()) == 0);
        }
    }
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

    // Detached: no terminal, not a session leader (it can never regain one), standard
    // streams on /dev/null, working folder "/".
    const QStringList stat = procStat(pid);
    QCOMPARE(stat.value(4), QString("0"));
    QVERIFY(stat.value(3).toLongLong() != pid);
    QVERIFY(stat.value(3).toLongLong() != ::getsid(0));
    for (int fd = 0; fd < 3; ++fd)
        QCOMPARE(linkText(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)), QString("/dev/null"));
    QCOMPARE(linkText(QStringLiteral("/proc/%1/cwd").arg(pid)), QString("/"));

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
    QVERIFY(countLogLines(kInfoLog, logger,
                          program == "pevrin" ? "Check Tavik iniciado." : "Tavik 3.1.18.") == 1);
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
    // A command that starts nothing leaves nothing behind: no lock, no socket, no log.
    QCOMPARE(QDir("/var/tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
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

    // Another user reaches neither the socket file (owner-only) nor, when its mode is opened
    // up, the service itself: the peer's user is checked.
    Result denied = run(executable, {"-t"}, true);
    QCOMPARE(denied.code, 1);
    QVERIFY2(denied.err.startsWith("Permission denied"), qPrintable(denied.err));
    QCOMPARE(::chmod(QFile::encodeName(socket).constData(), 0666), 0);
    denied = run(executable, {"-t"}, true);
    QCOMPARE(denied.code, 1);
    QVERIFY2(denied.err.startsWith("Permission denied"), qPrintable(denied.err));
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
        << "linked lock" << 1 << "Cannot open /var/tmp/TavikDaemon.lock: ";
    QTest::newRow("lock of another user") << "foreign lock" << 1 << "/var/tmp/TavikDaemon.lock";
    QTest::newRow("folder on the socket path")
        << "socket folder" << 1
        << "Cannot listen on /var/tmp/TavikDaemon.control: a folder is in the way.\n";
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

    if (setup == "stale") {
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
    // With the service not running, whoever may write to /var/tmp can put a listener at the
    // control socket's path that answers "ok" to everything. The command line must not talk to
    // it, nor report a stop that never happened.
    QFETCH(QString, setup);
    const QString executable = kMainFolder + "tavik-service";
    const QString socket = socketPath("TavikDaemon");
    const QString listenAt = setup == "link" ? QStringLiteral("/var/tmp/other.socket") : socket;
    const QString received = m_root.filePath("received");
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
        << "Starting tavik-service: failed: Cannot listen on /var/tmp/TavikDaemon.control: a "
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
    const QString events = m_root.filePath("events");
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
    const QString events = m_root.filePath("events");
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
