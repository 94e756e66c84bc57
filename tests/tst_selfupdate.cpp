// The self-update of the agent service, whole programs inside private mount and PID namespaces:
// the real tavik-service and pevrin on their framework, the real init script behind a recording
// stand-in over /etc/init.d, a recording stand-in over killall that runs the real one, the
// settings store over /etc/xdg, an empty /run, and the test authority as the only trusted one
// over /etc/ssl/certs. The test manager lists a new agent service program with
// its hash on a real HTTP download server; the running service downloads it, stops itself, and
// the watchdog installs it and starts it through the init script. The new program is the same
// build with bytes appended, told apart by the MD5 of what the running process executes.
#include "ctavik.h"
#include "namespaces.h"
#include "testmodules.h"
#include "testservers.h"
#include "testutil.h"

#include <QDeadlineTimer>
#include <QDir>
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

// Both daemons tick every 60000 ms. The watchdog starts first and the service this long after
// it, so that the watchdog's first pass sees the old service running and its second one comes
// once the service has stopped itself (its stop command waits for the service, which waits for
// the command's 30-second limit): a pass in between would kill the service instead.
const int kServiceLagMs = 10000;
// The update needs one tick of the service and two passes of the watchdog.
const int kUpdateBoundMs = 200000;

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
    bool shell(const QString &command);
    QStringList commands() const
    {
        return TestUtil::readText(m_root.filePath("commands.log")).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir m_root;
    TestCertificates m_certificates;
    TestManager m_manager;
    TestDownloadServer m_http;
    QStringList m_mounts;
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

void TestSelfUpdate::initTestCase()
{
    QVERIFY(::getenv("TAVIK_SELFUPDATE_NAMESPACE"));
    ::umask(022);
    QVERIFY(m_root.isValid());
    QVERIFY(QFile::setPermissions(m_root.path(), kProgram));
    const QDir root(m_root.path());
    for (const char *folder : {"main/temp", "xdg", "initd", "real", "certs", "servidor/modulos"})
        QVERIFY(root.mkpath(folder));

    QVERIFY(TestNamespaces::memoryFolderOver("/run", "mode=0755"));
    m_mounts << "/run";
    // The daemons run killall by name with the init script's PATH, so the stand-in lies over
    // the real program, which it runs from a copy.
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

    QVERIFY(shell(CTavik::shellQuote(main("pevrin"))));
    QCOMPARE(processesNamed("pevrin").size(), 1);
    QTest::qWait(kServiceLagMs);
    QVERIFY(shell("/etc/init.d/tavik3 start"));
    const QList<qint64> before = processesNamed("tavik-service");
    QCOMPARE(before.size(), 1);

    // Bounded: the new program runs once a process of that name executes its bytes.
    const QDeadlineTimer deadline(kUpdateBoundMs);
    qint64 updated = 0;
    while (!updated && !deadline.hasExpired()) {
        updated = settledDaemon("tavik-service", md5Of(next));
        QTest::qWait(500);
    }
    QVERIFY2(updated, qPrintable(commands().join('\n') + '\n' +
                                 logLines("tavik.log", "Tavik Daemon (Timer)").join('\n') + '\n' +
                                 logLines("tavik_error.log", "Tavik Daemon (Timer)").join('\n') +
                                 '\n' + logLines("tavik_error.log", "Check Tavik").join('\n')));
    QVERIFY(!runs(before.first()));
    QCOMPARE(processesNamed("tavik-service"), QList<qint64>{updated});
    QCOMPARE(TestUtil::readFile(main("tavik-service")), next);
    QVERIFY(QDir(main("temp")).isEmpty());

    // The service downloaded the program into the drop folder and stopped itself; the watchdog
    // installed it without a kill, and it came back through the init script.
    QCOMPARE(commands(), QStringList({"/etc/init.d/tavik3 start", "killall -eq tavik-service",
                                      "/etc/init.d/tavik3 stop", "/etc/init.d/tavik3 start"}));
    QVERIFY(logLines("tavik.log", "CheckModules").contains("tavik-service baixado com sucesso!"));
    QVERIFY(logLines("tavik.log", "Tavik Daemon (Timer)")
                .contains("Atualização do serviço necessária."));
    QVERIFY(logLines("tavik.log", "Check Tavik")
                .contains("Módulo \"" + main() + "/temp/tavik-service\" atualizado."));
    QCOMPARE(processesNamed("pevrin").size(), 1);
}

TAVIK_PID_NAMESPACE_TEST_MAIN(TestSelfUpdate, "TAVIK_SELFUPDATE_NAMESPACE")
#include "tst_selfupdate.moc"
