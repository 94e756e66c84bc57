// What an unprivileged local user, or another container, can do against an enrolled agent, with
// the four real programs on the private machine of agentmachine.h: namesakes of the collector and
// of the agent service (copies of sleep run by the user nobody, and by root in another PID
// namespace), the forced-collection name taken in the temporary folder, and a root shell with a
// temporary folder of its own. The agent still collects, the watchdog still restarts the service,
// the forced collection still arrives, and uninstall ends only the agent's own processes.
//
// Every program of the agent runs under strace from enrolment to uninstall: no path it creates,
// reads or follows lies in a folder that another user may write to.
#include "agentmachine.h"

#include <QDateTime>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace TestModules;

namespace {

const char kNamespaceMark[] = "TAVIK_LOCALUSER_NAMESPACE";
const QString kMain = AgentMachine::mainFolder();
const QString kColeta = QStringLiteral("/ws/neo/coleta");
// The first tick and each watchdog pass come a minute apart: two periods and the work around.
const int kMinuteBoundMs = 150000;

// Whether someone but root may create, remove or rename entries in the folder at path.
bool othersMayWrite(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return (info.st_mode & S_IWOTH) || ((info.st_mode & S_IWGRP) && info.st_gid != 0) ||
           ((info.st_mode & S_IWUSR) && info.st_uid != 0);
}

// Whether the path lies where another user could plant or swap what it names: its folder, or a
// folder above it that is not sticky, may be written to by someone but root; or it names such a
// folder itself.
bool exposed(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    // Not a file-system path (a pipe or socket a descriptor stands for).
    if (!clean.startsWith(QLatin1Char('/')))
        return false;
    if (othersMayWrite(clean))
        return true;
    QString folder = QFileInfo(clean).path();
    bool direct = true;
    while (true) {
        struct stat info;
        const bool sticky =
            ::stat(QFile::encodeName(folder).constData(), &info) == 0 && (info.st_mode & S_ISVTX);
        if (othersMayWrite(folder) && (direct || !sticky))
            return true;
        if (folder == QLatin1String("/"))
            return false;
        folder = QFileInfo(folder).path();
        direct = false;
    }
}

// The agent's programs and the shells they run; the system tools they call are not theirs.
bool agentProgram(const QString &program)
{
    static const QStringList names{"install-tavik", "tavik-service", "nuvelto", "pevrin", "tavik3"};
    return names.contains(QFileInfo(program).fileName()) || program == QLatin1String("/bin/sh");
}

// Whether the path is the test's own checkout or build (where the tester put the programs it
// starts), inside one, or a folder above one: wherever they lie, that is not the agent's choice.
bool testTree(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    for (const QString &tree :
         {QDir::cleanPath(TAVIK_BINARY_DIR), QDir::cleanPath(TAVIK_TESTS_DIR "/..")}) {
        if (clean == tree || clean.startsWith(tree + QLatin1Char('/')) ||
            tree.startsWith(clean == QLatin1String("/") ? clean : clean + QLatin1Char('/')))
            return true;
    }
    return false;
}

// The paths that the agent's processes named in a trace of "strace -f -y", each with the call,
// when they lie where another user may write. Relative paths are resolved against the process's
// folder, followed through chdir and inherited by its children.
QStringList exposedPaths(const QString &traceFile, const QString &firstProgram,
                         const QString &firstFolder)
{
    static const QRegularExpression call(
        QStringLiteral("^(\\d+) +(?:<\\.\\.\\. )?([a-z0-9_]+)(?: resumed>|\\()(.*)$"));
    static const QRegularExpression quoted(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    static const QRegularExpression result(QStringLiteral("\\) += (\\d+)"));
    static const QRegularExpression dirFd(QStringLiteral("^\\d+<([^>]*)>, \""));
    static const QStringList twoPaths{"rename", "renameat", "renameat2", "link",
                                      "linkat", "symlink",  "symlinkat"};
    static const QStringList starts{"clone", "clone3", "fork", "vfork"};
    const QStringList lines =
        TestUtil::readText(traceFile).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A child may show before its parent's call returns: its parent first.
    QMap<QString, QString> parent;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = call.match(line);
        const QRegularExpressionMatch returned = result.match(match.captured(3));
        if (match.hasMatch() && starts.contains(match.captured(2)) && returned.hasMatch())
            parent.insert(returned.captured(1), match.captured(1));
    }
    QMap<QString, QString> program, folder, pending;
    QStringList found;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = call.match(line);
        if (!match.hasMatch())
            continue;
        const QString pid = match.captured(1);
        const QString name = match.captured(2);
        const QString rest = match.captured(3);
        if (!program.contains(pid)) {
            const QString from = parent.value(pid);
            program.insert(pid, program.value(from, firstProgram));
            folder.insert(pid, folder.value(from, firstFolder));
        }
        // getcwd names no path it follows.
        if (starts.contains(name) || name == "getcwd")
            continue;
        QStringList paths;
        QRegularExpressionMatchIterator strings = quoted.globalMatch(rest);
        while (strings.hasNext() && paths.size() < (twoPaths.contains(name) ? 2 : 1))
            paths << strings.next().captured(1);
        if (name == "bind" || name == "connect") {
            const int at = rest.indexOf(QLatin1String("sun_path=\""));
            paths = at < 0 ? QStringList()
                           : QStringList{rest.mid(at + 10).section(QLatin1Char('"'), 0, 0)};
        }
        const QRegularExpressionMatch relativeTo = dirFd.match(rest);
        for (QString &path : paths) {
            if (path.startsWith(QLatin1Char('/')))
                continue;
            path = (relativeTo.hasMatch() ? relativeTo.captured(1) : folder.value(pid)) +
                   QLatin1Char('/') + path;
        }
        if (name == "execve") {
            // The call's path is the old program's doing; what follows is the new one's.
            if (!paths.isEmpty() && agentProgram(program.value(pid)) && !testTree(paths.first()) &&
                exposed(paths.first()))
                found << line;
            if (rest.contains(QLatin1String("<unfinished")) && !paths.isEmpty())
                pending.insert(pid, paths.first());
            else if (rest.endsWith(QLatin1String("= 0")))
                program.insert(pid, paths.isEmpty() ? pending.value(pid) : paths.first());
            continue;
        }
        if (name == "chdir" && rest.endsWith(QLatin1String("= 0")) && !paths.isEmpty())
            folder.insert(pid, QDir::cleanPath(paths.first()));
        if (!agentProgram(program.value(pid)))
            continue;
        for (const QString &path : paths) {
            // Its own working folder is the one whoever started it chose.
            if (!path.isEmpty() && QDir::cleanPath(path) != QDir::cleanPath(folder.value(pid)) &&
                !testTree(path) && exposed(path))
                found << line;
        }
    }
    return found;
}

