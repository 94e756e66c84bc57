// The agent's whole life on one machine, with the four real programs: enrolment by install-tavik,
// the agent service's first tick and its uploads, a forced collection, a package change seen as a
// difference upload, a new module build picked up and verified, a self-update of tavik-service
// through the drop folder and the watchdog, the watchdog bringing back a killed service,
// configure and uninstall.
//
// Everything runs on the private machine of agentmachine.h: real daemons through the real init
// script, fake system tools that print fixtures, the test manager over HTTPS and a real download
// server.
#include "agentmachine.h"

#include <QDate>
#include <QDirIterator>

using namespace TestModules;

namespace {

const char kNamespaceMark[] = "TAVIK_LIFECYCLE_NAMESPACE";
const QString kMain = AgentMachine::mainFolder();
const QString kSettingsFile = AgentMachine::settingsFile();
const QString kPassword = QStringLiteral("Pw lifecycle 7f3a");
const QString kNewPassword = QStringLiteral("Pw renovada 51d0");

const QString kLogin = QStringLiteral("/ws/neo/getLogin");
const QString kTest = QStringLiteral("/ws/neo/getTest");
const QString kConfig = QStringLiteral("/ws/neo/config");
const QString kColeta = QStringLiteral("/ws/neo/coleta");
const QString kDiff = QStringLiteral("/ws/neo/modifications");
const QString kLog = QStringLiteral("/ws/neo/log");

// The first tick comes a minute after the start and the watchdog passes every minute: each bound
// covers two of those periods and the work around them.
const int kMinuteBoundMs = 150000;

// The modules in the manager's list order: the service itself (never run), the collector, a small
// report module, the watchdog (started detached).
const QStringList kModules{"tavik-service", "nuvelto", "relatorio", "pevrin"};

QByteArray report(const char *version)
{
    return QByteArray("#!/bin/sh\necho ") + version + " >> relatorio.runs\n";
}

} // namespace

class TestLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // One scenario, in order: each step starts from the machine the previous one left.
    void enrolment();
    void firstTick();
    void forcedCollection();
    void packageChangeSentAsDifference();
    void newModuleVerifiedAndInstalled();
    void selfUpdateThroughTheWatchdog();
    void watchdogRestartsKilledService();
    void configure();
    void uninstall();

private:
    AgentMachine m_machine;
    qint64 m_servicePid = 0;
};

void TestLifecycle::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    QVERIFY(m_machine.setUp());
    m_machine.setModules(kModules);
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    QVERIFY(
        m_machine.publish("nuvelto", TestUtil::readFile(TAVIK_BINARY_DIR "/collector/nuvelto")));
    QVERIFY(m_machine.publish("relatorio", report("v1")));
    QVERIFY(m_machine.publish("pevrin", TestUtil::readFile(TAVIK_BINARY_DIR "/watchdog/pevrin")));
}

void TestLifecycle::cleanupTestCase()
{
    m_machine.tearDown();
}

void TestLifecycle::enrolment()
{
    const int mark = m_machine.manager().requests().size();
    const AgentMachine::Run run =
        m_machine.installer({"-host=https://" + m_machine.manager().address() + "/", "-user=agente",
                             "-pass=" + kPassword});
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.startsWith(" - - INSTALL TAVIK - -\nRealizando login...\n"),
             qPrintable(run.out));
    QVERIFY2(run.out.endsWith("Iniciando serviço...\nStarting tavik-service: done.\n"),
             qPrintable(run.out));
    QVERIFY(!run.out.contains(kPassword));

    QStringList paths;
    for (const QJsonObject &request : m_machine.requestsSince(mark))
        paths << request.value("path").toString();
    QCOMPARE(paths, QStringList({kLogin, kConfig}));
    const QSettings settings(kSettingsFile, QSettings::IniFormat);
    // The installer stores the address normalised.
    QCOMPARE(settings.value("applicationUrl").toString(), m_machine.manager().address());
    QCOMPARE(settings.value("usuario").toString(), QString("agente"));
    QCOMPARE(settings.value("password").toString(), kPassword);
    QCOMPARE(CTavik::getJsonFromFile(kMain + "getConfig.json"), m_machine.configuration());
    QCOMPARE(TestUtil::readFile(kMain + "tavik-service"), m_machine.serviceProgram());

    m_servicePid = AgentMachine::onlyProcess("tavik-service");
    QVERIFY(m_servicePid);
}

