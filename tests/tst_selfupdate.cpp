// The self-update of the agent service, whole programs inside private mount and PID namespaces:
// the real tavik-service and pevrin on their framework, the real init script behind a recording
// stand-in over /etc/init.d, a recording stand-in over killall that runs the real one (the agent
// signals its own processes by id, so no killall line may show), the settings store over
// /etc/xdg, an empty /run, and the test authority as the only trusted one over /etc/ssl/certs.
// The test manager lists a new agent service program with its hash on a real HTTP download
// server; the running service downloads it, stops itself, and the watchdog installs it and starts
// it through the init script. The new program is the same build with bytes appended, told apart
// by the MD5 of what the running process executes. Namesakes of the agent's programs, run by the
// user nobody, stay up throughout.
//
// The test chooses when the service ticks (the installer's forced-collection request), so that
// its stop falls well before the watchdog's first pass, a minute after the watchdog's start,
// however loaded the machine.
#include "ctavik.h"
#include "namespaces.h"
#include "testmodules.h"
#include "testservers.h"
#include "testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestModules;

namespace {

const char kTimer[] = "Tavik Daemon (Timer)";
const char kWatchdog[] = "Check Tavik";
const QString kStopLine = QStringLiteral("Atualização do serviço necessária.");
const QString kWaitingLine = QStringLiteral(
    "[Error] Atualização do serviço aguardando: pevrin não está em execução para instalá-la.");
// A tick: the manager exchange, the download, the drop folder.
const int kTickBoundMs = 40000;
// The service ends this soon after its stop.
const int kPromptEndMs = 5000;
// The watchdog's first pass comes 60000 ms after its start.
const int kPassBoundMs = 60000 + 60000;
// The init script's start of the new program after that pass installed it.
const int kNewRunsBoundMs = 30000;

} // namespace

class TestSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void serviceReplacedThroughTheWatchdog();

private:
    QString main(const QString &name = QString()) const { return m_root.filePath("main/") + name; }
    QStringList logLines(const char *file, const char *logger) const
    {
        return logTexts(main("Logs/") + file, logger);
    }
    int timerLines(const QString &text) const { return logLines("tavik.log", kTimer).count(text); }
    bool shell(const QString &command);
    bool forceTick();
    QStringList commands() const
    {
        return TestUtil::readText(m_root.filePath("commands.log")).split('\n', Qt::SkipEmptyParts);
    }
    // The agent's processes of that name: the namesakes left out.
    QList<qint64> agentProcesses(const QString &name) const;
    qint64 settledAgent(const QString &name, const QString &md5) const;
    QString diagnostics() const;

    QTemporaryDir m_root;
    TestCertificates m_certificates;
    TestManager m_manager;
    TestDownloadServer m_http;
    QStringList m_mounts;
    QList<qint64> m_namesakes;
};

bool TestSelfUpdate::shell(const QString &command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("/bin/sh", {"-c", command});
    const bool ok = process.waitForFinished(60000) && process.exitCode() == 0;
    if (!ok)
        qWarning("%s: %s", qPrintable(command), process.readAll().constData());
    return ok;
}

// Asks the running service for a tick with the installer's forced-collection request; a service
// just started may not listen yet.
bool TestSelfUpdate::forceTick()
{
    const QDeadlineTimer deadline(10000);
    for (;;) {
        QProcess installer;
        installer.setProcessChannelMode(QProcess::MergedChannels);
        installer.start(TAVIK_BINARY_DIR "/install-tavik/install-tavik", {"-forcaColeta"});
        if (installer.waitForFinished(30000) && installer.exitStatus() == QProcess::NormalExit &&
            installer.exitCode() == 0)
            return true;
        if (deadline.hasExpired()) {
            qWarning("install-tavik -forcaColeta: %s", installer.readAll().constData());
            return false;
        }
        QTest::qWait(200);
    }
}

