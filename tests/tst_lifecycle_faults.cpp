// Faults the enrolled agent must survive, with the real programs on the private machine of
// agentmachine.h: the manager unreachable for several ticks, bad or endless or late answers, a
// full disk under the main folder, and spoilt input files. Ticks are driven by forced-collection
// requests; every wait is bounded.
#include "agentmachine.h"

#include <QDirIterator>

#include <sys/statvfs.h>

using namespace TestModules;

namespace {

const char kNamespaceMark[] = "TAVIK_LIFECYCLE_FAULTS_NAMESPACE";
const QString kMain = AgentMachine::mainFolder();
const QString kSettingsFile = AgentMachine::settingsFile();
const QString kPassword = QStringLiteral("Pw faults 3e9d");
const QString kNoManager = QStringLiteral("Problemas ao comunicar com gerente.");
const QString kForced = QStringLiteral("Coleta forçada enviada com sucesso.");
const QString kLogSent = QStringLiteral("Log enviado com sucesso.");
// A tick whose exchanges each wait their full 10 seconds (the login twice) ends well within this.
const int kTickBoundMs = 90000;

} // namespace

class TestLifecycleFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void managerDownThenBack();
    void badAnswers_data();
    void badAnswers();
    void changeOutlivesFailedUpload_data();
    void changeOutlivesFailedUpload();
    void fullDisk();
    void spoiltDocuments_data();
    void spoiltDocuments();
    void oddDropFolder();
    void endlessModuleOnSmallDisk();
    void killedDownloadCleanedUp();

private:
    // The manager's configuration with the module "mapatavik" added and the download method's
    // path replaced, answered from now on.
    bool serveModulesFrom(const QString &path);
    static QStringList hiddenInMainFolder();
    // Enrols the machine with the real installer and waits for the service.
    bool enrol();
    static qint64 servicePid() { return AgentMachine::onlyProcess("tavik-service"); }
    // Sends a forced-collection request and waits for the Timer's line text in file.
    bool tickUntil(const QString &text, const QString &file = QStringLiteral("tavik.log"));

    AgentMachine m_machine;
    QStringList m_mounts;
};

void TestLifecycleFaults::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    QVERIFY(m_machine.setUp());
    m_machine.setModules({"tavik-service", "nuvelto"});
    // A long interval: the only ticks are the forced ones.
    m_machine.setInterval("240");
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    QVERIFY(
        m_machine.publish("nuvelto", TestUtil::readFile(TAVIK_BINARY_DIR "/collector/nuvelto")));
}

void TestLifecycleFaults::cleanupTestCase()
{
    m_machine.tearDown();
}

void TestLifecycleFaults::init()
{
    QVERIFY(m_machine.setRoutes());
}

void TestLifecycleFaults::cleanup()
{
    AgentMachine::killAgent();
    while (!m_mounts.isEmpty())
        m_machine.unmount(m_mounts.takeLast());
    QDir(kMain).removeRecursively();
    QFile::remove(kSettingsFile);
    QVERIFY(AgentMachine::shell("ip link set lo up"));
    // What a test changed of the machine or the manager.
    m_machine.removePackage();
    m_machine.setInterval("240");
}

bool TestLifecycleFaults::enrol()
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

bool TestLifecycleFaults::tickUntil(const QString &text, const QString &file)
{
    return m_machine.requestTick(text, kTickBoundMs, file);
}