void TestLifecycle::firstTick()
{
    // A minute after the start: the exchange, the missing modules downloaded, the collector run,
    // the watchdog started, the full collection (no upload date yet) and the log tails.
    const int mark = m_machine.manager().requests().size();
    QTRY_VERIFY2_WITH_TIMEOUT(!m_machine.requestsSince(mark, kLog).isEmpty(),
                              qPrintable(AgentMachine::diagnostics()), kMinuteBoundMs);
    QStringList paths;
    for (const QJsonObject &request : m_machine.requestsSince(mark))
        paths << request.value("path").toString();
    QCOMPARE(paths, QStringList({kLogin, kTest, kConfig, kColeta, kLog}));

    for (const char *name : {"nuvelto", "relatorio", "pevrin"})
        QCOMPARE(md5Of(TestUtil::readFile(kMain + name)), m_machine.hashes().value(name));
    QCOMPARE(TestUtil::readText(kMain + "relatorio.runs"), QString("v1\n"));
    QVERIFY(AgentMachine::onlyProcess("pevrin", 10000));

    const QJsonObject coleta = AgentMachine::bodyOf(m_machine.requestsSince(mark, kColeta).first());
    QCOMPARE(coleta.keys(), QStringList({"computador", "hardware", "software"}));
    const QJsonObject computador = coleta.value("computador").toObject();
    QCOMPARE(computador.value("nmComputador").toString(), AgentMachine::hostName());
    QCOMPARE(computador.value("usuario").toString(), QString("bob"));
    QCOMPARE(computador.value("versaoAgente").toString(), QString("3.1.18"));
    QCOMPARE(computador.value("versaoNuvelto").toString(), QString("3.1.18"));
    const QJsonObject expected =
        QJsonDocument::fromJson(
            TestUtil::readFile(TAVIK_FIXTURES_DIR "/hardware/expected/notebook.json"))
            .object();
    const QJsonObject hardware = coleta.value("hardware").toObject();
    for (const char *section : {"Win32_Processor", "Win32_DiskDrive", "Win32_PhysicalMemory"})
        QVERIFY2(hardware.value(section) == expected.value(section),
                 QJsonDocument(hardware).toJson().constData());
    QCOMPARE(coleta.value("software").toObject(),
             QJsonDocument::fromJson(
                 TestUtil::readFile(TAVIK_FIXTURES_DIR "/software/debian/expected.json"))
                 .object());
    // What the collector wrote is what went out, the description collected afresh.
    QJsonObject written = CTavik::getJsonFromFile(kMain + "coleta.json");
    written.insert("computador", computador);
    QCOMPARE(coleta, written);

    const QSettings settings(kSettingsFile, QSettings::IniFormat);
    // The first collection is new and has no difference to owe: it goes alone, and is dated.
    QCOMPARE(settings.value("dataColetaEnviada").toString(),
             QDate::currentDate().toString("dd/MM/yyyy"));
    QVERIFY(!AgentMachine::timerLines().contains(
        "Falha durante envio de coleta. Verifique erro de log para mais informações."));
    QCOMPARE(settings.value("enviaColeta").toBool(), false);
    QCOMPARE(settings.value("enviaColetaDiff").toBool(), false);
    for (const char *name : {"nuvelto", "relatorio", "pevrin"})
        QCOMPARE(settings.value(name).toString(), m_machine.hashes().value(name));

    QStringList sent;
    for (const QJsonValue &entry : AgentMachine::bodyOf(m_machine.requestsSince(mark, kLog).first())
                                       .value("logInfo")
                                       .toArray())
        sent << entry.toObject().value("message").toString();
    QVERIFY2(sent.contains("[Info] {Tavik Daemon (Timer)} Coleta enviada com sucesso."),
             qPrintable(sent.join('\n')));
    // The collector installed nothing.
    QVERIFY(!QFileInfo::exists(m_machine.path("apt-get.log")));
}

