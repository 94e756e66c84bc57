// Updates, uninstall and manager answers that must never strand the agent, with the real programs
// on the private machine of agentmachine.h: a new agent service program while no watchdog runs,
// uninstall while the watchdog is in a pass or does not end, an interval that is first refused and
// then valid, and modules named like the agent's own settings keys. Ticks are driven by
// forced-collection requests; every wait is bounded.
#include "agentmachine.h"

using namespace TestModules;

namespace {

const char kNamespaceMark[] = "TAVIK_UPDATES_NAMESPACE";
const QString kMain = AgentMachine::mainFolder();
const QString kSettingsFile = AgentMachine::settingsFile();
const QString kPassword = QStringLiteral("Pw updates 4c1e");
const QString kInit = QStringLiteral("/etc/init.d/tavik3");
const QString kLogSent = QStringLiteral("Log enviado com sucesso.");
// A tick whose exchanges each wait their full 10 seconds (the login twice) ends well within this.
const int kTickBoundMs = 90000;
// The watchdog's first pass comes a minute after its start.
const int kPassBoundMs = 90000;
// How long uninstall waits for a watchdog that does not end before it ends it by force.
const int kWatchdogBoundMs = 40000;
// How long the init script stand-in takes before a start: a pass is under way meanwhile.
const int kStartDelaySeconds = 5;

} // namespace

class TestUpdates : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void updateWithNoWatchdogRunning();
    void uninstallWhileTheWatchdogRuns_data();
    void uninstallWhileTheWatchdogRuns();
    void refusedThenValidInterval();
    void moduleNamedLikeASetting_data();
    void moduleNamedLikeASetting();

private:
    // Enrols the machine with the real installer and waits for the service.
    bool enrol();
    static qint64 servicePid() { return AgentMachine::onlyProcess("tavik-service"); }
    bool tickUntil(const QString &text, const QString &file = QStringLiteral("tavik.log"))
    {
        return m_machine.requestTick(text, kTickBoundMs, file);
    }
    // The init script behind a stand-in that records its arguments and delays a start.
    bool delayInitStarts();
    QStringList initCalls() const
    {
        return TestUtil::readText(m_machine.path("init.calls")).split('\n', Qt::SkipEmptyParts);
    }

    AgentMachine m_machine;
};

void TestUpdates::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    QVERIFY(m_machine.setUp());
    QVERIFY(QFile::copy(kInit, m_machine.path("tavik3.real")));
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    QVERIFY(m_machine.publish("pevrin", TestUtil::readFile(TAVIK_BINARY_DIR "/watchdog/pevrin")));
}

void TestUpdates::cleanupTestCase()
{
    m_machine.tearDown();
}

void TestUpdates::init()
{
    m_machine.setModules({"tavik-service"});
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    // A long interval: the only ticks are the forced ones.
    m_machine.setInterval("240");
    QVERIFY(m_machine.setRoutes());
}

void TestUpdates::cleanup()
{
    AgentMachine::killAgent();
    QDir(kMain).removeRecursively();
    QFile::remove(kSettingsFile);
    QFile::remove(m_machine.path("init.calls"));
    QFile::remove(kInit);
    QVERIFY(QFile::copy(m_machine.path("tavik3.real"), kInit));
}

bool TestUpdates::enrol()
{
    const AgentMachine::Run run =
        m_machine.installer({"-host=https://" + m_machine.manager().address() + "/", "-user=agente",
                             "-pass=" + kPassword});
    if (run.code != 0 || !run.out.endsWith("Starting tavik-service: done.\n")) {
        qWarning("%s", qPrintable(run.out));
        return false;
    }
    return servicePid() != 0;
}

bool TestUpdates::delayInitStarts()
{
    const QByteArray script =
        "#!/bin/sh\necho \"$1\" >> " + CTavik::shellQuote(m_machine.path("init.calls")).toUtf8() +
        "\n[ \"$1\" = start ] && sleep " + QByteArray::number(kStartDelaySeconds) + "\nexec " +
        CTavik::shellQuote(m_machine.path("tavik3.real")).toUtf8() + " \"$@\"\n";
    return QFile::remove(kInit) && writeProgram(kInit, script);
}