// "strace" over a command of the agent and everything it starts, into traceFile.
QStringList traced(const QString &traceFile, const QStringList &command)
{
    // "-I 1": a terminate signal detaches it from what it traces, which goes on.
    return QStringList{"-I",      "1",    "-f",
                       "-qq",     "-y",   "--seccomp-bpf",
                       "-s",      "4096", "-o",
                       traceFile, "-e",   "trace=%file,bind,connect,clone,clone3,fork,vfork",
                       "--"} +
           command;
}

// The environment of a traced run: a leak check cannot run under a tracer, so a sanitizer build
// leaves it out there.
QProcessEnvironment tracedEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
    return environment;
}

} // namespace

class TestLocalUser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // One scenario, in order.
    void enrolmentWithNamesakesAround();
    void collectorRunsDespiteNamesakes();
    void forcedCollectionDespiteSquatterAndOwnTemp();
    void watchdogRestartsDespiteNamesakes();
    void noPathOpenToOtherUsers();
    void uninstallEndsOnlyTheAgent();

private:
    AgentMachine m_machine;
    QProcess m_trace;
    QList<qint64> m_namesakes;
    QProcess m_squatter;
    qint64 m_servicePid = 0;
};

void TestLocalUser::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    QVERIFY(!QStandardPaths::findExecutable("strace").isEmpty());
    QVERIFY(m_machine.setUp());
    m_machine.setModules({"tavik-service", "nuvelto", "pevrin"});
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    QVERIFY(
        m_machine.publish("nuvelto", TestUtil::readFile(TAVIK_BINARY_DIR "/collector/nuvelto")));
    QVERIFY(m_machine.publish("pevrin", TestUtil::readFile(TAVIK_BINARY_DIR "/watchdog/pevrin")));

    // Before the agent is there: the user nobody listens under the forced-collection name in the
    // temporary folder, and namesakes of the collector and of the service run, the user's and
    // another container's.
    m_squatter.start("setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                      "import socket, sys\n"
                      "s = socket.socket(socket.AF_UNIX)\n"
                      "s.bind('/tmp/TavikDaemon')\n"
                      "s.listen(5)\n"
                      "print('ready', flush=True)\n"
                      "sys.stdin.read()\n"
                      "s.setblocking(False)\n"
                      "try:\n"
                      "    s.accept(); print('reached', flush=True)\n"
                      "except BlockingIOError:\n"
                      "    print('untouched', flush=True)\n"});
    // The line may come in more than one write: wait for all of it.
    QTRY_VERIFY_WITH_TIMEOUT(m_squatter.canReadLine(), 10000);
    QCOMPARE(m_squatter.readLine(), QByteArray("ready\n"));
    for (const QString &folder :
         {QStringLiteral("/tmp/nobody"), QStringLiteral("/tmp/container")}) {
        QVERIFY(QDir().mkpath(folder) && QFile::setPermissions(folder, kProgram));
        for (const char *name : {"nuvelto", "tavik-service"}) {
            const qint64 pid =
                startProgram(folder + "/" + name,
                             folder.endsWith("nobody") ? asNobody() : inOtherPidNamespace());
            QVERIFY(pid > 0);
            m_namesakes << pid;
        }
    }
}