void TestLifecycle::forcedCollection()
{
    const int mark = m_machine.manager().requests().size();
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
    // The listener served it, reading what had arrived without waiting: the request's bytes,
    // or nothing yet.
    const QStringList served = logTexts(kMain + "Logs/tavik.log", "Tavik Daemon (Socket Listener)");
    QCOMPARE(served.size(), 1);
    QVERIFY2(served.first() == "Pedido para coleta forçada recebido: Coletar" ||
                 served.first() == "Pedido para coleta forçada recebido: ",
             qPrintable(served.first()));
    // Nothing changed: the full collection goes anyway, and no difference.
    const QList<QJsonObject> uploads = m_machine.requestsSince(mark, kColeta);
    QVERIFY(!uploads.isEmpty());
    QCOMPARE(AgentMachine::bodyOf(uploads.last()).value("software").toObject().size(), 10);
    QVERIFY(m_machine.requestsSince(mark, kDiff).isEmpty());
    QVERIFY(!QFileInfo::exists(kMain + "coletaDiff.json"));
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).value("dataColetaEnviada").toString(),
             QDate::currentDate().toString("dd/MM/yyyy"));
}

void TestLifecycle::packageChangeSentAsDifference()
{
    // A package appears; the next timed tick (the interval is one minute) collects it and sends
    // the collection and its difference.
    QVERIFY(m_machine.addPackage());
    const int mark = m_machine.manager().requests().size();
    QTRY_VERIFY2_WITH_TIMEOUT(!m_machine.requestsSince(mark, kDiff).isEmpty(),
                              qPrintable(AgentMachine::diagnostics()), kMinuteBoundMs);

    const QJsonObject difference =
        AgentMachine::bodyOf(m_machine.requestsSince(mark, kDiff).first());
    QCOMPARE(difference.value("coletasInseridas").toObject().value("software").toObject(),
             QJsonObject({{"git", QJsonObject({{"name", "git"},
                                               {"publisher", "https://git-scm.com/"},
                                               {"url", "https://git-scm.com/"},
                                               {"version", "1:2.39.2-1.1"}})}}));
    QVERIFY(!difference.contains("coletasRetiradas"));
    QCOMPARE(difference.value("computador").toObject().value("nmComputador").toString(),
             AgentMachine::hostName());
    // The full collection went first, with the new package.
    const QList<QJsonObject> uploads = m_machine.requestsSince(mark, kColeta);
    QCOMPARE(uploads.size(), 1);
    QVERIFY(AgentMachine::bodyOf(uploads.first()).value("software").toObject().contains("git"));
    QTRY_COMPARE_WITH_TIMEOUT(QSettings(kSettingsFile, QSettings::IniFormat).value("enviaColeta"),
                              QVariant(false), 10000);
}

void TestLifecycle::newModuleVerifiedAndInstalled()
{
    // First a build whose bytes do not match the listed hash: refused, the old one stays.
    const QByteArray next = report("v2");
    QVERIFY(m_machine.publish("relatorio", report("v2 forged"), md5Of(next)));
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
    QVERIFY(!logTexts(kMain + "Logs/tavik_error.log", "CheckModules")
                 .filter(QRegularExpression("^#4 Falha ao baixar relatorio\\(http://"))
                 .isEmpty());
    QCOMPARE(TestUtil::readFile(kMain + "relatorio"), report("v1"));
    QVERIFY(!QFileInfo::exists(kMain + "temp/relatorio"));

    // Then the real one: downloaded into the drop folder, verified, installed at the tick's end,
    // run by the next tick.
    QVERIFY(m_machine.publish("relatorio", next));
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
    QTRY_COMPARE_WITH_TIMEOUT(TestUtil::readFile(kMain + "relatorio"), next, 10000);
    QVERIFY(logTexts(kMain + "Logs/tavik.log", "CheckModules")
                .contains("relatorio baixado com sucesso!"));
    QVERIFY(QDir(kMain + "temp").entryList(QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
    QVERIFY(TestUtil::readText(kMain + "relatorio.runs").endsWith("v2\n"));
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).value("relatorio").toString(),
             md5Of(next));
}