void TestUpdates::updateWithNoWatchdogRunning()
{
    // The manager lists no watchdog, so none runs: a new agent service program must not stop
    // the service, which nothing would start again.
    QVERIFY(enrol());
    const qint64 pid = servicePid();
    const QByteArray next = m_machine.serviceProgram() + "\nnew agent service build\n";
    QVERIFY(m_machine.publish("tavik-service", next));

    const QString waiting = QStringLiteral(
        "Atualização do serviço aguardando: pevrin não está em execução para instalá-la.");
    QVERIFY2(tickUntil(waiting, "tavik_error.log"), qPrintable(AgentMachine::diagnostics()));
    QVERIFY(AgentMachine::timerLines().contains("Atualização do serviço necessária."));
    QCOMPARE(TestUtil::readFile(kMain + "temp/tavik-service"), next);
    QCOMPARE(TestUtil::readFile(kMain + "tavik-service"), m_machine.serviceProgram());

    // The same service still serves requests; the update keeps waiting, downloaded once.
    QVERIFY2(tickUntil(kLogSent), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(servicePid(), pid);
    QCOMPARE(AgentMachine::logLines("tavik_error.log", "Tavik Daemon (Timer)").count(waiting), 2);
    QCOMPARE(AgentMachine::logLines("tavik.log", "CheckModules")
                 .count("tavik-service baixado com sucesso!"),
             1);
    QCOMPARE(TestUtil::readFile(kMain + "temp/tavik-service"), next);
}

void TestUpdates::uninstallWhileTheWatchdogRuns_data()
{
    QTest::addColumn<bool>("held");
    // The watchdog's pass finds the service down and starts it through the init script, which
    // takes a while: uninstall waits for the pass, then stops what it started.
    QTest::newRow("during a pass") << false;
    // A watchdog that never ends by itself (stopped): ended by force after the bound.
    QTest::newRow("watchdog that does not end") << true;
}

void TestUpdates::uninstallWhileTheWatchdogRuns()
{
    QFETCH(bool, held);
    // As the installer leaves a machine, but with only the watchdog running.
    QVERIFY(QDir().mkpath(kMain));
    QVERIFY(writeProgram(kMain + "tavik-service", m_machine.serviceProgram()));
    QVERIFY(QFile::copy(TAVIK_BINARY_DIR "/watchdog/pevrin", kMain + "pevrin"));
    QVERIFY(CTavik::setJsonToFile(m_machine.configuration(), kMain + "getConfig.json", true));
    QVERIFY(TestUtil::setAgentSetting("mainFolder", kMain));
    QVERIFY(TestUtil::setAgentSetting("applicationUrl", m_machine.manager().address()));
    QVERIFY(TestUtil::setAgentSetting("usuario", "agente"));
    QVERIFY(TestUtil::setAgentSetting("password", kPassword));
    QVERIFY(delayInitStarts());
    QVERIFY(AgentMachine::shell(CTavik::shellQuote(kMain + "pevrin")));
    const qint64 watchdog = AgentMachine::onlyProcess("pevrin");
    QVERIFY(watchdog);

    if (held) {
        QVERIFY(::kill(static_cast<pid_t>(watchdog), SIGSTOP) == 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(initCalls(), QStringList{"start"}, kPassBoundMs);
    }
    QElapsedTimer clock;
    clock.start();
    const AgentMachine::Run run = m_machine.installer({"-uninstall"});
    const qint64 tookMs = clock.elapsed();
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.endsWith("\nTavik desinstalado com sucesso.\n"), qPrintable(run.out));

    // Nothing of the agent is left running once uninstall is done.
    for (const char *name : {"pevrin", "tavik-service", "nuvelto"})
        QVERIFY2(processesNamed(name).isEmpty(), name);
    const QStringList forced{"pevrin não terminou a tempo e foi finalizado à força."};
    const QStringList info = AgentMachine::logLines("tavik.log", "Install Tavik");
    if (held) {
        QVERIFY2(tookMs >= kWatchdogBoundMs, qPrintable(QString::number(tookMs)));
        QVERIFY(info.contains(forced.first()));
        QCOMPARE(initCalls(), QStringList{"stop"});
    } else {
        // The pass's start came through, the service ran, and uninstall stopped it afterwards.
        QVERIFY(!info.contains(forced.first()));
        QCOMPARE(initCalls(), QStringList({"start", "stop"}));
        QVERIFY(AgentMachine::logLines("tavik.log", "Tavik Daemon").contains("Tavik 3.1.18."));
    }
    // And nothing comes back.
    QTest::qWait((kStartDelaySeconds + 3) * 1000);
    for (const char *name : {"pevrin", "tavik-service", "nuvelto"})
        QVERIFY2(processesNamed(name).isEmpty(), name);
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).allKeys(), QStringList());
    QCOMPARE(QDir(kMain).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                   QDir::NoDotAndDotDot),
             QStringList{"Logs"});
}

