// The agent while it is at work, with the four real programs on the private machine of
// agentmachine.h: uninstall while the service's tick is inside a module run (a slow module, the
// collector) and while a process of an agent program keeps coming back; and a new manager
// address set by configure while a tick waits for the old manager's answer, with a difference
// still owed to that manager. Ticks are driven by forced-collection requests; every wait is
// bounded.
#include "agentmachine.h"

#include <QRegularExpression>
#include <QScopeGuard>

using namespace TestModules;

namespace {

const char kNamespaceMark[] = "TAVIK_ATWORK_NAMESPACE";
const QString kMain = AgentMachine::mainFolder();
const QString kSettingsFile = AgentMachine::settingsFile();
const QString kPassword = QStringLiteral("Pw atwork 3b9d");
// A compiled module that runs for a minute and a half.
const QString kSlow = QStringLiteral("lento");
// Every program of the agent that may run on the machine.
const QStringList kAgentPrograms{"tavik-service", "nuvelto", "pevrin", kSlow};
const QString kHardwareTool = QStringLiteral(TAVIK_TESTS_DIR "/hardware/fakebin/tool");

const QString kLogin = QStringLiteral("/ws/neo/getLogin");
const QString kTest = QStringLiteral("/ws/neo/getTest");
const QString kConfig = QStringLiteral("/ws/neo/config");
const QString kColeta = QStringLiteral("/ws/neo/coleta");
const QString kDiff = QStringLiteral("/ws/neo/modifications");
const QString kLog = QStringLiteral("/ws/neo/log");

const QString kLogSent = QStringLiteral("Log enviado com sucesso.");
const QString kNoFurtherModule =
    QStringLiteral("Parada do serviço solicitada: nenhum outro módulo é iniciado.");
const QString kAddressKept = QStringLiteral(
    "Endereço do gerente alterado durante a comunicação; o novo endereço é mantido.");

// A tick whose exchanges each wait their full 10 seconds ends well within this.
const int kTickBoundMs = 90000;
// After uninstall: longer than the first tick of a service started again (a minute after its
// start) and than the watchdog's pass (every minute).
const int kWatchMs = 120000;
// How long the collector's processor tool takes in the row that catches the collector at work:
// less than the 30 seconds a command line may take.
const int kSlowToolSeconds = 20;
// How long the old manager takes to answer the test request, against 10 seconds of patience.
const int kSlowAnswerSeconds = 6;

QStringList paths(const QList<QJsonObject> &requests)
{
    QStringList found;
    for (const QJsonObject &request : requests)
        found << request.value("path").toString();
    return found;
}

QVariant setting(const QString &key)
{
    return QSettings(kSettingsFile, QSettings::IniFormat).value(key);
}

// "name (pid)" of every process of the agent's programs that runs.
QStringList agentProcesses()
{
    QStringList running;
    for (const QString &name : kAgentPrograms) {
        for (const qint64 pid : processesNamed(name))
            running << QStringLiteral("%1 (%2)").arg(name).arg(pid);
    }
    return running;
}

int moduleStarts()
{
    static const QRegularExpression started(QStringLiteral("^Thread iniciada em: "));
    return AgentMachine::logLines("tavik.log", "Tavik Daemon (Thread)").filter(started).size();
}

// The routes of a working manager at address, whose configuration names that address.
QJsonObject managerRoutes(QJsonObject configuration, const QString &address)
{
    QJsonObject agent = configuration.value("agentcomputer").toObject();
    agent.insert("applicationUrl", "https://" + address + "/");
    configuration.insert("agentcomputer", agent);
    const QJsonObject ok{{"ok", true}};
    return {{kLogin, TestManager::jsonAnswer(QJsonObject{
                         {"session", "s-2"}, {"chavecript", AgentMachine::cipherKey()}})},
            {kTest, TestManager::jsonAnswer(QJsonObject{{"teste", "ok"}})},
            {kConfig, TestManager::jsonAnswer(configuration)},
            {"/ws/neo/mapa/config", TestManager::jsonAnswer(QJsonObject{{"col_patr", false}})},
            {kColeta, TestManager::jsonAnswer(ok)},
            {kDiff, TestManager::jsonAnswer(ok)},
            {kLog, TestManager::jsonAnswer(ok)}};
}

QJsonObject softwareOf(const QJsonObject &difference, const char *side)
{
    return difference.value(QLatin1String(side)).toObject().value("software").toObject();
}

} // namespace