void TestLifecycleFaults::managerDownThenBack()
{
    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();
    const QByteArray config = TestUtil::readFile(kMain + "getConfig.json");
    const QByteArray coleta = TestUtil::readFile(kMain + "coleta.json");

    // No route to the manager: every tick ends at the exchange with its line, and runs nothing.
    QVERIFY(AgentMachine::shell("ip link set lo down"));
    const int mark = m_machine.manager().requests().size();
    for (int tick = 0; tick < 3; ++tick)
        QVERIFY2(tickUntil(kNoManager, "tavik_error.log"), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(servicePid(), pid);
    QVERIFY(m_machine.requestsSince(mark).isEmpty());
    QCOMPARE(TestUtil::readFile(kMain + "getConfig.json"), config);
    QCOMPARE(TestUtil::readFile(kMain + "coleta.json"), coleta);
    QCOMPARE(AgentMachine::timerLines().count(kForced), 1);

    // Back: a package appeared meanwhile, and the next tick uploads the collection with it.
    QVERIFY(AgentMachine::shell("ip link set lo up"));
    QVERIFY(m_machine.addPackage());
    QVERIFY(tickUntil(kForced));
    const QList<QJsonObject> uploads = m_machine.requestsSince(mark, "/ws/neo/coleta");
    QCOMPARE(uploads.size(), 1);
    QVERIFY(AgentMachine::bodyOf(uploads.first()).value("software").toObject().contains("git"));
    // The forced tick sends the difference the collector has just written too.
    const QList<QJsonObject> differences = m_machine.requestsSince(mark, "/ws/neo/modifications");
    QCOMPARE(differences.size(), 1);
    QVERIFY(AgentMachine::bodyOf(differences.first())
                .value("coletasInseridas")
                .toObject()
                .value("software")
                .toObject()
                .contains("git"));
    QCOMPARE(servicePid(), pid);
}

void TestLifecycleFaults::badAnswers_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QJsonObject>("answer");
    // The Timer line that ends the spoilt tick, and its file.
    QTest::addColumn<QString>("endLine");
    QTest::addColumn<QString>("endFile");

    const QString config = QStringLiteral("/ws/neo/config");
    QTest::newRow("configuration 500")
        << config << TestManager::textAnswer("falhou", 500) << kNoManager << "tavik_error.log";
    QTest::newRow("configuration endless")
        << config << TestManager::endlessAnswer() << kNoManager << "tavik_error.log";
    QTest::newRow("configuration never answered")
        << config << TestManager::hangAnswer() << kNoManager << "tavik_error.log";
    QJsonObject late = TestManager::jsonAnswer(QJsonObject{{"agentcomputer", QJsonObject()}});
    late.insert("delay", 12);
    QTest::newRow("configuration later than its limit")
        << config << late << kNoManager << "tavik_error.log";
    QTest::newRow("login endless")
        << "/ws/neo/getLogin" << TestManager::endlessAnswer() << kNoManager << "tavik_error.log";
    // Text where JSON belongs counts as an answer: the previous document stays in use.
    QTest::newRow("configuration not JSON")
        << config << TestManager::textAnswer("{\"agentcomputer\": {", 200, "application/json")
        << kForced << "tavik.log";
    QTest::newRow("configuration empty")
        << config << TestManager::textAnswer("", 200, "application/json") << kForced << "tavik.log";
    QTest::newRow("collection upload 500")
        << "/ws/neo/coleta" << TestManager::textAnswer("x", 500) << kLogSent << "tavik.log";
    QTest::newRow("collection upload endless")
        << "/ws/neo/coleta" << TestManager::endlessAnswer() << kLogSent << "tavik.log";
}