void TestLifecycle::selfUpdateThroughTheWatchdog()
{
    const QByteArray next = m_machine.serviceProgram() + "\nnew agent service build\n";
    QVERIFY(m_machine.publish("tavik-service", next));
    QVERIFY(m_machine.installer({"-forcaColeta"}).code == 0);

    // The service downloads the new program into the drop folder and stops itself; the
    // watchdog's next pass installs it and starts it through the init script.
    qint64 updated = 0;
    QElapsedTimer clock;
    clock.start();
    while (!updated && clock.elapsed() < kMinuteBoundMs) {
        updated = settledDaemon("tavik-service", md5Of(next));
        QTest::qWait(500);
    }
    QVERIFY2(updated, qPrintable(AgentMachine::diagnostics()));
    QVERIFY(!runs(m_servicePid));
    QCOMPARE(AgentMachine::onlyProcess("tavik-service"), updated);
    QCOMPARE(TestUtil::readFile(kMain + "tavik-service"), next);
    QVERIFY(QDir(kMain + "temp").entryList(QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(AgentMachine::timerLines().contains("Atualização do serviço necessária."));
    QVERIFY(logTexts(kMain + "Logs/tavik.log", "Check Tavik")
                .contains("Módulo \"" + kMain + "/temp/tavik-service\" atualizado."));
    QVERIFY(AgentMachine::onlyProcess("pevrin"));
    m_servicePid = updated;
    // The new service serves requests.
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
}

void TestLifecycle::watchdogRestartsKilledService()
{
    QVERIFY(::kill(static_cast<pid_t>(m_servicePid), SIGKILL) == 0);
    QVERIFY(ends(m_servicePid));
    // The watchdog's next pass starts it again: a third start of the service (enrolment,
    // self-update, now).
    QTRY_VERIFY_WITH_TIMEOUT(
        logTexts(kMain + "Logs/tavik.log", "Tavik Daemon").count("Tavik 3.1.18.") >= 3,
        kMinuteBoundMs);
    const qint64 killed = m_servicePid;
    m_servicePid = AgentMachine::onlyProcess("tavik-service");
    QVERIFY(m_servicePid && m_servicePid != killed);
    // Back in full: the stale socket of the killed one is taken over.
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
}

void TestLifecycle::configure()
{
    const AgentMachine::Run run =
        m_machine.installer({"-configure", "-user=outro", "-pass=" + kNewPassword});
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.contains("Usuário alterado para \"outro\"\nSenha alterada.\n"),
             qPrintable(run.out));
    QVERIFY(!run.out.contains(kNewPassword));
    const QSettings settings(kSettingsFile, QSettings::IniFormat);
    QCOMPARE(settings.value("usuario").toString(), QString("outro"));
    QCOMPARE(settings.value("password").toString(), kNewPassword);
    // As the service copied it from the configuration.
    QCOMPARE(settings.value("applicationUrl").toString(),
             "https://" + m_machine.manager().address() + "/");

    // The running service logs in with the new settings at its next tick.
    const int mark = m_machine.manager().requests().size();
    QVERIFY2(m_machine.forceCollection(), qPrintable(AgentMachine::diagnostics()));
    const QList<QJsonObject> logins = m_machine.requestsSince(mark, kLogin);
    QVERIFY(!logins.isEmpty());
    QCOMPARE(AgentMachine::bodyOf(logins.first()),
             QJsonObject({{"user", "outro"}, {"password", kNewPassword}}));
}

void TestLifecycle::uninstall()
{
    const AgentMachine::Run run = m_machine.installer({"-uninstall"});
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.endsWith("\nTavik desinstalado com sucesso.\n"), qPrintable(run.out));

    // No agent process is left, and none comes back.
    for (const char *name : {"tavik-service", "nuvelto", "pevrin"})
        QTRY_VERIFY2_WITH_TIMEOUT(processesNamed(name).isEmpty(), name, 10000);
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).allKeys(), QStringList());
    QCOMPARE(QDir(kMain).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                   QDir::NoDotAndDotDot),
             QStringList{"Logs"});

    // No secret in any log line, nor in any upload but the logins.
    QDirIterator files(kMain + "Logs", QDir::Files);
    while (files.hasNext()) {
        const QString text = TestUtil::readText(files.next());
        for (const QString &secret :
             {kPassword, kNewPassword, AgentMachine::cipherKey(), AgentMachine::downloadPassword()})
            QVERIFY2(!text.contains(secret), qPrintable(files.filePath()));
    }
    for (const QJsonObject &request : m_machine.manager().requests()) {
        const QString body = request.value("body").toString();
        QVERIFY(!body.contains(AgentMachine::cipherKey()) &&
                !body.contains(AgentMachine::downloadPassword()));
        if (request.value("path").toString() != kLogin)
            QVERIFY(!body.contains(kPassword) && !body.contains(kNewPassword));
    }
}

TAVIK_AGENT_MACHINE_TEST_MAIN(TestLifecycle, kNamespaceMark)

#include "tst_lifecycle.moc"