class TestAtWork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void uninstallDuringModuleRun_data();
    void uninstallDuringModuleRun();
    void uninstallWithAnAgentProcessThatComesBack();
    void configureDuringTick();

private:
    // Enrols the machine with the real installer against its manager and waits for the service.
    bool enrol();
    // The fake tool name, first on the daemons' PATH, takes seconds before it answers.
    bool slowTool(const QString &name, int seconds);
    void restoreTool(const QString &name);
    static QByteArray failure(const QString &text = QString())
    {
        return (text + QLatin1Char('\n') + AgentMachine::diagnostics()).toLocal8Bit();
    }

    AgentMachine m_machine;
    QByteArray m_slowModule;
};

void TestAtWork::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    QVERIFY(m_machine.setUp());
    m_slowModule = TestUtil::readFile(TAVIK_SLOWMODULE);
    QVERIFY(!m_slowModule.isEmpty());
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    QVERIFY(
        m_machine.publish("nuvelto", TestUtil::readFile(TAVIK_BINARY_DIR "/collector/nuvelto")));
    QVERIFY(m_machine.publish("pevrin", TestUtil::readFile(TAVIK_BINARY_DIR "/watchdog/pevrin")));
    QVERIFY(m_machine.publish(kSlow, m_slowModule));
}

void TestAtWork::cleanupTestCase()
{
    m_machine.tearDown();
}

void TestAtWork::init()
{
    m_machine.setModules({"tavik-service"});
    // A long interval: the only ticks are the forced ones.
    m_machine.setInterval("240");
    QVERIFY(m_machine.setRoutes());
}

void TestAtWork::cleanup()
{
    AgentMachine::killAgent();
    for (const qint64 pid : processesNamed(kSlow)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ends(pid);
    }
    restoreTool("lscpu");
    QDir(kMain).removeRecursively();
    QFile::remove(kSettingsFile);
}

bool TestAtWork::enrol()
{
    const AgentMachine::Run run =
        m_machine.installer({"-host=https://" + m_machine.manager().address() + "/", "-user=agente",
                             "-pass=" + kPassword});
    if (run.code != 0 || !run.out.endsWith("Starting tavik-service: done.\n")) {
        qWarning("%s", qPrintable(run.out));
        return false;
    }
    return AgentMachine::onlyProcess("tavik-service") != 0;
}

bool TestAtWork::slowTool(const QString &name, int seconds)
{
    // The tool answers by the name it runs under: a link of that name, run after the wait.
    const QString folder = m_machine.path("slowtools");
    const QString tool = folder + QLatin1Char('/') + name;
    const QString wrapper = tool + QStringLiteral(".slow");
    if (!QDir().mkpath(folder) ||
        (!QFileInfo(tool).isSymLink() && !QFile::link(kHardwareTool, tool)) ||
        !writeProgram(wrapper, "#!/bin/sh\nsleep " + QByteArray::number(seconds) + "\nexec " +
                                   CTavik::shellQuote(tool).toUtf8() + " \"$@\"\n"))
        return false;
    for (const char *bin : {"/usr/sbin/", "/usr/bin/"}) {
        const QString path = QLatin1String(bin) + name;
        if (!QFile::remove(path) || !QFile::link(wrapper, path))
            return false;
    }
    return true;
}

void TestAtWork::restoreTool(const QString &name)
{
    for (const char *bin : {"/usr/sbin/", "/usr/bin/"}) {
        const QString path = QLatin1String(bin) + name;
        QFile::remove(path);
        QVERIFY(QFile::link(kHardwareTool, path));
    }
}

void TestAtWork::uninstallDuringModuleRun_data()
{
    QTest::addColumn<QStringList>("modules");
    QTest::addColumn<QString>("atWork");
    QTest::addColumn<bool>("slowCollector");
    // Both run before the watchdog: a tick that went on after the module at work ended would
    // start the next one, and the watchdog would start the service again.
    QTest::newRow("slow module") << QStringList{"tavik-service", kSlow, "nuvelto", "pevrin"}
                                 << kSlow << false;
    QTest::newRow("collector") << QStringList{"tavik-service", "nuvelto", kSlow, "pevrin"}
                               << QString("nuvelto") << true;
}