void TestLifecycleFaults::badAnswers()
{
    QFETCH(QString, route);
    QFETCH(QJsonObject, answer);
    QFETCH(QString, endLine);
    QFETCH(QString, endFile);

    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();
    const QString status = QString("/proc/%1/status").arg(pid);
    const qint64 resident = TestUtil::statusField(status, "VmRSS");
    const QByteArray config = TestUtil::readFile(kMain + "getConfig.json");
    const int forced = AgentMachine::timerLines().count(kForced);

    QVERIFY(m_machine.setRoutes({{route, answer}}));
    QVERIFY2(tickUntil(endLine, endFile), qPrintable(AgentMachine::diagnostics()));
    QVERIFY2(servicePid() == pid, qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(TestUtil::readFile(kMain + "getConfig.json"), config);
    // The client's bound on an answer holds (32 MB at most are read): a reader without it would
    // take in gigabytes within the time limit. The address sanitizer keeps freed memory
    // quarantined, so its builds show no such figure.
    const qint64 grown = TestUtil::statusField(status, "VmRSS") - resident;
    qInfo("resident size grew by %lld kB", grown);
#ifndef __SANITIZE_ADDRESS__
    QVERIFY2(grown < 80 * 1024, qPrintable(QString::number(grown) + " kB more"));
#endif
    if (endLine != kForced)
        QCOMPARE(AgentMachine::timerLines().count(kForced), forced);

    // The manager mends: the next tick works in full.
    QVERIFY(m_machine.setRoutes());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(servicePid(), pid);
}

// A change seen while the manager refuses every upload reaches it once it takes them again, by
// the next timed tick, or by a forced one, which sends the owed difference with the collection.
void TestLifecycleFaults::changeOutlivesFailedUpload_data()
{
    QTest::addColumn<bool>("forced");
    QTest::newRow("next tick timed") << false;
    QTest::newRow("next tick forced") << true;
}

void TestLifecycleFaults::changeOutlivesFailedUpload()
{
    QFETCH(bool, forced);
    // Timed ticks, a minute apart, or only forced ones.
    m_machine.setInterval(forced ? "240" : "1");
    QVERIFY(m_machine.setRoutes());
    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));

    // The manager, down for its upgrade, refuses every upload; a package appears, and the tick
    // that finds it cannot upload the collection.
    const QJsonObject down = TestManager::textAnswer("em manutenção", 503);
    QVERIFY(m_machine.setRoutes({{"/ws/neo/coleta", down}, {"/ws/neo/modifications", down}}));
    QVERIFY(m_machine.addPackage());
    const QString refused = "Falha na coleta: Error transferring https://" +
                            m_machine.manager().address() +
                            "/ws/neo/coleta - server replied: Service Unavailable";
    if (forced)
        QVERIFY2(tickUntil(refused, "tavik_error.log"), qPrintable(AgentMachine::diagnostics()));
    else
        QVERIFY2(AgentMachine::waitForLine(refused, 0, kTickBoundMs, "tavik_error.log"),
                 qPrintable(AgentMachine::diagnostics()));

    // The manager is back. The next tick finds nothing new on the machine, yet the change is
    // still owed, the collection and its difference.
    QVERIFY(m_machine.setRoutes());
    const int mark = m_machine.manager().requests().size();
    if (forced)
        QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    QTRY_VERIFY2_WITH_TIMEOUT(!m_machine.requestsSince(mark, "/ws/neo/modifications").isEmpty(),
                              qPrintable(AgentMachine::diagnostics()), kTickBoundMs);
    const QList<QJsonObject> uploads = m_machine.requestsSince(mark, "/ws/neo/coleta");
    QCOMPARE(uploads.size(), 1);
    QVERIFY(AgentMachine::bodyOf(uploads.first()).value("software").toObject().contains("git"));
    const QJsonObject difference =
        AgentMachine::bodyOf(m_machine.requestsSince(mark, "/ws/neo/modifications").first());
    QVERIFY(difference.value("coletasInseridas")
                .toObject()
                .value("software")
                .toObject()
                .contains("git"));
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).value("enviaColetaDiff").toBool(),
             false);
}