void TestLocalUser::cleanupTestCase()
{
    if (m_trace.state() != QProcess::NotRunning) {
        m_trace.terminate();
        m_trace.waitForFinished(10000);
    }
    for (const qint64 pid : m_namesakes)
        ::kill(pid_t(pid), SIGKILL);
    m_squatter.kill();
    m_squatter.waitForFinished(5000);
    m_machine.tearDown();
}

void TestLocalUser::enrolmentWithNamesakesAround()
{
    // The trace follows the installer into the service it starts, the collector and the
    // watchdog the service runs, and the watchdog's own starts of the service.
    m_trace.setWorkingDirectory(m_machine.path(""));
    m_trace.setProcessEnvironment(tracedEnvironment());
    m_trace.setProcessChannelMode(QProcess::MergedChannels);
    m_trace.start("strace", traced(m_machine.path("agent.trace"),
                                   {TAVIK_BINARY_DIR "/install-tavik/install-tavik",
                                    "-host=https://" + m_machine.manager().address() + "/",
                                    "-user=agente", "-pass=Pw local 93c1"}));
    QVERIFY(m_trace.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT((m_servicePid = processRunning(kMain + "tavik-service")) != 0, 120000);
    QCOMPARE(CTavik::getJsonFromFile(kMain + "getConfig.json"), m_machine.configuration());
}

void TestLocalUser::collectorRunsDespiteNamesakes()
{
    // The first tick runs the collector, although processes named nuvelto run, and uploads what
    // it collected.
    const int mark = m_machine.manager().requests().size();
    QTRY_VERIFY2_WITH_TIMEOUT(!m_machine.requestsSince(mark, kColeta).isEmpty(),
                              qPrintable(AgentMachine::diagnostics()), kMinuteBoundMs);
    const QJsonObject coleta = AgentMachine::bodyOf(m_machine.requestsSince(mark, kColeta).first());
    QCOMPARE(coleta.value("hardware").toObject().value("Win32_Processor").isObject(), true);
    QVERIFY(!TestModules::logTexts(kMain + "Logs/tavik.log", "Nuvelto").isEmpty());
    QVERIFY(processRunning(kMain + "pevrin"));
}

void TestLocalUser::forcedCollectionDespiteSquatterAndOwnTemp()
{
    // A root shell whose TMPDIR names a folder of its own.
    QVERIFY(QDir().mkpath(m_machine.path("roots-tmp")));
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(m_machine.path("roots-tmp")));
    const QDateTime before = QFileInfo(kMain + "coleta.json").lastModified();
    const bool arrived = m_machine.forceCollection();
    qputenv("TMPDIR", saved);
    QVERIFY2(arrived, qPrintable(AgentMachine::diagnostics()));
    // The collector ran again for it.
    QVERIFY(QFileInfo(kMain + "coleta.json").lastModified() > before);
    QVERIFY(!AgentMachine::logLines("tavik_error.log", "Tavik Daemon (Socket Listener)")
                 .contains("Erro ao iniciar escuta de socket."));
    m_squatter.closeWriteChannel();
    QVERIFY(m_squatter.waitForFinished(10000));
    QCOMPARE(m_squatter.readAll(), QByteArray("untouched\n"));
}