void TestAtWork::uninstallDuringModuleRun()
{
    QFETCH(QStringList, modules);
    QFETCH(QString, atWork);
    QFETCH(bool, slowCollector);
    m_machine.setModules(modules);
    QVERIFY(m_machine.setRoutes());
    if (slowCollector)
        QVERIFY(slowTool("lscpu", kSlowToolSeconds));
    QVERIFY(enrol());

    // The tick starts at once, downloads the modules and runs them in list order.
    QCOMPARE(m_machine.installer({"-forcaColeta"}).code, 0);
    QTRY_VERIFY2_WITH_TIMEOUT(processRunning(kMain + atWork) != 0, failure().constData(),
                              kTickBoundMs);
    QCOMPARE(moduleStarts(), 1);

    const AgentMachine::Run run = m_machine.installer({"-uninstall"});
    const int mark = m_machine.manager().requests().size();
    QVERIFY2(run.code == 0, failure(run.out).constData());
    QVERIFY2(run.out.contains("Parando serviço...Stopping tavik-service: done"),
             qPrintable(run.out));
    QVERIFY2(run.out.endsWith("\nTavik desinstalado com sucesso.\n"), qPrintable(run.out));
    QVERIFY2(agentProcesses().isEmpty(), failure(agentProcesses().join(", ")).constData());
    // The module at work ended and the tick started no other one.
    QCOMPARE(moduleStarts(), 1);
    QVERIFY2(AgentMachine::timerLines().count(kNoFurtherModule) == 1, failure().constData());
    QCOMPARE(setting("applicationUrl"), QVariant());

    // Nothing of the agent comes back: no process, no collection, no setting, no request.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kWatchMs) {
        const QStringList running = agentProcesses();
        QVERIFY2(running.isEmpty(), failure(running.join(", ")).constData());
        QCOMPARE(entryNames(kMain), QStringList{"Logs"});
        QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).allKeys(), QStringList());
        QTest::qWait(1000);
    }
    QCOMPARE(paths(m_machine.requestsSince(mark)), QStringList());
}

void TestAtWork::uninstallWithAnAgentProcessThatComesBack()
{
    QVERIFY(enrol());
    // The agent's module program in the main folder, run by root and started again at once by a
    // program of the test's own each time it ends.
    const QString program = kMain + kSlow;
    QVERIFY(writeProgram(program, m_slowModule));
    const QString quoted = CTavik::shellQuote(program);
    QProcess respawner;
    respawner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    respawner.start("/bin/sh", {"-c", "while :; do if [ -x " + quoted + " ]; then " + quoted +
                                          "; else sleep 0.2; fi; done 2>/dev/null"});
    QVERIFY(respawner.waitForStarted(10000));
    const auto stopRespawner = qScopeGuard([&respawner] {
        respawner.kill();
        respawner.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(processRunning(program) != 0, 10000);

    const AgentMachine::Run run = m_machine.installer({"-uninstall"});
    QVERIFY2(run.code == 1, failure(run.out).constData());
    QVERIFY2(run.out.endsWith("\nFalha ao desinstalar o Tavik: veja o log de erros.\n"),
             qPrintable(run.out));

    // Each of the three looks found the program again; the last one still runs, and is named.
    static const QRegularExpression ending(
        QStringLiteral("^Finalizando lento \\(processo \\d+\\)\\.$"));
    const QStringList info = AgentMachine::logLines("tavik.log", "Install Tavik");
    QVERIFY2(info.filter(ending).size() == 3, qPrintable(info.join('\n')));
    static const QRegularExpression left(QStringLiteral(
        "^Processos do agente ainda em execução após a desinstalação: lento \\((\\d+)\\)$"));
    const QStringList errors = AgentMachine::logLines("tavik_error.log", "Install Tavik");
    const QStringList named = errors.filter(left);
    QVERIFY2(named.size() == 1, qPrintable(errors.join('\n')));
    const qint64 pid = left.match(named.first()).captured(1).toLongLong();
    QVERIFY2(runs(pid) && processRunning(program) == pid, qPrintable(named.first()));
    // The service is down all the same, and the rest of the agent is gone.
    QVERIFY(processesNamed("tavik-service").isEmpty());
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).allKeys(), QStringList());
    QCOMPARE(entryNames(kMain), QStringList{"Logs"});
}