QList<qint64> TestSelfUpdate::agentProcesses(const QString &name) const
{
    QList<qint64> pids = processesNamed(name);
    for (const qint64 namesake : m_namesakes)
        pids.removeAll(namesake);
    return pids;
}

// The one agent process of that name once it is a settled daemon running the program whose MD5
// is md5 (its starter and the child that detached it carry the name for a while), or 0.
qint64 TestSelfUpdate::settledAgent(const QString &name, const QString &md5) const
{
    const QList<qint64> pids = agentProcesses(name);
    if (pids.size() != 1)
        return 0;
    const QString proc = QString("/proc/%1/").arg(pids.first());
    if (TestUtil::statusField(proc + "status", "PPid") != 1 ||
        md5Of(TestUtil::readFile(proc + "exe")) != md5)
        return 0;
    return pids.first();
}

QString TestSelfUpdate::diagnostics() const
{
    return commands().join('\n') + '\n' + logLines("tavik.log", kTimer).join('\n') + '\n' +
           logLines("tavik_error.log", kTimer).join('\n') + '\n' +
           logLines("tavik.log", kWatchdog).join('\n') + '\n' +
           logLines("tavik_error.log", kWatchdog).join('\n');
}

void TestSelfUpdate::initTestCase()
{
    QVERIFY(::getenv("TAVIK_SELFUPDATE_NAMESPACE"));
    ::umask(022);
    QVERIFY(m_root.isValid());
    QVERIFY(QFile::setPermissions(m_root.path(), kProgram));
    const QDir root(m_root.path());
    for (const char *folder :
         {"main/temp", "xdg", "initd", "real", "certs", "servidor/modulos", "nobody"})
        QVERIFY(root.mkpath(folder));

    QVERIFY(TestNamespaces::memoryFolderOver("/run", "mode=0755"));
    m_mounts << "/run";
    // A killall that a daemon ran (with the init script's PATH) would show: the stand-in lies
    // over the real program, which it runs from a copy.
    const QString realKillall = root.filePath("real/killall");
    QVERIFY(QFile::copy("/usr/bin/killall", realKillall));
    QVERIFY(QFile::copy(TAVIK_TESTS_DIR "/../packaging/tavik3", root.filePath("real/tavik3")));
    QVERIFY(QFile::copy(TAVIK_TESTS_DIR "/fakebin/tavik3", root.filePath("initd/tavik3")));
    for (const char *program : {"real/killall", "real/tavik3", "initd/tavik3"})
        QVERIFY(QFile::setPermissions(root.filePath(program), kProgram));
    const QList<QPair<QString, QString>> binds = {
        {root.filePath("xdg"), "/etc/xdg"},
        {root.filePath("initd"), "/etc/init.d"},
        {root.filePath("certs"), "/etc/ssl/certs"},
        {TAVIK_TESTS_DIR "/fakebin/killall", "/usr/bin/killall"}};
    for (const auto &bind : binds) {
        QVERIFY(TestNamespaces::bindOrWarn(bind.first, bind.second));
        m_mounts << bind.second;
    }
    // Both daemons and what they run inherit these.
    qputenv("TAVIK_FAKE_LOG", QFile::encodeName(root.filePath("commands.log")));
    qputenv("TAVIK_KILLALL_REAL", QFile::encodeName(realKillall));
    qputenv("TAVIK_REAL_INIT", QFile::encodeName(root.filePath("real/tavik3")));

    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorString()));
    QVERIFY(m_certificates.writeTrustFolder("/etc/ssl/certs"));
    QVERIFY2(m_manager.startTls(m_certificates), qPrintable(m_manager.errorString()));
    QVERIFY2(m_http.startHttp(root.filePath("servidor")), qPrintable(m_http.errorString()));
}

void TestSelfUpdate::cleanupTestCase()
{
    // Everything else in this PID namespace was started by the test: the daemons and what they
    // ran.
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && pid != 1 && pid != ::getpid())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
}