void TestLocalUser::watchdogRestartsDespiteNamesakes()
{
    // The daemon, not the command that started it.
    QVERIFY((m_servicePid = processRunning(kMain + "tavik-service")) != 0);
    QVERIFY(::kill(pid_t(m_servicePid), SIGKILL) == 0);
    QVERIFY(ends(m_servicePid));
    qint64 restarted = 0;
    QTRY_VERIFY2_WITH_TIMEOUT((restarted = processRunning(kMain + "tavik-service")) != 0,
                              qPrintable(AgentMachine::diagnostics()), kMinuteBoundMs);
    QVERIFY(restarted != m_servicePid);
    m_servicePid = restarted;
    for (const qint64 pid : m_namesakes)
        QVERIFY(runs(pid));
}

void TestLocalUser::noPathOpenToOtherUsers()
{
    // Detaches from the daemons, which go on.
    m_trace.terminate();
    QVERIFY(m_trace.waitForFinished(30000));
    QVERIFY(runs(m_servicePid));
    const QString trace = m_machine.path("agent.trace");
    // The trace saw the whole life: enrolment, the collector's dump, the watchdog's start of the
    // service.
    const QString text = TestUtil::readText(trace);
    QVERIFY(text.contains("lshwJson.json"));
    QVERIFY(text.contains("/etc/init.d/tavik3"));
    const QStringList found =
        exposedPaths(trace, TAVIK_BINARY_DIR "/install-tavik/install-tavik", m_machine.path(""));
    QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
}

void TestLocalUser::uninstallEndsOnlyTheAgent()
{
    QProcess uninstall;
    uninstall.setWorkingDirectory(m_machine.path(""));
    uninstall.setProcessEnvironment(tracedEnvironment());
    uninstall.start("strace",
                    traced(m_machine.path("uninstall.trace"),
                           {TAVIK_BINARY_DIR "/install-tavik/install-tavik", "-uninstall"}));
    QVERIFY(uninstall.waitForFinished(120000));
    QCOMPARE(uninstall.exitCode(), 0);
    for (const char *program : {"tavik-service", "nuvelto", "pevrin"})
        QTRY_VERIFY2_WITH_TIMEOUT(!processRunning(kMain + program), program, 10000);
    // The namesakes are none of the agent's.
    for (const qint64 pid : m_namesakes)
        QVERIFY(runs(pid));
    const QStringList found =
        exposedPaths(m_machine.path("uninstall.trace"),
                     TAVIK_BINARY_DIR "/install-tavik/install-tavik", m_machine.path(""));
    QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
}

TAVIK_AGENT_MACHINE_TEST_MAIN(TestLocalUser, kNamespaceMark)
#include "tst_localuser.moc"