void TestLifecycleFaults::fullDisk()
{
    // The main folder and the settings folder on one small memory disk; the logs beside it, so
    // that the failures can be read.
    const QString disk = m_machine.path("disk");
    const QString logs = m_machine.path("logs");
    QVERIFY(QDir().mkpath(disk) && QDir().mkpath(logs) && QDir().mkpath(kMain) &&
            QDir().mkpath("/etc/xdg/Kestralon"));
    const qint64 programs = QFileInfo(TAVIK_BINARY_DIR "/service/tavik-service").size() +
                            QFileInfo(TAVIK_BINARY_DIR "/collector/nuvelto").size();
    QVERIFY(m_machine.mount("tmpfs", disk, "tmpfs", 0,
                            QString("size=%1k").arg(programs / 1024 + 4096)));
    m_mounts << disk;
    QVERIFY(QDir().mkpath(disk + "/main/Logs") && QDir().mkpath(disk + "/settings"));
    for (const auto &bind : {qMakePair(disk + "/main", kMain), qMakePair(logs, kMain + "Logs"),
                             qMakePair(disk + "/settings", QString("/etc/xdg/Kestralon"))}) {
        QVERIFY(m_machine.bind(bind.first, bind.second));
        m_mounts << bind.second;
    }
    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();
    const QStringList documents{kMain + "getConfig.json", kMain + "coleta.json", kSettingsFile};
    QMap<QString, QByteArray> before;
    for (const QString &path : documents) {
        before.insert(path, TestUtil::readFile(path));
        QVERIFY2(!before.value(path).isEmpty(), qPrintable(path));
    }

    // The disk fills up; the manager's configuration and the machine's packages change.
    QFile filler(disk + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray chunk(64 * 1024, '\0');
    while (filler.write(chunk) == chunk.size()) {
    }
    filler.close();
    m_machine.setInterval("7");
    QVERIFY(m_machine.setRoutes());
    QVERIFY(m_machine.addPackage());
    const int errors = TestUtil::readText(logs + "/tavik_error.log").count('\n');
    QVERIFY2(tickUntil(kLogSent), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(servicePid(), pid);
    for (const QString &path : documents)
        QVERIFY2(TestUtil::readFile(path) == before.value(path), qPrintable(path));
    QVERIFY2(TestUtil::readText(logs + "/tavik_error.log").count('\n') > errors,
             qPrintable(AgentMachine::diagnostics()));

    // Space comes back, and with it every document.
    QVERIFY(QFile::remove(disk + "/filler"));
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(CTavik::getJsonFromFile(kMain + "getConfig.json"), m_machine.configuration());
    QVERIFY(CTavik::getJsonFromFile(kMain + "coleta.json")
                .value("software")
                .toObject()
                .contains("git"));
    QCOMPARE(servicePid(), pid);
}

void TestLifecycleFaults::spoiltDocuments_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("configuration cut short")
        << kMain + "getConfig.json" << QByteArray("{\n    \"agentcomputer\": {\n        \"appl");
    QTest::newRow("configuration not JSON") << kMain + "getConfig.json"
                                            << QByteArray("\x7f"
                                                          "ELF garbage\n");
    QTest::newRow("collection cut short")
        << kMain + "coleta.json" << QByteArray("{\"computador\": {\"usu");
    QTest::newRow("collection an array") << kMain + "coleta.json" << QByteArray("[1, 2, 3]");
    QTest::newRow("settings garbage")
        << kSettingsFile << QByteArray("\x01\x02[[[General\n=\n\xff\xfe==x\n");
}

void TestLifecycleFaults::spoiltDocuments()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);

    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();
    QVERIFY(TestUtil::writeFile(file, content));

    // The tick carries on and mends what it owns; nothing crashes.
    QVERIFY2(tickUntil(kLogSent), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(servicePid(), pid);
    QVERIFY(!CTavik::getJsonFromFile(kMain + "getConfig.json").isEmpty());
    QVERIFY(!CTavik::getJsonFromFile(kMain + "coleta.json").isEmpty());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
}

void TestLifecycleFaults::oddDropFolder()
{
    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();

    // A link to a program outside, a folder, a file nobody may run, and one real update.
    const QString outside = m_machine.path("outside");
    QVERIFY(writeProgram(outside, "#!/bin/sh\necho fora\n"));
    const QString temp = kMain + "temp/";
    QVERIFY(QFile::link(outside, temp + "ligado"));
    QVERIFY(QDir().mkpath(temp + "pasta.d/dentro"));
    QVERIFY(writeProgram(temp + "fechado", "closed", QFileDevice::Permissions()));
    QVERIFY(writeProgram(temp + "extra", "#!/bin/sh\necho extra\n"));

    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    // The drop folder is installed at the tick's very end.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(temp + "extra"), 10000);
    QCOMPARE(servicePid(), pid);
    const QStringList left = folderContents(temp);
    QVERIFY2(left == QStringList({"fechado=closed", "ligado->" + outside, "pasta.d/"}),
             qPrintable(left.join('\n')));
    QVERIFY(QFileInfo(temp + "pasta.d/dentro").isDir());
    QCOMPARE(TestUtil::readFile(outside), QByteArray("#!/bin/sh\necho fora\n"));
    QCOMPARE(TestUtil::readFile(kMain + "extra"), QByteArray("#!/bin/sh\necho extra\n"));
    QVERIFY(!QFileInfo::exists(kMain + "ligado") && !QFileInfo::exists(kMain + "fechado") &&
            !QFileInfo::exists(kMain + "pasta.d"));
}

bool TestLifecycleFaults::serveModulesFrom(const QString &path)
{
    QJsonObject document = m_machine.configuration();
    QJsonObject agent = document.value("agentcomputer").toObject();
    QJsonObject method = agent.value("metodoDownload").toObject();
    method.insert("path", path);
    agent.insert("metodoDownload", method);
    QJsonArray modules = agent.value("modulos").toObject().value("tavik").toArray();
    modules.append(module("mapatavik", md5Of("mapa")));
    agent.insert("modulos", QJsonObject{{"tavik", modules}});
    document.insert("agentcomputer", agent);
    return m_machine.setRoutes(QJsonObject{{"/ws/neo/config", TestManager::jsonAnswer(document)}});
}