void TestUpdates::refusedThenValidInterval()
{
    // First a value the agent refuses, then a valid one: 240 minutes, the value a refusal used
    // to be recorded as. It is applied, and the one-minute ticks stop.
    m_machine.setInterval("0");
    QVERIFY(m_machine.setRoutes());
    QVERIFY(enrol());
    QVERIFY2(tickUntil("valor do timer com erro ou vazio", "tavik_error.log"),
             qPrintable(AgentMachine::diagnostics()));
    m_machine.setInterval("240");
    QVERIFY(m_machine.setRoutes());
    QVERIFY2(tickUntil("Periodicidade de execução atualizada de: 1 minutos, para: 240 minutos."),
             qPrintable(AgentMachine::diagnostics()));

    // The service's one-minute timer was restarted at 240 minutes: no tick for more than a
    // minute.
    const int mark = m_machine.manager().requests().size();
    QTest::qWait(75000);
    QCOMPARE(m_machine.requestsSince(mark).size(), 0);
}

void TestUpdates::moduleNamedLikeASetting_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("password") << "password";
    QTest::newRow("mainFolder") << "mainFolder";
}

void TestUpdates::moduleNamedLikeASetting()
{
    QFETCH(QString, name);
    m_machine.setModules({"tavik-service", name});
    QVERIFY(m_machine.publish(name, "#!/bin/sh\necho ran >> " + name.toUtf8() + ".runs\n"));
    QVERIFY(enrol());
    const QSettings before(kSettingsFile, QSettings::IniFormat);
    const QString value = before.value(name).toString();
    QVERIFY(!value.isEmpty());

    // Two ticks: the module is downloaded and runs in both; the key keeps the agent's value.
    QVERIFY2(tickUntil(kLogSent), qPrintable(AgentMachine::diagnostics()));
    const int mark = m_machine.manager().requests().size();
    QVERIFY2(tickUntil(kLogSent), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(TestUtil::readText(kMain + name + ".runs"), QString("ran\nran\n"));
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).value(name).toString(), value);
    QCOMPARE(AgentMachine::logLines("tavik_error.log", "Tavik Daemon (Timer)")
                 .count("Hash do módulo \"" + name +
                        "\" não registrado: o nome é uma chave das configurações do agente."),
             2);

    // The next login still sends the password, and the init script still finds the program.
    const QList<QJsonObject> logins = m_machine.requestsSince(mark, "/ws/neo/getLogin");
    QVERIFY(!logins.isEmpty());
    for (const QJsonObject &login : logins)
        QCOMPARE(AgentMachine::bodyOf(login).value("password").toString(), kPassword);
    QProcess stop;
    stop.setProcessChannelMode(QProcess::MergedChannels);
    stop.start(kInit, {"stop"});
    QVERIFY(stop.waitForFinished(60000));
    QCOMPARE(QString::fromUtf8(stop.readAll()), QString("Stopping tavik-service: done.\n"));
    QCOMPARE(stop.exitCode(), 0);
}

TAVIK_AGENT_MACHINE_TEST_MAIN(TestUpdates, kNamespaceMark)

#include "tst_updates.moc"