void TestSelfUpdate::serviceReplacedThroughTheWatchdog()
{
    const QByteArray current = TestUtil::readFile(TAVIK_BINARY_DIR "/service/tavik-service");
    QVERIFY(!current.isEmpty());
    const QByteArray next = current + "\nnew agent service build\n";
    QVERIFY(writeProgram(main("tavik-service"), current));
    QVERIFY(QFile::copy(TAVIK_BINARY_DIR "/watchdog/pevrin", main("pevrin")));
    QVERIFY(TestUtil::writeFile(m_root.filePath("servidor/modulos/tavik-service"), next));

    const QJsonArray modules{module("tavik-service", md5Of(next))};
    QJsonObject document = config(modules, downloadMethod("http", m_http.address(), "modulos"));
    QJsonObject agent = document.value("agentcomputer").toObject();
    agent.insert("applicationUrl", m_manager.address());
    agent.insert("configuracoes", QJsonObject{{"nu_intervalo_exec", "1"}});
    agent.insert("actions", QJsonObject{{"col_hard", false}, {"col_soft", false}});
    document.insert("agentcomputer", agent);
    const QJsonObject ok{{"ok", true}};
    QVERIFY(m_manager.setScript(
        {{"/ws/neo/getLogin", TestManager::jsonAnswer(QJsonObject{{"session", "s-1"}})},
         {"/ws/neo/getTest", TestManager::jsonAnswer(QJsonObject{{"teste", "ok"}})},
         {"/ws/neo/config", TestManager::jsonAnswer(document)},
         {"/ws/neo/mapa/config", TestManager::jsonAnswer(QJsonObject{{"col_patr", false}})},
         {"/ws/neo/coleta", TestManager::jsonAnswer(ok)},
         {"/ws/neo/modifications", TestManager::jsonAnswer(ok)},
         {"/ws/neo/log", TestManager::jsonAnswer(ok)}}));

    // As the installer leaves a machine: the settings, the first configuration document (with
    // the hash of the program it installed), the agent service started by the init script.
    QJsonObject first = document;
    agent.insert("modulos",
                 QJsonObject{{"tavik", QJsonArray{module("tavik-service", md5Of(current))}}});
    first.insert("agentcomputer", agent);
    QVERIFY(CTavik::setJsonToFile(first, main("getConfig.json"), true));
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_root.filePath("main")));
    QVERIFY(TestUtil::setAgentSetting("applicationUrl", m_manager.address()));
    QVERIFY(TestUtil::setAgentSetting("usuario", "agente"));
    QVERIFY(TestUtil::setAgentSetting("password", "Pw-selfupdate"));

    // The user nobody runs programs of the agent's names (copies of sleep) from a folder of its
    // own: neither the stop nor the install may touch them, and that pevrin is no watchdog.
    for (const char *name : {"tavik-service", "pevrin"}) {
        const qint64 pid = startProgram(m_root.filePath("nobody/") + name, asNobody());
        QVERIFY(pid);
        m_namesakes << pid;
    }

    QVERIFY(shell("/etc/init.d/tavik3 start"));
    qint64 service = 0;
    QVERIFY2(
        QTest::qWaitFor([&]() { return (service = settledAgent("tavik-service", md5Of(current))); },
                        10000),
        qPrintable(diagnostics()));

    // Without the agent's watchdog nobody would install the new program: the service downloads it
    // into the drop folder, says the update waits, and stays up.
    QVERIFY(forceTick());
    QVERIFY2(QTest::qWaitFor(
                 [&]() {
                     return TestUtil::logEntries(main("Logs/tavik_error.log"), kTimer)
                         .contains(kWaitingLine);
                 },
                 kTickBoundMs),
             qPrintable(diagnostics()));
    const int stopLines = timerLines(kStopLine);
    QCOMPARE(stopLines, 1);
    // A stop would follow the line at once.
    QTest::qWait(2000);
    QVERIFY(runs(service));
    QCOMPARE(TestUtil::readFile(main("temp/tavik-service")), next);
    QCOMPARE(TestUtil::readFile(main("tavik-service")), current);
    QCOMPARE(commands(), QStringList({"/etc/init.d/tavik3 start"}));

    QVERIFY(shell(CTavik::shellQuote(main("pevrin"))));
    qint64 watchdog = 0;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            return (watchdog = settledAgent("pevrin", md5Of(TestUtil::readFile(main("pevrin")))));
        },
        10000));
    QElapsedTimer sinceWatchdog;
    sinceWatchdog.start();

    // With the watchdog up, the tick the test asks for now stops the service, long before the
    // watchdog's first pass: the service ends by itself, promptly.
    QVERIFY(forceTick());
    QVERIFY2(QTest::qWaitFor([&]() { return timerLines(kStopLine) > stopLines; }, kTickBoundMs),
             qPrintable(diagnostics()));
    QElapsedTimer sinceStop;
    sinceStop.start();
    const bool ended = QTest::qWaitFor([&]() { return !runs(service); }, 2 * kPromptEndMs);
    const qint64 endedMs = sinceStop.elapsed();
    QVERIFY2(ended && endedMs <= kPromptEndMs,
             qPrintable(QString::number(endedMs) + " ms\n" + diagnostics()));
    // The watchdog's pass had not come yet: the service was not killed by it, and the watchdog,
    // not the service, installs the new program.
    const QString installed = "Módulo \"" + main() + "/temp/tavik-service\" atualizado.";
    QVERIFY2(!logLines("tavik.log", kWatchdog).contains(installed),
             qPrintable(QString::number(sinceWatchdog.elapsed()) + '\n' + diagnostics()));
    QCOMPARE(TestUtil::readFile(main("tavik-service")), current);
    QCOMPARE(TestUtil::readFile(main("temp/tavik-service")), next);
    // The init script's stop runs on its own while the service quits; then no agent service is
    // left.
    QTRY_COMPARE_WITH_TIMEOUT(
        commands(), QStringList({"/etc/init.d/tavik3 start", "/etc/init.d/tavik3 stop"}), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(agentProcesses("tavik-service"), QList<qint64>(), 30000);

    // The watchdog's pass installs the new program and starts it through the init script.
    const int passLeftMs = qMax(0, kPassBoundMs - int(sinceWatchdog.elapsed()));
    QVERIFY2(QTest::qWaitFor([&]() { return logLines("tavik.log", kWatchdog).contains(installed); },
                             passLeftMs),
             qPrintable(diagnostics()));
    qint64 updated = 0;
    QVERIFY2(
        QTest::qWaitFor([&]() { return (updated = settledAgent("tavik-service", md5Of(next))); },
                        kNewRunsBoundMs),
        qPrintable(diagnostics()));
    QVERIFY(updated != service);

    // Afterwards: one agent service running the new bytes, the one watchdog, the drop folder
    // empty, the namesakes untouched.
    QCOMPARE(agentProcesses("tavik-service"), QList<qint64>{updated});
    QCOMPARE(agentProcesses("pevrin"), QList<qint64>{watchdog});
    QCOMPARE(TestUtil::readFile(main("tavik-service")), next);
    QVERIFY(QDir(main("temp")).isEmpty());
    for (const qint64 namesake : m_namesakes)
        QVERIFY(runs(namesake));
    QCOMPARE(commands(), QStringList({"/etc/init.d/tavik3 start", "/etc/init.d/tavik3 stop",
                                      "/etc/init.d/tavik3 start"}));
    QCOMPARE(logLines("tavik.log", "CheckModules").count("tavik-service baixado com sucesso!"), 1);
}

TAVIK_PID_NAMESPACE_TEST_MAIN(TestSelfUpdate, "TAVIK_SELFUPDATE_NAMESPACE")
#include "tst_selfupdate.moc"