void TestAtWork::configureDuringTick()
{
    // A second manager, trusted like the first.
    TestManager other;
    QVERIFY2(other.startTls(m_machine.certificates()), qPrintable(other.errorString()));
    m_machine.setModules({"tavik-service", "nuvelto"});
    QVERIFY(m_machine.setRoutes());
    QVERIFY(other.setScript(managerRoutes(m_machine.configuration(), other.address())));
    const QString first = m_machine.manager().address();
    QVERIFY(enrol());

    // The first collection goes in full to the first manager, recorded as the one that has it.
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), failure().constData());
    QCOMPARE(setting("gerenteColetaEnviada").toString(), first);

    // A package appears; the first manager takes the collection but refuses its difference,
    // which stays owed to it.
    QVERIFY(m_machine.addPackage());
    const QJsonObject refused = TestManager::jsonAnswer(QJsonObject{{"ok", false}}, 503);
    QVERIFY(m_machine.setRoutes({{kDiff, refused}}));
    int mark = m_machine.manager().requests().size();
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), failure().constData());
    const QList<QJsonObject> owed = m_machine.requestsSince(mark, kDiff);
    QCOMPARE(owed.size(), 1);
    QVERIFY(softwareOf(AgentMachine::bodyOf(owed.first()), "coletasInseridas").contains("git"));
    QCOMPARE(setting("enviaColetaDiff").toBool(), true);

    // The next tick waits for the first manager's test answer; meanwhile the administrator
    // points the agent at the second one.
    QJsonObject slowTest = TestManager::jsonAnswer(QJsonObject{{"teste", "ok"}});
    slowTest.insert("delay", kSlowAnswerSeconds);
    QVERIFY(m_machine.setRoutes({{kDiff, refused}, {kTest, slowTest}}));
    mark = m_machine.manager().requests().size();
    const int sent = AgentMachine::timerLines().count(kLogSent);
    QCOMPARE(m_machine.installer({"-forcaColeta"}).code, 0);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_machine.requestsSince(mark, kTest).isEmpty(),
                              failure().constData(), 30000);
    const QString address = "https://" + other.address() + "/";
    const AgentMachine::Run configure = m_machine.installer({"-configure", "-host=" + address});
    QCOMPARE(configure.code, 0);
    QVERIFY2(configure.out.contains("\nRegistro atualizado.\n"), qPrintable(configure.out));
    // Still waiting: the configuration was not asked for yet.
    QCOMPARE(paths(m_machine.requestsSince(mark)), QStringList({kLogin, kTest}));
    QVERIFY2(AgentMachine::waitForLine(kLogSent, sent, kTickBoundMs), failure().constData());

    // The tick's configuration named the first manager; the address configure wrote stands.
    QCOMPARE(setting("applicationUrl").toString(), address);
    QVERIFY2(AgentMachine::timerLines().count(kAddressKept) == 1, failure().constData());
    QCOMPARE(paths(m_machine.requestsSince(mark)), QStringList({kLogin, kTest, kConfig}));
    // Its uploads went to the new manager: first the full collection, never the difference owed
    // to the old one, which is owed no longer.
    QCOMPARE(paths(other.requests()), QStringList({kColeta, kLog}));
    QVERIFY(AgentMachine::bodyOf(other.requests().first())
                .value("software")
                .toObject()
                .contains("git"));
    QVERIFY(AgentMachine::timerLines().contains("Gerente alterado para " + other.address() +
                                                ": enviando a coleta completa."));
    QCOMPARE(setting("gerenteColetaEnviada").toString(), other.address());
    QCOMPARE(setting("enviaColetaDiff").toBool(), false);

    // The next tick talks to the new manager alone.
    QVERIFY(m_machine.setRoutes());
    mark = m_machine.manager().requests().size();
    int otherMark = other.requests().size();
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), failure().constData());
    QList<QJsonObject> requests = other.requests().mid(otherMark);
    QCOMPARE(paths(requests), QStringList({kLogin, kTest, kConfig, kColeta, kLog}));
    QCOMPARE(setting("applicationUrl").toString(), address);

    // A later change reaches the new manager as a difference of its own.
    QVERIFY(m_machine.removePackage());
    otherMark = other.requests().size();
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), failure().constData());
    requests = other.requests().mid(otherMark);
    QCOMPARE(paths(requests), QStringList({kLogin, kTest, kConfig, kColeta, kDiff, kLog}));
    const QJsonObject difference = AgentMachine::bodyOf(requests.at(4));
    QVERIFY2(softwareOf(difference, "coletasRetiradas").contains("git"),
             QJsonDocument(difference).toJson().constData());
    QVERIFY2(!softwareOf(difference, "coletasInseridas").contains("git"),
             QJsonDocument(difference).toJson().constData());
    QCOMPARE(setting("enviaColetaDiff").toBool(), false);
    QCOMPARE(paths(m_machine.requestsSince(mark)), QStringList());
}

TAVIK_AGENT_MACHINE_TEST_MAIN(TestAtWork, kNamespaceMark)

#include "tst_atwork.moc"