QStringList TestLifecycleFaults::hiddenInMainFolder()
{
    QStringList hidden;
    for (const QString &folder : {kMain, kMain + "temp/"}) {
        for (const QString &name : entryNames(folder)) {
            if (name.startsWith('.'))
                hidden << folder + name;
        }
    }
    return hidden;
}

// A download server that answers without end fills no disk and holds no tick: the download stops
// while a margin of the main folder's file system is still free, the partial file goes, and the
// tick goes on to its uploads.
void TestLifecycleFaults::endlessModuleOnSmallDisk()
{
    const QString disk = m_machine.path("disk");
    const QString logs = m_machine.path("logs");
    QVERIFY(QDir().mkpath(disk) && QDir().mkpath(logs) && QDir().mkpath(kMain));
    const qint64 programs = QFileInfo(TAVIK_BINARY_DIR "/service/tavik-service").size() +
                            QFileInfo(TAVIK_BINARY_DIR "/collector/nuvelto").size();
    QVERIFY(m_machine.mount("tmpfs", disk, "tmpfs", 0,
                            QString("size=%1k").arg(programs / 1024 + 24 * 1024)));
    m_mounts << disk;
    QVERIFY(QDir().mkpath(disk + "/main/Logs"));
    for (const auto &bind : {qMakePair(disk + "/main", kMain), qMakePair(logs, kMain + "Logs")}) {
        QVERIFY(m_machine.bind(bind.first, bind.second));
        m_mounts << bind.second;
    }
    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();

    QVERIFY(serveModulesFrom("endless"));
    QVERIFY2(tickUntil(kForced), qPrintable(TestUtil::readText(logs + "/tavik_error.log")));
    QCOMPARE(servicePid(), pid);
    const QStringList errors = TestModules::logTexts(logs + "/tavik_error.log", "CheckModules");
    QVERIFY2(
        sameLines(errors.mid(errors.size() - 2),
                  {"Ocorreu um erro ao tentar comunicação com : espaço livre insuficiente em *",
                   "#5 Problemas durante o download de mapatavik"}),
        qPrintable(errors.join('\n')));
    QCOMPARE(hiddenInMainFolder(), QStringList());
    QVERIFY(!QFileInfo::exists(kMain + "mapatavik"));
    struct statvfs fs;
    QCOMPARE(::statvfs(QFile::encodeName(kMain).constData(), &fs), 0);
    QVERIFY(qint64(fs.f_bavail) * qint64(fs.f_frsize) > 20 * 1024 * 1024);
}

// The service killed in the middle of a module download: once it runs again, its next tick
// removes the staging folder and the partial file.
void TestLifecycleFaults::killedDownloadCleanedUp()
{
    QVERIFY(enrol());
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    const qint64 pid = servicePid();

    QVERIFY(serveModulesFrom("stall"));
    QCOMPARE(m_machine.installer({"-forcaColeta"}).code, 0);
    const QString staging = QStringLiteral(".download-%1-").arg(pid);
    QTRY_VERIFY_WITH_TIMEOUT(hiddenInMainFolder().size() == 1 &&
                                 hiddenInMainFolder().first().startsWith(kMain + staging),
                             kTickBoundMs);
    const QString leftover = hiddenInMainFolder().first();
    QTRY_VERIFY_WITH_TIMEOUT(entryNames(leftover).size() == 1, 10000);
    ::kill(pid_t(pid), SIGKILL);
    QVERIFY(TestModules::ends(pid));
    QVERIFY(QFileInfo(leftover).isDir());

    QVERIFY(m_machine.setRoutes());
    QVERIFY(AgentMachine::shell("/etc/init.d/tavik3 start"));
    QVERIFY(servicePid() != 0);
    QVERIFY2(tickUntil(kForced), qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(hiddenInMainFolder(), QStringList());
    const QStringList removed = AgentMachine::logLines("tavik.log", "CheckModules")
                                    .filter("Removido resto de download interrompido: ");
    QCOMPARE(removed.size(), 1);
    QVERIFY2(removed.first().endsWith(leftover.section('/', -1)), qPrintable(removed.first()));
}

TAVIK_AGENT_MACHINE_TEST_MAIN(TestLifecycleFaults, kNamespaceMark)
#include "tst_lifecycle_faults.moc"
