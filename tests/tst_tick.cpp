// The agent service's tick against the scripted test manager over HTTPS (a test authority that
// the process trusts, verification on): in-process, calling the tick and its stages directly, and
// the real tavik-service program through a whole tick and through the ticks that the real
// installer's forced-collection requests start. The program runs in private mount, network and
// host-name namespaces of its own, and in a process namespace, where a module is "already
// running" only when this test started it: a veth pair gives the computer description a fixed
// interface, "who", "cat" and "uname" are fake programs, and the settings store and the temporary
// folder are redirected into temporary folders (for the real programs, temporary folders lie over
// their fixed paths). Modules are small shell scripts.
#include "ctavik.h"
#include "namespaces.h"
#include "qtservice.h"
#include "qtservice_p.h"
#include "tavik_comm.h"
#include "tavik_computer.h"
#include "tavikd.h"
#include "taviktimer.h"
#include "testservers.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QNetworkInterface>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kNamespaceMark[] = "TAVIK_TICK_NAMESPACE";
const char kHostName[] = "tavik-ws-014";
const QString kTimer = QStringLiteral("Tavik Daemon (Timer)");
const QString kThread = QStringLiteral("Tavik Daemon (Thread)");
// Secrets that must never show in a log line or an upload.
const QString kPassword = QStringLiteral("Pw-7f3a9c");
const QString kCipherKey = QStringLiteral("Ck-51d0e2");
const QString kDownloadPassword = QStringLiteral("Dl-90b4aa");

const QString kColeta = QStringLiteral("/ws/neo/coleta");
const QString kDiff = QStringLiteral("/ws/neo/modifications");
const QString kLog = QStringLiteral("/ws/neo/log");
const QString kLogin = QStringLiteral("/ws/neo/getLogin");
const QString kTest = QStringLiteral("/ws/neo/getTest");
const QString kConfig = QStringLiteral("/ws/neo/config");
const QString kMapa = QStringLiteral("/ws/neo/mapa/config");
const QString kUploadFailed =
    QStringLiteral("Falha durante envio de coleta. Verifique erro de log para mais informações.");

bool shell(const QStringList &commands)
{
    for (const QString &command : commands) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            qWarning("%s: %s", qPrintable(command), process.readAll().constData());
            return false;
        }
    }
    return true;
}

void reapDetached()
{
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        bool ok = false;
        const pid_t pid = pid_t(QFileInfo(entries.next()).fileName().toInt(&ok));
        if (!ok)
            continue;
        const QString stat = TestUtil::readText(entries.filePath() + "/stat");
        const QStringList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(0) == "Z" && fields.at(1).toInt() == ::getpid())
            ::waitpid(pid, nullptr, WNOHANG);
    }
}

bool writeScript(const QString &path, const QByteArray &body)
{
    return TestUtil::writeFile(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray indented(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QString dateText(int daysAgo)
{
    return QDate::currentDate().addDays(-daysAgo).toString(QStringLiteral("dd/MM/yyyy"));
}

const QJsonObject kColetaFile{
    {"computador", QJsonObject{{"usuario", "antigo"}}},
    {"hardware", QJsonObject{{"Win32_BIOS", QJsonObject{{"Manufacturer", "Kestralon"}}}}},
    {"software", QJsonArray{QJsonObject{{"nome", "bash"}, {"versao", "5.2"}}}}};
const QJsonObject kDiffFile{
    {"coletasInseridas", QJsonObject{{"software", QJsonArray{QJsonObject{{"nome", "vim"}}}}}},
    {"computador", QJsonObject{{"usuario", "antigo"}}}};

// The fixed paths of the real programs on temporary folders of this namespace: the main folder on
// an overlay of /usr/share, the settings file, the runtime folder and a trust store that holds
// the test authority alone. Unmounted again when it goes.
class FixedPaths
{
public:
    ~FixedPaths()
    {
        for (const QString &target : m_mounts)
            ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
    }

    bool mount(const TestCertificates &certificates)
    {
        const QDir folders(m_root.path());
        for (const char *folder : {"upper", "work", "xdg", "run", "certs"}) {
            if (!folders.mkpath(folder))
                return false;
        }
        return certificates.writeTrustFolder(folders.filePath("certs")) &&
               mountOne("overlay", "/usr/share", "overlay", 0,
                        QStringLiteral("lowerdir=/usr/share,upperdir=%1,workdir=%2")
                            .arg(folders.filePath("upper"), folders.filePath("work"))) &&
               mountOne(folders.filePath("xdg"), "/etc/xdg", nullptr, MS_BIND) &&
               mountOne(folders.filePath("run"), "/run", nullptr, MS_BIND) &&
               mountOne(folders.filePath("certs"), "/etc/ssl/certs", nullptr, MS_BIND);
    }

private:
    bool mountOne(const QString &source, const QString &target, const char *type,
                  unsigned long flags, const QString &options = QString())
    {
        if (!TestNamespaces::mountOrWarn(source, target, type, flags, options))
            return false;
        m_mounts.prepend(target);
        return true;
    }

    QTemporaryDir m_root;
    QStringList m_mounts;
};

const QString kFixedMainFolder = QStringLiteral("/usr/share/tavik");
const QString kFixedSettingsFile = QStringLiteral("/etc/xdg/Kestralon/Tavik.conf");

} // namespace

class TestTick : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void wholeTickInOrder();
    void managerExchangeFailures_data();
    void managerExchangeFailures();
    void retriedExchangesSucceed();
    void configurationDocument_data();
    void configurationDocument();
    void moduleRuns_data();
    void moduleRuns();
    void unusableDocumentRunsNothing();
    void moduleNamedLikeASetting_data();
    void moduleNamedLikeASetting();
    void housekeepingStages_data();
    void housekeepingStages();
    void tricklingDownloadDoesNotHoldTheTick();
    void collectionUpload_data();
    void collectionUpload();
    void uploadsOwedUntilTaken_data();
    void uploadsOwedUntilTaken();
    void unmarkedDifferenceStaysOwed();
    void forcedCollectionRequest();
    void logUpload();
    void interval_data();
    void interval();
    void wholeServiceTick();
    void forcedCollectionFromInstaller();
    // Last: a stop request stays for the rest of the process.
    void stopDuringTickSkipsCatchUp();

private:
    QJsonObject configDocument(const QJsonArray &modules = QJsonArray(),
                               const QJsonObject &configuracoes = QJsonObject{
                                   {"nu_intervalo_exec", "1"}}) const;
    // The default answers of every route, with some of them replaced.
    void setRoutes(const QJsonObject &replaced = QJsonObject());
    QList<QJsonObject> requests() const { return m_manager.requests().mid(m_seen); }
    QStringList paths() const;
    QStringList bodies(const QString &route) const;
    QStringList info() const { return TestUtil::logTexts(m_logs + "/tavik.log", kTimer); }
    QStringList errors() const { return TestUtil::logTexts(m_logs + "/tavik_error.log", kTimer); }
    QString errorOf(const QString &route, const QString &reason) const;
    QString main(const QString &name) const { return m_mainPath + "/" + name; }
    static QVariant setting(const QString &key);
    // The real tavik-service in the fixed main folder, with the connection settings (and any
    // further lines) in the fixed settings file.
    bool placeService(const QByteArray &moreSettings = QByteArray()) const;
    // As the init script does: the command returns once the daemon is up.
    static bool runService(const QStringList &arguments);

    QTemporaryDir m_settingsDir;
    // The temporary folder of this process and of the programs it runs, where the service's
    // forced-collection socket lies.
    QTemporaryDir m_tempDir;
    QString m_settingsFile;
    TestCertificates m_certificates;
    TestManager m_manager;
    QTemporaryDir m_served;
    TestDownloadServer m_http;
    QScopedPointer<QTemporaryDir> m_root;
    QString m_mainPath;
    QString m_logs;
    QScopedPointer<TavikTimer> m_timer;
    int m_seen = 0;
};

void TestTick::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    m_settingsFile = TestUtil::redirectSystemSettings(m_settingsDir.path());
    QVERIFY(m_settingsFile.startsWith(m_settingsDir.path() + "/"));
    // Module scripts look into the settings file.
    qputenv("TAVIK_TEST_SETTINGS", QFile::encodeName(m_settingsFile));
    QVERIFY(m_tempDir.isValid());
    qputenv("TMPDIR", QFile::encodeName(m_tempDir.path()));

    QVERIFY(::sethostname(kHostName, sizeof kHostName - 1) == 0);
    QVERIFY(shell({"ip link set lo up",
                   "ip link add v0 address 02:00:00:00:00:01 type veth peer name v1 address "
                   "02:00:00:00:00:02",
                   "ip link set v0 addrgenmode none", "ip link set v1 addrgenmode none",
                   "ip addr add 192.0.2.10/24 dev v0", "ip link set v0 up", "ip link set v1 up"}));
    const QDeadlineTimer deadline(5000);
    while (!QNetworkInterface::interfaceFromName("v0").flags().testFlag(
               QNetworkInterface::IsRunning) ||
           !QNetworkInterface::interfaceFromName("v1").flags().testFlag(
               QNetworkInterface::IsRunning)) {
        QVERIFY(!deadline.hasExpired());
        QThread::msleep(20);
    }

    const QByteArray fakebin = QByteArray(TAVIK_TESTS_DIR) + "/fakebin";
    qputenv("PATH", fakebin + ':' + qgetenv("PATH"));
    qputenv("TAVIK_FAKE_RELEASE", TAVIK_FIXTURES_DIR "/os/debian-8");
    qputenv("TAVIK_FAKE_UPTIME", TAVIK_FIXTURES_DIR "/os/uptime");
    qputenv("TAVIK_FAKE_UNAME_I", "x86_64");
    qputenv("TAVIK_FAKE_UNAME_M", "x86_64");
    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
    // The description every request must carry.
    const QJsonObject computador = TAVIK_Computer().toJsonObject();
    QVERIFY2(computador.value("networkDevices").toArray().size() == 2,
             QJsonDocument(computador).toJson().constData());
    QVERIFY(!computador.value("operatingSystem").toObject().value("nomeOs").toString().isEmpty());

    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorString()));
    QVERIFY(m_certificates.trustInDefaultConfiguration());
    QVERIFY2(m_manager.startTls(m_certificates), qPrintable(m_manager.errorString()));
    QVERIFY(m_served.isValid() && QDir(m_served.path()).mkpath("modulos"));
    QVERIFY2(m_http.startHttp(m_served.path()), qPrintable(m_http.errorString()));
}

void TestTick::init()
{
    m_root.reset(new QTemporaryDir);
    QVERIFY(m_root->isValid());
    m_mainPath = m_root->filePath("main");
    m_logs = m_mainPath + "/Logs";
    QVERIFY(QDir().mkpath(m_mainPath));
    QFile::remove(m_settingsFile);
    QVERIFY(TestUtil::setAgentSetting("applicationUrl", m_manager.address()));
    QVERIFY(TestUtil::setAgentSetting("usuario", "agente"));
    QVERIFY(TestUtil::setAgentSetting("password", kPassword));
    setRoutes();
    m_seen = m_manager.requests().size();
    m_timer.reset(new TavikTimer(m_mainPath));
    // As after the service's start, without a running timer.
    m_timer->setPeriodicidadeExecucao(60000);
}

void TestTick::cleanup()
{
    m_timer.reset();
    // A module run moves this process into the main folder, which goes with the test: a shell
    // started from a removed folder warns on its error output, and that text would spoil the
    // next description of this computer.
    QDir::setCurrent(QDir::rootPath());
    // Detached modules become this process's children once they detach (it is a subreaper):
    // collect those that ended, or the next run would find them "running" by name.
    reapDetached();
    // Nothing that the agent logged or sent holds a secret (the login alone carries the
    // password).
    QDirIterator files(m_logs, QDir::Files);
    while (files.hasNext()) {
        const QString text = TestUtil::readText(files.next());
        for (const QString &secret : {kPassword, kCipherKey, kDownloadPassword})
            QVERIFY2(!text.contains(secret), qPrintable(files.filePath()));
    }
    for (const QJsonObject &request : requests()) {
        const QString body = request.value("body").toString();
        QVERIFY(!body.contains(kCipherKey) && !body.contains(kDownloadPassword));
        if (request.value("path").toString() != kLogin)
            QVERIFY2(!body.contains(kPassword), qPrintable(request.value("path").toString()));
    }
    m_root.reset();
}

QJsonObject TestTick::configDocument(const QJsonArray &modules,
                                     const QJsonObject &configuracoes) const
{
    return {{"agentcomputer",
             QJsonObject{{"applicationUrl", m_manager.address()},
                         {"configuracoes", configuracoes},
                         {"actions", QJsonObject{{"col_hard", true}, {"col_soft", true}}},
                         {"modulos", QJsonObject{{"tavik", modules}}},
                         {"metodoDownload", QJsonObject{{"tipo", "http"},
                                                        {"url", "127.0.0.1"},
                                                        {"path", "modulos"},
                                                        {"usuario", "baixar"},
                                                        {"senha", kDownloadPassword}}}}}};
}

void TestTick::setRoutes(const QJsonObject &replaced)
{
    QJsonObject routes{{kLogin, TestManager::jsonAnswer(
                                    QJsonObject{{"session", "s-1"}, {"chavecript", kCipherKey}})},
                       {kTest, TestManager::jsonAnswer(QJsonObject{{"teste", "ok"}})},
                       {kConfig, TestManager::jsonAnswer(configDocument())},
                       {kMapa, TestManager::jsonAnswer(QJsonObject{{"col_patr", false}})},
                       {kColeta, TestManager::jsonAnswer(QJsonObject{{"ok", true}})},
                       {kDiff, TestManager::jsonAnswer(QJsonObject{{"ok", true}})},
                       {kLog, TestManager::jsonAnswer(QJsonObject{{"ok", true}})}};
    for (auto it = replaced.constBegin(); it != replaced.constEnd(); ++it)
        routes.insert(it.key(), it.value());
    QVERIFY(m_manager.setScript(routes));
}

QStringList TestTick::paths() const
{
    QStringList list;
    for (const QJsonObject &request : requests())
        list << request.value("path").toString();
    return list;
}

QStringList TestTick::bodies(const QString &route) const
{
    QStringList list;
    for (const QJsonObject &request : requests()) {
        if (request.value("path").toString() == route)
            list << request.value("body").toString();
    }
    return list;
}

QString TestTick::errorOf(const QString &route, const QString &reason) const
{
    return QStringLiteral("Error transferring https://%1%2 - server replied: %3")
        .arg(m_manager.address(), route, reason);
}

QVariant TestTick::setting(const QString &key)
{
    return QSettings(QSettings::SystemScope, "Kestralon", "Tavik").value(key);
}

void TestTick::wholeTickInOrder()
{
    // The collector stand-in writes the collection into its working folder, the main folder.
    QVERIFY(writeScript(main("nuvelto"), "pwd > ran\ncat > coleta.json <<'EOF'\n" +
                                             indented(kColetaFile) + "EOF\n"));
    // The module is in order: the module check downloads nothing and says nothing.
    const QString hash = CTavik::fileMd5(main("nuvelto"));
    const QJsonObject document =
        configDocument(QJsonArray{QJsonObject{{"nome", "nuvelto"}, {"hash", hash}}},
                       QJsonObject{{"nu_intervalo_exec", "240"}, {"nu_forca_coleta", "false"}});
    setRoutes({{kConfig, TestManager::jsonAnswer(document)}});
    m_timer->mslot();

    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig, kColeta, kLog}));
    const QJsonObject computador = TAVIK_Computer().toJsonObject();
    const QJsonObject login = QJsonDocument::fromJson(bodies(kLogin).first().toUtf8()).object();
    QCOMPARE(login, QJsonObject({{"user", "agente"}, {"password", kPassword}}));
    const QString described = QString::fromUtf8(indented({{"computador", computador}}));
    QCOMPARE(bodies(kTest), QStringList{described});
    QCOMPARE(bodies(kConfig), QStringList{described});
    QJsonObject coleta = kColetaFile;
    coleta.insert("computador", computador);
    QCOMPARE(bodies(kColeta), QStringList{QString::fromUtf8(indented(coleta))});

    // Both documents stored; the configuration, which holds the download password, owner-only.
    QCOMPARE(CTavik::getJsonFromFile(main("getTest.json")), QJsonObject({{"teste", "ok"}}));
    QCOMPARE(CTavik::getJsonFromFile(main("getConfig.json")), document);
    QCOMPARE(QFileInfo(main("getConfig.json")).permissions() & 0xf0ff,
             QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(TestUtil::readText(main("ran")).trimmed(), m_mainPath);
    QCOMPARE(setting("nuvelto").toString(), hash);
    QCOMPARE(setting("enviaColeta").toBool(), false);
    QCOMPARE(setting("dataColetaEnviada").toString(), dateText(0));

    QCOMPARE(info(),
             QStringList({"Realizando comunicação em: " + m_manager.address(),
                          "Enviando coleta ao gerente.", "Coleta enviada com sucesso.",
                          "Data da antiga coleta não encontrada, forçando o envio da coleta.",
                          "Iniciando envio de log.", "Enviando logs ao gerente.",
                          "Log enviado com sucesso.",
                          "Periodicidade de execução atualizada de: 1 minutos, para: 240 "
                          "minutos."}));
    QCOMPARE(errors(), QStringList());
    QVERIFY(!QFile::exists(m_logs + "/tavik_error.log"));
    QCOMPARE(TestUtil::logTexts(m_logs + "/tavik.log", "CheckModules"), QStringList());
    const QStringList thread = TestUtil::logTexts(m_logs + "/tavik.log", kThread);
    QCOMPARE(thread.size(), 2);
    QCOMPARE(thread.last(), QString("Thread finalizada com SUCESSO"));
    QVERIFY(m_timer->m_timer->isActive());
    QCOMPARE(m_timer->m_timer->interval(), 14400000);
    // The lock is free again between ticks.
    QVERIFY(m_timer->m_mutex->tryLock());
    m_timer->m_mutex->unlock();

    // The log upload carries the lines of this tick, newest first.
    const QJsonObject logs = QJsonDocument::fromJson(bodies(kLog).first().toUtf8()).object();
    QCOMPARE(logs.value("computador").toObject(), computador);
    QCOMPARE(logs.value("logInfo").toArray().first().toObject().value("message").toString(),
             QString("[Info] {Tavik Daemon (Timer)} Iniciando envio de log."));
    QCOMPARE(logs.value("logError").toArray(), QJsonArray());
}

void TestTick::managerExchangeFailures_data()
{
    QTest::addColumn<QJsonObject>("routes");
    QTest::addColumn<bool>("withAddress");
    QTest::addColumn<QStringList>("expectedPaths");
    QTest::addColumn<QStringList>("infoLines");
    QTest::addColumn<QStringList>("errorLines");

    const QString talk = QStringLiteral("Realizando comunicação em: %1");
    const QString ended = QStringLiteral("Problemas ao comunicar com gerente.");
    const QJsonObject fails = TestManager::textAnswer("falhou", 500);

    QTest::newRow("no manager address")
        << QJsonObject() << false << QStringList() << QStringList()
        << QStringList{"Não foi possível recuperar a url para comunicação.Para consertar, é "
                       "necessário executar o comando a seguir no terminal/cmd: install-tavik "
                       "-configure -host=nova_url",
                       "Problemas ao recuperar url para comunicação.", ended};
    QTest::newRow("login fails twice")
        << QJsonObject{{kLogin, fails}} << true << QStringList{kLogin, kLogin}
        << QStringList{talk, "Falha na tentativa de login."}
        << QStringList{"Erro no login: %error " + kLogin, ended};
    QTest::newRow("test request fails, and again")
        << QJsonObject{{kTest, fails}} << true << QStringList{kLogin, kTest, kTest}
        << QStringList{talk, "Falha ao tentar pegar informações do gerente."}
        << QStringList{"Falha na execução do getTest(). %error " + kTest, ended};
    QTest::newRow("configuration request fails")
        << QJsonObject{{kConfig, fails}} << true << QStringList{kLogin, kTest, kConfig}
        << QStringList{talk}
        << QStringList{"Falha na execução do getConfig().%error " + kConfig,
                       "Erro ao pegar informações do gerente: %error " + kConfig, ended};
    // No answer in time is a failed request, not an empty success on which the tick goes on.
    const QString late = QStringLiteral("Tempo esgotado: o gerente não respondeu em 10 segundos.");
    QTest::newRow("configuration request times out")
        << QJsonObject{{kConfig, TestManager::hangAnswer()}} << true
        << QStringList{kLogin, kTest, kConfig} << QStringList{talk}
        << QStringList{"Falha na execução do getConfig()." + late,
                       "Erro ao pegar informações do gerente: " + late, ended};
}

void TestTick::managerExchangeFailures()
{
    QFETCH(QJsonObject, routes);
    QFETCH(bool, withAddress);
    QFETCH(QStringList, expectedPaths);
    QFETCH(QStringList, infoLines);
    QFETCH(QStringList, errorLines);
    setRoutes(routes);
    if (!withAddress)
        QVERIFY(TestUtil::setAgentSetting("applicationUrl", QVariant()));
    // Earlier documents and a module that must not run.
    const QJsonObject before = configDocument(QJsonArray{QJsonObject{{"nome", "nuvelto"}}});
    QVERIFY(CTavik::setJsonToFile(before, main("getConfig.json"), true));
    QVERIFY(CTavik::setJsonToFile(QJsonObject{{"antes", 1}}, main("getTest.json")));
    QVERIFY(writeScript(main("nuvelto"), "touch ran\n"));
    QVERIFY(TestUtil::writeFile(main("coleta.json"), indented(kColetaFile)));
    if (!withAddress) {
        QJsonObject unnamed = before;
        QJsonObject agent = unnamed.value("agentcomputer").toObject();
        agent.remove("applicationUrl");
        unnamed.insert("agentcomputer", agent);
        QVERIFY(CTavik::setJsonToFile(unnamed, main("getConfig.json"), true));
    }
    const QJsonObject config = CTavik::getJsonFromFile(main("getConfig.json"));

    m_timer->mslot();

    QCOMPARE(paths(), expectedPaths);
    for (QString &line : infoLines)
        line.replace("%1", m_manager.address());
    for (QString &line : errorLines) {
        if (line.contains("%error")) {
            const QString route = line.section(' ', -1);
            line.chop(route.size() + 1);
            line.replace("%error", errorOf(route, "Internal Server Error"));
        }
    }
    QCOMPARE(info(), infoLines);
    QCOMPARE(errors(), errorLines);
    // Nothing after the exchange happened.
    QVERIFY(!QFile::exists(main("ran")));
    QCOMPARE(CTavik::getJsonFromFile(main("getConfig.json")), config);
    // The test reply is stored once its request has succeeded.
    QCOMPARE(CTavik::getJsonFromFile(main("getTest.json")), expectedPaths.contains(kConfig)
                                                                ? QJsonObject({{"teste", "ok"}})
                                                                : QJsonObject({{"antes", 1}}));
    QCOMPARE(m_timer->getPeriodicidadeExecucao(), 60000);
    QVERIFY(!m_timer->m_timer->isActive());
    QVERIFY(!QFile::exists(m_logs + "/tavik.log") ||
            TestUtil::logTexts(m_logs + "/tavik.log", kThread).isEmpty());
}

void TestTick::retriedExchangesSucceed()
{
    // A login and a test request that fail once and then succeed leave no line; the tick goes
    // on to the module pass and the uploads.
    const QJsonObject fails = TestManager::textAnswer("falhou", 500);
    QVERIFY(writeScript(main("nuvelto"), "touch ran\n"));
    const QJsonArray modules{
        QJsonObject{{"nome", "nuvelto"}, {"hash", CTavik::fileMd5(main("nuvelto"))}}};
    setRoutes(
        {{kLogin, QJsonArray{fails, TestManager::jsonAnswer(QJsonObject{{"session", "s-2"}})}},
         {kTest, QJsonArray{fails, TestManager::jsonAnswer(QJsonObject{{"teste", "ok"}})}},
         {kConfig, TestManager::jsonAnswer(configDocument(modules))}});

    m_timer->mslot();
    QCOMPARE(paths(), QStringList({kLogin, kLogin, kTest, kTest, kConfig, kLog}));
    QCOMPARE(CTavik::getJsonFromFile(main("getTest.json")), QJsonObject({{"teste", "ok"}}));
    QVERIFY(QFile::exists(main("ran")));
    QCOMPARE(errors(), QStringList());
}

void TestTick::configurationDocument_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("settingsAddress");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("addressAfter");
    QTest::addColumn<QStringList>("errorLines");

    // The manager moves to another name of the same server, so the uploads still reach it.
    const QString movedTo = "localhost:" + QString::number(m_manager.port());
    const QJsonObject moved{
        {"agentcomputer", QJsonObject{{"applicationUrl", movedTo},
                                      {"configuracoes", QJsonObject{{"nu_intervalo_exec", "1"}}}}}};
    QTest::newRow("address moves with the document")
        << TestManager::jsonAnswer(moved) << true << true << movedTo << QStringList();
    QTest::newRow("address taken from the document when the setting is empty")
        << TestManager::jsonAnswer(moved) << false << true << movedTo << QStringList();
    // The earlier document stays, and its address is copied again.
    QTest::newRow("reply as text") << TestManager::textAnswer("<html>manutenção</html>", 200)
                                   << false << false << "%manager" << QStringList();
    QTest::newRow("no applicationUrl")
        << TestManager::jsonAnswer(QJsonObject{
               {"agentcomputer",
                QJsonObject{{"applicationUrl", 42},
                            {"configuracoes", QJsonObject{{"nu_intervalo_exec", "1"}}}}}})
        << true << true << "%settings"
        << QStringList{"Url do gerente vazia no arquivo de configurações."};
}

void TestTick::configurationDocument()
{
    QFETCH(QJsonObject, answer);
    QFETCH(bool, settingsAddress);
    QFETCH(bool, stored);
    QFETCH(QString, addressAfter);
    QFETCH(QStringList, errorLines);
    setRoutes({{kConfig, answer}});
    const QJsonObject before = configDocument();
    QVERIFY(CTavik::setJsonToFile(before, main("getConfig.json"), true));
    if (!settingsAddress)
        QVERIFY(TestUtil::setAgentSetting("applicationUrl", QString()));
    else
        QVERIFY(TestUtil::setAgentSetting("applicationUrl",
                                          "127.0.0.1:" + QString::number(m_manager.port())));

    m_timer->mslot();

    QCOMPARE(paths().mid(0, 3), QStringList({kLogin, kTest, kConfig}));
    QCOMPARE(CTavik::getJsonFromFile(main("getConfig.json")),
             stored ? answer.value("json").toObject() : before);
    if (addressAfter == "%manager" || addressAfter == "%settings")
        addressAfter = m_manager.address();
    QCOMPARE(setting("applicationUrl").toString(), addressAfter);
    QCOMPARE(errors(), errorLines);
    // The stage succeeded: the tick went on to the uploads.
    QVERIFY(paths().contains(kLog));
}

void TestTick::moduleRuns_data()
{
    QTest::addColumn<QJsonObject>("mapAnswer");
    QTest::addColumn<bool>("mapRuns");
    QTest::addColumn<QJsonValue>("mapa");
    QTest::addColumn<QStringList>("mapLines");

    QTest::newRow("col_patr true, with ldap")
        << TestManager::jsonAnswer(QJsonObject{{"col_patr", true}, {"ldap", QJsonObject{{"s", 1}}}})
        << true << QJsonValue(QJsonObject{{"col_patr", true}, {"ldap", QJsonObject{{"s", 1}}}})
        << QStringList{"Execução do Mapa solicitado."};
    QTest::newRow("col_patr false") << TestManager::jsonAnswer(QJsonObject{{"col_patr", false}})
                                    << false << QJsonValue(QJsonObject{{"col_patr", false}})
                                    << QStringList{"Execução do Mapa não solicitada."};
    QTest::newRow("col_patr as the text true")
        << TestManager::jsonAnswer(QJsonObject{{"col_patr", "true"}}) << false
        << QJsonValue(QJsonObject{{"col_patr", "true"}})
        << QStringList{"Execução do Mapa não solicitada."};
    QTest::newRow("no col_patr") << TestManager::jsonAnswer(QJsonObject{{"outro", 1}}) << true
                                 << QJsonValue() << QStringList();
    QTest::newRow("map request fails")
        << TestManager::textAnswer("falhou", 500) << false << QJsonValue() << QStringList();
    QTest::newRow("map reply as text")
        << TestManager::textAnswer("sim", 200) << false << QJsonValue() << QStringList();
}

void TestTick::moduleRuns()
{
    QFETCH(QJsonObject, mapAnswer);
    QFETCH(bool, mapRuns);
    QFETCH(QJsonValue, mapa);
    QFETCH(QStringList, mapLines);

    const QJsonArray modules{QJsonObject{{"nome", "tavik-service"}, {"hash", "h0"}},
                             QJsonObject{{"nome", "nuvelto"}, {"hash", "h1"}},
                             QJsonObject{{"nome", "install-tavik"}, {"hash", "h2"}},
                             QJsonObject{{"nome", "../fora"}, {"hash", "h3"}},
                             QJsonObject{{"nome", ".."}, {"hash", "h4"}},
                             QJsonObject{{"nome", "ausente"}, {"hash", "h5"}},
                             QJsonValue("não é um objeto"),
                             QJsonObject{{"nome", 7}, {"hash", "h6"}},
                             QJsonObject{{"nome", "segundo"}, {"hash", 99}},
                             QJsonObject{{"nome", "mapatavik"}, {"hash", "h8"}}};
    const QJsonObject document = configDocument(modules);
    setRoutes({{kConfig, TestManager::jsonAnswer(document)}, {kMapa, mapAnswer}});
    for (const char *name : {"tavik-service", "nuvelto", "install-tavik", "mapatavik"})
        QVERIFY(writeScript(main(name), QByteArray("echo ") + name + " >> order\n"));
    QVERIFY(writeScript(m_root->filePath("fora"), "echo fora >> main/order\n"));
    // The second run sees the first one's hash key already in the settings file; it fails by
    // its exit code, and its hash key is written all the same.
    QVERIFY(writeScript(main("segundo"),
                        "echo segundo >> order\ngrep -c '^nuvelto=h1$' \"$TAVIK_TEST_SETTINGS\" "
                        "> seen\nexit 3\n"));

    m_timer->mslot();

    if (mapRuns)
        QTRY_COMPARE_WITH_TIMEOUT(TestUtil::readText(main("order")),
                                  QString("nuvelto\nsegundo\nmapatavik\n"), 10000);
    else
        QCOMPARE(TestUtil::readText(main("order")), QString("nuvelto\nsegundo\n"));
    QCOMPARE(TestUtil::readText(main("seen")).trimmed(), QString("1"));
    const QStringList thread = TestUtil::logTexts(m_logs + "/tavik.log", kThread);
    QCOMPARE(thread.filter("Thread iniciada em: ").size(), mapRuns ? 3 : 2);
    QCOMPARE(thread.count("Thread finalizada com falha."), 1);
    QCOMPARE(TestUtil::logTexts(m_logs + "/tavik_error.log", kThread),
             QStringList{"Thread finalizada com erro: código de saída 3"});

    // Hash keys of the modules that ran, and of no other entry.
    QSettings settings(QSettings::SystemScope, "Kestralon", "Tavik");
    QStringList keys = settings.allKeys();
    keys.sort();
    QStringList expected{"applicationUrl", "dataColetaEnviada", "nuvelto",
                         "password",       "segundo",           "usuario"};
    if (mapRuns)
        expected.insert(2, "mapatavik");
    // No collection file here: no upload date.
    expected.removeOne("dataColetaEnviada");
    QCOMPARE(keys, expected);
    QCOMPARE(settings.value("nuvelto").toString(), QString("h1"));
    QCOMPARE(settings.value("segundo").toString(), QString());
    if (mapRuns)
        QCOMPARE(settings.value("mapatavik").toString(), QString("h8"));

    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig, kMapa, kLog}));
    QCOMPARE(bodies(kMapa),
             QStringList{QString::fromUtf8(indented(
                 {{"computador", TAVIK_Computer().toJsonObject()}, {"request", "getMapa"}}))});
    QJsonObject withMap = document;
    if (!mapa.isNull()) {
        QJsonObject agent = withMap.value("agentcomputer").toObject();
        agent.insert("mapa", mapa);
        withMap.insert("agentcomputer", agent);
    }
    QCOMPARE(CTavik::getJsonFromFile(main("getConfig.json")), withMap);

    const QString missing = QStringLiteral("Modulo \"%1\" não foi encontrado para execução.");
    QStringList lines{missing.arg("ausente"), missing.arg(""), missing.arg("")};
    lines += mapLines;
    const QStringList logged = info();
    QCOMPARE(logged.mid(1, lines.size()), lines);
    QCOMPARE(logged.at(lines.size() + 1), QString("Arquivo de coleta não encontrado."));
    // The run lock is free again.
    QVERIFY(m_timer->m_mutex->tryLock());
    m_timer->m_mutex->unlock();
}

void TestTick::moduleNamedLikeASetting_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("password") << "password" << kPassword;
    QTest::newRow("mainFolder") << "mainFolder"
                                << "/usr/share/tavik/";
    QTest::newRow("a version key") << "versao_nuvelto"
                                   << "3.1.18";
}

void TestTick::moduleNamedLikeASetting()
{
    // The module runs; its hash never takes the place of the agent's own key, and the other
    // modules' hashes are still recorded.
    QFETCH(QString, name);
    QFETCH(QString, value);
    QVERIFY(TestUtil::setAgentSetting(name, value));
    QVERIFY(writeScript(main(name), "echo ran >> order\n"));
    QVERIFY(writeScript(main("nuvelto"), "true\n"));
    const QString hash = CTavik::fileMd5(main(name));
    const QString nuvelto = CTavik::fileMd5(main("nuvelto"));
    setRoutes({{kConfig, TestManager::jsonAnswer(configDocument(
                             {QJsonObject{{"nome", name}, {"hash", hash}},
                              QJsonObject{{"nome", "nuvelto"}, {"hash", nuvelto}}}))}});

    m_timer->mslot();
    m_timer->mslot();

    QCOMPARE(TestUtil::readText(main("order")), QString("ran\nran\n"));
    QCOMPARE(setting(name).toString(), value);
    QCOMPARE(setting("nuvelto").toString(), nuvelto);
    const QString line = "Hash do módulo \"" + name +
                         "\" não registrado: o nome é uma chave das configurações do agente.";
    QCOMPARE(errors(), QStringList({line, line}));
    // The second tick logged in with the real password.
    for (const QString &login : bodies(kLogin))
        QCOMPARE(QJsonDocument::fromJson(login.toUtf8()).object().value("password").toString(),
                 kPassword);
}

void TestTick::unusableDocumentRunsNothing()
{
    // The manager's configuration itself carries "error": stored, but no module runs and
    // nothing is uploaded.
    QVERIFY(writeScript(main("nuvelto"), "touch ran\n"));
    QJsonObject document = configDocument(
        QJsonArray{QJsonObject{{"nome", "nuvelto"}, {"hash", CTavik::fileMd5(main("nuvelto"))}}});
    document.insert("error", "sem licença");
    setRoutes({{kConfig, TestManager::jsonAnswer(document)}});
    QVERIFY(TestUtil::writeFile(main("coleta.json"), indented(kColetaFile)));

    m_timer->mslot();
    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig}));
    QCOMPARE(CTavik::getJsonFromFile(main("getConfig.json")), document);
    QVERIFY(!QFile::exists(main("ran")));
    QCOMPARE(errors(), QStringList{"getConfig.json com erro ou vazio"});
    QVERIFY(m_timer->m_mutex->tryLock());
    m_timer->m_mutex->unlock();
}

void TestTick::housekeepingStages_data()
{
    QTest::addColumn<QString>("marker");
    QTest::addColumn<bool>("cleanUpFails");
    QTest::addColumn<bool>("served");
    QTest::addColumn<QStringList>("errorLines");

    const QString cleanUpFailed =
        QStringLiteral("Problemas ao remover arquivos não pertencentes a esta versão do Tavik.");
    QTest::newRow("no old agent: no clean-up") << QString() << false << true << QStringList();
    QTest::newRow("tavik280.exe: clean-up") << "tavik280.exe" << false << true << QStringList();
    QTest::newRow("tavik260.exe: clean-up") << "tavik260.exe" << false << true << QStringList();
    QTest::newRow("failed clean-up, the tick goes on")
        << "tavik280.exe" << true << true << QStringList{cleanUpFailed};
    QTest::newRow("failed module check, the tick goes on")
        << QString() << false << false << QStringList{"Problemas ao checkar módulos."};
}

void TestTick::housekeepingStages()
{
    // The stages between the exchange and the interval, in their order: the clean-up after an
    // older agent, the module check (a changed collector goes to the drop folder), the module
    // run (still the old collector) and the installation from the drop folder.
    QFETCH(QString, marker);
    QFETCH(bool, cleanUpFails);
    QFETCH(bool, served);
    QFETCH(QStringList, errorLines);

    QVERIFY(writeScript(main("nuvelto"), "echo velho >> order\n"));
    const QByteArray next = "#!/bin/sh\necho novo >> order\n";
    const QString offered = m_served.filePath("modulos/nuvelto");
    QFile::remove(offered);
    if (served)
        QVERIFY(TestUtil::writeFile(offered, next));
    QJsonObject document = configDocument(
        QJsonArray{QJsonObject{
            {"nome", "nuvelto"},
            {"hash", QString(QCryptographicHash::hash(next, QCryptographicHash::Md5).toHex())}}},
        QJsonObject{{"nu_intervalo_exec", "240"}});
    QJsonObject agent = document.value("agentcomputer").toObject();
    agent.insert("metodoDownload",
                 QJsonObject{{"tipo", "http"}, {"url", m_http.address()}, {"path", "modulos"}});
    document.insert("agentcomputer", agent);
    setRoutes({{kConfig, TestManager::jsonAnswer(document)}});

    QVERIFY(TestUtil::writeFile(main("estrangeiro.txt"), "x"));
    if (!marker.isEmpty())
        QVERIFY(TestUtil::writeFile(main(marker), "x"));
    // A file that is a mount point cannot be deleted.
    QStringList mounts;
    const auto unmountAll = qScopeGuard([&mounts] {
        for (const QString &target : mounts)
            ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
    });
    if (cleanUpFails) {
        QVERIFY(TestUtil::writeFile(main("preso"), QByteArray()));
        QVERIFY(TestNamespaces::mountOrWarn("/dev/null", main("preso"), nullptr, MS_BIND));
        mounts << main("preso");
    }

    m_timer->mslot();

    QCOMPARE(errors(), errorLines);
    // The old collector ran; the new one was installed after the run, when it was served.
    QCOMPARE(TestUtil::readText(main("order")), QString("velho\n"));
    QCOMPARE(TestUtil::readFile(main("nuvelto")),
             served ? next : QByteArray("#!/bin/sh\necho velho >> order\n"));
    QVERIFY(QDir(main("temp")).isEmpty());
    QCOMPARE(QFile::exists(main("estrangeiro.txt")), marker.isEmpty() || cleanUpFails);
    QCOMPARE(QFile::exists(main(marker)), marker.isEmpty() || cleanUpFails);
    // Whatever failed, the interval was read again.
    QCOMPARE(m_timer->m_timer->interval(), 14400000);

    // The order of the stages in the log, across its writers.
    const QStringList lines =
        TestUtil::readText(m_logs + "/tavik.log").split('\n', Qt::SkipEmptyParts);
    const auto at = [&lines](const QString &end) {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).endsWith(end))
                return i;
        }
        return -1;
    };
    const int cleaned = at("{" + kTimer + "} Excluindo arquivo: estrangeiro.txt");
    const int checked = at("{CheckModules} Atualização de nuvelto necessária.");
    const int ran = at("{" + kThread + "} Thread finalizada com SUCESSO");
    const int installed =
        at("{" + kTimer + "} Módulo \"" + main("temp/nuvelto") + "\" atualizado.");
    const int interval = at("{" + kTimer +
                            "} Periodicidade de execução atualizada de: 1 minutos, para: 240 "
                            "minutos.");
    QCOMPARE(cleaned >= 0, !marker.isEmpty());
    QCOMPARE(installed >= 0, served);
    QVERIFY(checked >= 0 && ran >= 0 && interval >= 0);
    QVERIFY(cleaned < checked && checked < ran && ran < interval);
    if (served)
        QVERIFY(ran < installed && installed < interval);
}

// A download server that sends a byte now and then never trips the stall guard; the download's
// deadline ends it, and the tick goes on to its uploads and to the next tick's timer.
void TestTick::tricklingDownloadDoesNotHoldTheTick()
{
    QVERIFY(writeScript(main("nuvelto"),
                        "cat > coleta.json <<'EOF'\n" + indented(kColetaFile) + "EOF\n"));
    const QByteArray offered(200, 'm');
    QVERIFY(TestUtil::writeFile(m_served.filePath("modulos/mapatavik"), offered));
    QJsonObject document = configDocument(
        QJsonArray{
            QJsonObject{{"nome", "nuvelto"}, {"hash", CTavik::fileMd5(main("nuvelto"))}},
            QJsonObject{
                {"nome", "mapatavik"},
                {"hash", QString::fromLatin1(
                             QCryptographicHash::hash(offered, QCryptographicHash::Md5).toHex())}}},
        QJsonObject{{"nu_intervalo_exec", "1"}, {"nu_forca_coleta", "false"}});
    QJsonObject agent = document.value("agentcomputer").toObject();
    QJsonObject method = agent.value("metodoDownload").toObject();
    method.insert("url", m_http.address());
    method.insert("path", "trickle/0.5/modulos");
    agent.insert("metodoDownload", method);
    document.insert("agentcomputer", agent);
    setRoutes({{kConfig, TestManager::jsonAnswer(document)}});
    TavikComm::setDownloadBounds(TavikComm::DEFAULT_MAX_DOWNLOAD_BYTES, 2000);
    const auto restore = qScopeGuard([] {
        TavikComm::setDownloadBounds(TavikComm::DEFAULT_MAX_DOWNLOAD_BYTES,
                                     TavikComm::DEFAULT_DOWNLOAD_DEADLINE_MS);
    });

    QElapsedTimer clock;
    clock.start();
    m_timer->mslot();
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig, kMapa, kColeta, kLog}));
    QCOMPARE(TestUtil::logTexts(m_logs + "/tavik_error.log", "CheckModules"),
             QStringList({"Ocorreu um erro ao tentar comunicação com : transferência não "
                          "terminou em 2 segundos; abandonada.",
                          "#5 Problemas durante o download de mapatavik"}));
    QCOMPARE(errors(), QStringList{"Problemas ao checkar módulos."});
    QVERIFY(!QFileInfo::exists(main("mapatavik")));
    QCOMPARE(QDir(m_mainPath)
                 .entryList(QDir::Dirs | QDir::Files | QDir::Hidden)
                 .filter(QRegularExpression("^\\.download")),
             QStringList());
}

void TestTick::collectionUpload_data()
{
    QTest::addColumn<QJsonValue>("forca");
    QTest::addColumn<QVariant>("enviaColeta");
    QTest::addColumn<QVariant>("sentOn");
    QTest::addColumn<bool>("coletaFile");
    QTest::addColumn<bool>("diffFile");
    // "enviaColetaDiff": the difference file is owed to the manager.
    QTest::addColumn<QVariant>("diffOwed");
    QTest::addColumn<int>("coletaStatus");
    QTest::addColumn<QStringList>("uploads");
    QTest::addColumn<QStringList>("infoLines");
    QTest::addColumn<QStringList>("errorLines");
    QTest::addColumn<bool>("enviaColetaAfter");
    QTest::addColumn<bool>("dateRecorded");
    QTest::addColumn<bool>("diffOwedAfter");

    const QString sending = QStringLiteral("Enviando coleta ao gerente.");
    const QString sent = QStringLiteral("Coleta enviada com sucesso.");
    const QString forcedSent = QStringLiteral("Coleta forçada enviada com sucesso.");
    const QString unchanged = QStringLiteral("Sem diferença na coleta.");
    const QString sendingDiff = QStringLiteral("Enviando coleta Diff ao gerente.");
    const QVariant no(false);
    const QVariant yes(true);
    const QVariant yesterday(dateText(1));

    // A difference file that the manager already took is not sent again.
    QTest::newRow("forced") << QJsonValue("true") << no << yesterday << true << true << no << 200
                            << QStringList{kColeta} << QStringList{sending, sent, forcedSent}
                            << QStringList() << false << true << false;
    QTest::newRow("forced, capital T")
        << QJsonValue("True") << yes << yesterday << true << true << no << 200
        << QStringList{kColeta} << QStringList{sending, sent, forcedSent} << QStringList() << false
        << true << false;
    QTest::newRow("forced, difference owed")
        << QJsonValue("true") << yes << yesterday << true << true << yes << 200
        << QStringList{kColeta, kDiff} << QStringList{sending, sent, forcedSent, sendingDiff}
        << QStringList() << false << true << false;
    QTest::newRow("JSON true is not forced")
        << QJsonValue(true) << no << yesterday << true << false << no << 200 << QStringList()
        << QStringList{unchanged, kUploadFailed} << QStringList() << false << false << false;
    QTest::newRow("all capitals is not forced")
        << QJsonValue("TRUE") << no << yesterday << true << false << no << 200 << QStringList()
        << QStringList{unchanged, kUploadFailed} << QStringList() << false << false << false;
    QTest::newRow("forced, manager fails")
        << QJsonValue("true") << yes << yesterday << true << true << yes << 500
        << QStringList{kColeta} << QStringList{sending, kUploadFailed}
        << QStringList{"Falha na coleta: %error"} << true << false << true;
    QTest::newRow("changed, with difference")
        << QJsonValue("false") << yes << yesterday << true << true << yes << 200
        << QStringList{kColeta, kDiff} << QStringList{sending, sent, sendingDiff} << QStringList()
        << false << true << false;
    // A collector that kept no mark sent its difference with every owed collection: a file it
    // left beside an owed collection is owed too.
    QTest::newRow("changed, difference of a collector without the mark")
        << QJsonValue("false") << yes << yesterday << true << true << QVariant() << 200
        << QStringList{kColeta, kDiff} << QStringList{sending, sent, sendingDiff} << QStringList()
        << false << true << false;
    // The first collection of a machine: no difference is owed, the collection alone is sent.
    QTest::newRow("changed, without difference")
        << QJsonValue() << yes << QVariant() << true << false << no << 200 << QStringList{kColeta}
        << QStringList{sending, sent} << QStringList() << false << true << false;
    QTest::newRow("changed, manager fails the collection")
        << QJsonValue() << yes << yesterday << true << true << yes << 500 << QStringList{kColeta}
        << QStringList{sending, kUploadFailed} << QStringList{"Falha na coleta: %error"} << true
        << false << true;
    // The collection went at an earlier tick, its difference did not.
    QTest::newRow("difference owed alone")
        << QJsonValue() << no << yesterday << true << true << yes << 200 << QStringList{kDiff}
        << QStringList{sendingDiff} << QStringList() << false << false << false;
    QTest::newRow("difference owed, its file gone")
        << QJsonValue() << no << yesterday << true << false << yes << 200 << QStringList()
        << QStringList{kUploadFailed}
        << QStringList{"Falha ao ler a diferença de coleta: Arquivo JSON vazio ou inexistente."}
        << false << false << false;
    QTest::newRow("six days") << QJsonValue() << no << QVariant(dateText(6)) << true << true << no
                              << 200 << QStringList() << QStringList{unchanged, kUploadFailed}
                              << QStringList() << false << false << false;
    QTest::newRow("seven days") << QJsonValue() << no << QVariant(dateText(7)) << true << true << no
                                << 200 << QStringList{kColeta} << QStringList{sending, sent}
                                << QStringList() << false << true << false;
    QTest::newRow("never sent")
        << QJsonValue() << QVariant() << QVariant() << true << true << QVariant() << 200
        << QStringList{kColeta}
        << QStringList{sending, sent,
                       "Data da antiga coleta não encontrada, forçando o envio da coleta."}
        << QStringList() << false << true << false;
    QTest::newRow("date in the future")
        << QJsonValue() << no << QVariant(dateText(-30)) << true << true << no << 200
        << QStringList() << QStringList{unchanged, kUploadFailed} << QStringList() << false << false
        << false;
    QTest::newRow("broken date") << QJsonValue() << no << QVariant("31/02/2020") << true << true
                                 << no << 200 << QStringList()
                                 << QStringList{unchanged, kUploadFailed} << QStringList() << false
                                 << false << false;
    QTest::newRow("no collection file")
        << QJsonValue("true") << yes << QVariant() << false << true << yes << 200 << QStringList()
        << QStringList{"Arquivo de coleta não encontrado.", kUploadFailed} << QStringList() << true
        << false << true;
}

void TestTick::collectionUpload()
{
    QFETCH(QJsonValue, forca);
    QFETCH(QVariant, enviaColeta);
    QFETCH(QVariant, sentOn);
    QFETCH(bool, coletaFile);
    QFETCH(bool, diffFile);
    QFETCH(QVariant, diffOwed);
    QFETCH(int, coletaStatus);
    QFETCH(QStringList, uploads);
    QFETCH(QStringList, infoLines);
    QFETCH(QStringList, errorLines);
    QFETCH(bool, enviaColetaAfter);
    QFETCH(bool, dateRecorded);
    QFETCH(bool, diffOwedAfter);

    QJsonObject configuracoes{{"nu_intervalo_exec", "1"}};
    if (!forca.isNull())
        configuracoes.insert("nu_forca_coleta", forca);
    setRoutes({{kConfig, TestManager::jsonAnswer(configDocument(QJsonArray(), configuracoes))},
               {kColeta, coletaStatus == 200 ? TestManager::jsonAnswer(QJsonObject{{"ok", 1}})
                                             : TestManager::textAnswer("falhou", coletaStatus)}});
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", enviaColeta));
    QVERIFY(TestUtil::setAgentSetting("dataColetaEnviada", sentOn));
    QVERIFY(TestUtil::setAgentSetting("enviaColetaDiff", diffOwed));
    if (coletaFile)
        QVERIFY(TestUtil::writeFile(main("coleta.json"), indented(kColetaFile)));
    if (diffFile)
        QVERIFY(TestUtil::writeFile(main("coletaDiff.json"), indented(kDiffFile)));

    m_timer->mslot();

    QStringList received = paths();
    QCOMPARE(received.mid(0, 3), QStringList({kLogin, kTest, kConfig}));
    QCOMPARE(received.takeLast(), kLog);
    QCOMPARE(received.mid(3), uploads);
    // The bodies exactly as the manager received them.
    QJsonObject coleta = kColetaFile;
    coleta.insert("computador", TAVIK_Computer().toJsonObject());
    if (uploads.contains(kColeta))
        QCOMPARE(bodies(kColeta), QStringList{QString::fromUtf8(indented(coleta))});
    if (uploads.contains(kDiff))
        QCOMPARE(bodies(kDiff), QStringList{QString::fromUtf8(indented(kDiffFile))});

    QStringList logged = info();
    QCOMPARE(logged.takeFirst(), "Realizando comunicação em: " + m_manager.address());
    QCOMPARE(logged.mid(0, logged.indexOf("Iniciando envio de log.")), infoLines);
    for (QString &line : errorLines)
        line.replace("%error", errorOf(kColeta, "Internal Server Error"));
    QCOMPARE(errors(), errorLines);
    QCOMPARE(setting("enviaColeta").toBool(), enviaColetaAfter);
    QCOMPARE(setting("dataColetaEnviada"), dateRecorded ? QVariant(dateText(0)) : sentOn);
    QCOMPARE(setting("enviaColetaDiff").toBool(), diffOwedAfter);
    // The documents themselves are left as they were.
    if (coletaFile)
        QCOMPARE(CTavik::getJsonFromFile(main("coleta.json")), kColetaFile);
    if (diffFile)
        QCOMPARE(CTavik::getJsonFromFile(main("coletaDiff.json")), kDiffFile);
}

// Ticks one after another with the real collector on a machine whose packages change, while
// the manager refuses, redirects or takes the uploads: every change the collector saw reaches an
// accepted difference, and a difference that went through is not owed again. A tick is a list
// of words: "add" or "remove" (the package git, before the tick), "forced" (a forced-collection
// request), "coleta=N" and "diff=N" (the status of that upload route; else 200). What the
// manager received is each upload with the status it answered, in order.
void TestTick::uploadsOwedUntilTaken_data()
{
    QTest::addColumn<QStringList>("ticks");
    QTest::addColumn<bool>("staleDifference");
    QTest::addColumn<QStringList>("received");
    // Where the package's changes must show in the accepted differences: "+git" inserted,
    // "-git" removed.
    QTest::addColumn<QStringList>("changes");

    QTest::newRow("forced tick after a change")
        << QStringList{"", "add forced"} << false
        << QStringList{"coleta 200", "coleta 200", "modifications 200"} << QStringList{"+git"};
    QTest::newRow("difference refused once, then taken")
        << QStringList{"", "add diff=503", ""} << false
        << QStringList{"coleta 200", "coleta 200", "modifications 503", "modifications 200"}
        << QStringList{"+git"};
    QTest::newRow("manager refuses uploads for three ticks, package added and removed")
        << QStringList{"", "add coleta=503 diff=503", "coleta=503 diff=503",
                       "remove coleta=503 diff=503", ""}
        << false << QStringList{"coleta 200", "coleta 503", "coleta 503",
                                "coleta 503", "coleta 200", "modifications 200"}
        << QStringList{"+git", "-git"};
    QTest::newRow("difference route down for three ticks, then a forced tick")
        << QStringList{"", "add diff=503", "diff=503", "remove diff=503", "forced"} << false
        << QStringList{"coleta 200", "coleta 200",        "modifications 503", "modifications 503",
                       "coleta 200", "modifications 503", "coleta 200",        "modifications 200"}
        << QStringList{"+git", "-git"};
    QTest::newRow("first collection with a stale difference")
        << QStringList{"", "add"} << true
        << QStringList{"coleta 200", "coleta 200", "modifications 200"} << QStringList{"+git"};
    QTest::newRow("collection redirected")
        << QStringList{"coleta=302", "add"} << false
        << QStringList{"coleta 302", "coleta 200", "modifications 200"} << QStringList{"+git"};
    QTest::newRow("difference redirected")
        << QStringList{"", "add diff=302", ""} << false
        << QStringList{"coleta 200", "coleta 200", "modifications 302", "modifications 200"}
        << QStringList{"+git"};
}

void TestTick::uploadsOwedUntilTaken()
{
    QFETCH(QStringList, ticks);
    QFETCH(bool, staleDifference);
    QFETCH(QStringList, received);
    QFETCH(QStringList, changes);

    // The collector is a program of its own: the main folder, the settings file and the
    // orchestrator's log folder at their fixed paths, which this process's settings follow.
    FixedPaths fixed;
    QVERIFY(fixed.mount(m_certificates));
    TestUtil::redirectSystemSettings(QStringLiteral("/etc/xdg"));
    auto restore = qScopeGuard([this] {
        TestUtil::redirectSystemSettings(m_settingsDir.path());
        qunsetenv("TAVIK_FAKE_SOFTWARE");
    });
    QCOMPARE(QSettings(QSettings::SystemScope, "Kestralon", "Tavik").fileName(),
             kFixedSettingsFile);
    const QString mainFolder = kFixedMainFolder;
    QVERIFY(QDir().mkpath(mainFolder));
    for (const auto &value : {qMakePair(QStringLiteral("mainFolder"), mainFolder),
                              qMakePair(QStringLiteral("applicationUrl"), m_manager.address()),
                              qMakePair(QStringLiteral("usuario"), QStringLiteral("agente")),
                              qMakePair(QStringLiteral("password"), kPassword)})
        QVERIFY(TestUtil::setAgentSetting(value.first, value.second));
    QVERIFY(QFile::copy(TAVIK_BINARY_DIR "/collector/nuvelto", mainFolder + "/nuvelto"));
    const QString software = m_root->filePath("software");
    QCOMPARE(QProcess::execute("cp", {"-R", TAVIK_FIXTURES_DIR "/software/debian", software}), 0);
    const QByteArray packages = TestUtil::readFile(software + "/selections");
    QVERIFY(TestUtil::writeFile(software + "/apt-cache/git",
                                "Package: git\nVersion: 1:2.39.2-1.1\n\n"));
    qputenv("TAVIK_FAKE_SOFTWARE", QFile::encodeName(software));
    const QString stale = QStringLiteral("pacote-de-outra-vida");
    if (staleDifference) {
        QVERIFY(CTavik::setJsonToFile(
            {{"coletasInseridas", QJsonObject{{"software", QJsonObject{{stale, QJsonObject()}}}}},
             {"computador", QJsonObject()}},
            mainFolder + "/coletaDiff.json"));
        QVERIFY(TestUtil::setAgentSetting("enviaColetaDiff", true));
    }

    QJsonObject document = configDocument(QJsonArray{
        QJsonObject{{"nome", "nuvelto"}, {"hash", CTavik::fileMd5(mainFolder + "/nuvelto")}}});
    QJsonObject agent = document.value("agentcomputer").toObject();
    agent.insert("actions", QJsonObject{{"col_hard", false}, {"col_soft", true}});
    document.insert("agentcomputer", agent);
    const QString moved = QStringLiteral("/ws/neo/movido");
    const auto answer = [&](int status) {
        if (status / 100 == 3)
            return QJsonObject{
                {"status", status},
                {"text", ""},
                {"headers",
                 QJsonArray{QJsonArray{"Location", "https://" + m_manager.address() + moved}}}};
        return status == 200 ? TestManager::jsonAnswer(QJsonObject{{"ok", true}})
                             : TestManager::textAnswer("em manutenção", status);
    };

    TavikTimer timer(mainFolder);
    timer.setPeriodicidadeExecucao(60000);
    QStringList got;
    QStringList expectedErrors;
    QList<QJsonObject> accepted;
    m_seen = m_manager.requests().size();
    for (const QString &tick : ticks) {
        const QStringList words = tick.split(' ', Qt::SkipEmptyParts);
        QMap<QString, int> status{{kColeta, 200}, {kDiff, 200}};
        for (const QString &word : words) {
            if (word.startsWith("coleta="))
                status[kColeta] = word.mid(7).toInt();
            else if (word.startsWith("diff="))
                status[kDiff] = word.mid(5).toInt();
        }
        if (words.contains("add"))
            QVERIFY(TestUtil::writeFile(software + "/selections",
                                        packages + "git\t\t\t\t\t\tinstall\n"));
        if (words.contains("remove"))
            QVERIFY(TestUtil::writeFile(software + "/selections", packages));
        setRoutes({{kConfig, TestManager::jsonAnswer(document)},
                   {kColeta, answer(status[kColeta])},
                   {kDiff, answer(status[kDiff])},
                   {moved, TestManager::jsonAnswer(QJsonObject{{"ok", true}})}});
        timer.m_coletaForcadaPedida = words.contains("forced");
        const int before = m_manager.requests().size();
        timer.mslot();
        QVERIFY(TestUtil::logTexts(mainFolder + "/Logs/tavik.log", kThread)
                    .contains("Thread finalizada com SUCESSO"));
        for (const QJsonObject &request : m_manager.requests().mid(before)) {
            const QString path = request.value("path").toString();
            if (path != kColeta && path != kDiff)
                continue;
            const int answered = status[path];
            got << path.section('/', -1) + ' ' + QString::number(answered);
            if (answered / 100 == 2) {
                if (path == kDiff)
                    accepted << QJsonDocument::fromJson(request.value("body").toString().toUtf8())
                                    .object();
                continue;
            }
            const QString reason =
                answered / 100 == 3
                    ? QStringLiteral("o gerente respondeu com o código HTTP %1; envio não aceito.")
                          .arg(answered)
                    : errorOf(path, "Service Unavailable");
            expectedErrors << (path == kColeta ? "Falha na coleta: "
                                               : "Falha ao enviar a deferença de coleta: ") +
                                  reason;
        }
        if (staleDifference && tick == ticks.first())
            QVERIFY(!QFileInfo::exists(mainFolder + "/coletaDiff.json"));
    }

    QCOMPARE(got, received);
    // Qt follows no redirect on its own.
    QVERIFY(!paths().contains(moved));
    QCOMPARE(TestUtil::logTexts(mainFolder + "/Logs/tavik_error.log", kTimer), expectedErrors);
    QStringList reported;
    for (const QJsonObject &difference : accepted) {
        QCOMPARE(difference.value("computador").toObject().value("nmComputador").toString(),
                 QString(kHostName));
        for (const auto &side : {qMakePair(QStringLiteral("coletasInseridas"), '+'),
                                 qMakePair(QStringLiteral("coletasRetiradas"), '-')}) {
            const QJsonObject section =
                difference.value(side.first).toObject().value("software").toObject();
            for (const QString &name : section.keys())
                reported << side.second + name;
        }
    }
    reported.removeDuplicates();
    reported.sort();
    changes.sort();
    QCOMPARE(reported, changes);
    // Nothing is owed at the end.
    QCOMPARE(setting("enviaColeta").toBool(), false);
    QCOMPARE(setting("enviaColetaDiff").toBool(), false);
    QCOMPARE(setting("dataColetaEnviada").toString(), dateText(0));
}

// A difference left by a collector that kept no mark is owed while its collection is: once the
// collection went, a refused difference must still be owed, not taken for sent because the
// collection's mark was cleared.
void TestTick::unmarkedDifferenceStaysOwed()
{
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", true));
    QVERIFY(TestUtil::setAgentSetting("dataColetaEnviada", dateText(1)));
    QVERIFY(TestUtil::setAgentSetting("enviaColetaDiff", QVariant()));
    QVERIFY(TestUtil::writeFile(main("coleta.json"), indented(kColetaFile)));
    QVERIFY(TestUtil::writeFile(main("coletaDiff.json"), indented(kDiffFile)));

    setRoutes({{kDiff, TestManager::textAnswer("em manutenção", 503)}});
    m_timer->mslot();
    QCOMPARE(paths().mid(3), QStringList({kColeta, kDiff, kLog}));
    QCOMPARE(setting("enviaColeta").toBool(), false);
    QCOMPARE(setting("enviaColetaDiff"), QVariant(true));

    setRoutes();
    m_seen = m_manager.requests().size();
    m_timer->mslot();
    QCOMPARE(paths().mid(3), QStringList({kDiff, kLog}));
    QCOMPARE(bodies(kDiff), QStringList{QString::fromUtf8(indented(kDiffFile))});
    QCOMPARE(setting("enviaColetaDiff"), QVariant(false));
}

void TestTick::forcedCollectionRequest()
{
    // Sent today and unchanged: an ordinary tick uploads nothing.
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", false));
    QVERIFY(TestUtil::setAgentSetting("dataColetaEnviada", dateText(0)));
    QVERIFY(TestUtil::writeFile(main("coleta.json"), indented(kColetaFile)));

    // With no tick running, requests run one tick at once, from the event loop.
    m_timer->solicitarColetaForcada();
    m_timer->solicitarColetaForcada();
    QCOMPARE(paths(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(paths(), QStringList({kLogin, kTest, kConfig, kColeta, kLog}), 15000);
    QTest::qWait(500);
    QCOMPARE(paths().size(), 5);
    QVERIFY(info().contains("Coleta forçada enviada com sucesso."));
    m_timer->mslot();
    QCOMPARE(paths().count(kColeta), 1);

    // Requests during a tick coalesce into one forced tick right after it.
    m_seen = m_manager.requests().size();
    QJsonObject slowLogin =
        TestManager::jsonAnswer(QJsonObject{{"session", "s-3"}, {"chavecript", kCipherKey}});
    slowLogin.insert("delay", 0.5);
    setRoutes({{kLogin, slowLogin}});
    QTimer::singleShot(100, this, [this] {
        m_timer->solicitarColetaForcada();
        m_timer->solicitarColetaForcada();
    });
    m_timer->mslot();
    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig, kLog}));
    QTRY_COMPARE_WITH_TIMEOUT(paths().count(kLog), 2, 15000);
    QTest::qWait(1500);
    QCOMPARE(paths(),
             QStringList({kLogin, kTest, kConfig, kLog, kLogin, kTest, kConfig, kColeta, kLog}));
    QVERIFY(!m_timer->m_tickPending && !m_timer->m_coletaForcadaPedida);
}

void TestTick::logUpload()
{
    // Lines as the log writer writes them, and some that are not.
    LogTavik other("Outro programa", m_logs);
    for (int i = 1; i <= 12; ++i)
        other.escrever(LogTavik::InfoLevel, QStringLiteral("linha %1").arg(i));
    QFile file(m_logs + "/tavik.log");
    QVERIFY(file.open(QIODevice::Append));
    file.write("sem colchete\n\n]inicio\n[abc]\n");
    file.close();
    const QStringList written = TestUtil::readText(file.fileName()).split('\n');

    QVERIFY(m_timer->enviarLogs());
    QCOMPARE(paths(), QStringList{kLog});
    const QJsonObject body = QJsonDocument::fromJson(bodies(kLog).first().toUtf8()).object();
    QCOMPARE(body.keys(), QStringList({"computador", "logError", "logInfo"}));
    QCOMPARE(body.value("computador").toObject(), TAVIK_Computer().toJsonObject());
    QCOMPARE(body.value("logError").toArray(), QJsonArray());

    const QJsonArray entries = body.value("logInfo").toArray();
    QCOMPARE(entries.size(), 10);
    const auto entry = [](const QString &timestamp, const QString &message) {
        return QJsonObject{{"timestamp", timestamp}, {"message", message}};
    };
    // The upload's own first line is the newest.
    const QString first = entries.at(0).toObject().value("timestamp").toString();
    QVERIFY(QRegularExpression("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                .match(first)
                .hasMatch());
    QCOMPARE(entries.at(0).toObject(),
             entry(first, "[Info] {Tavik Daemon (Timer)} Iniciando envio de log."));
    QCOMPARE(entries.at(1).toObject(), entry("abc", ""));
    QCOMPARE(entries.at(2).toObject(), entry("inicio", "nicio"));
    QCOMPARE(entries.at(3).toObject(), entry("", ""));
    QCOMPARE(entries.at(4).toObject(), entry("em colchete", "em colchete"));
    for (int i = 5; i < 10; ++i) {
        const int number = 17 - i;
        const QString line = written.at(number - 1);
        QCOMPARE(entries.at(i).toObject(), entry(line.mid(1, 23), "[Info] {Outro programa} linha " +
                                                                      QString::number(number)));
    }
    QCOMPARE(info().mid(info().size() - 3),
             QStringList({"Iniciando envio de log.", "Enviando logs ao gerente.",
                          "Log enviado com sucesso."}));

    // A failed upload; the next one carries its Error line.
    setRoutes({{kLog, TestManager::textAnswer("falhou", 503)}});
    QVERIFY(!m_timer->enviarLogs());
    const QString failed =
        QStringLiteral("Falha ao enviar logs para o gerente: Arquivo de Log vazio ou inexistente.");
    QCOMPARE(errors(), QStringList{failed});
    setRoutes();
    QVERIFY(m_timer->enviarLogs());
    const QJsonArray errorEntries =
        QJsonDocument::fromJson(bodies(kLog).last().toUtf8()).object().value("logError").toArray();
    QCOMPARE(errorEntries.size(), 1);
    QCOMPARE(errorEntries.at(0).toObject().value("message").toString(),
             "[Error] {Tavik Daemon (Timer)} " + failed);

    // No level, or only levels that are not uploaded.
    const int before = requests().size();
    const QString infoBefore = TestUtil::readText(m_logs + "/tavik.log");
    QVERIFY(!m_timer->realizarEnvioDeLogs(QStringList()));
    QCOMPARE(requests().size(), before);
    QCOMPARE(TestUtil::readText(m_logs + "/tavik.log"), infoBefore);
    QVERIFY(m_timer->realizarEnvioDeLogs({"WarnLevel", "Nenhum"}));
    QCOMPARE(QJsonDocument::fromJson(bodies(kLog).last().toUtf8()).object().keys(),
             QStringList{"computador"});
}

void TestTick::interval_data()
{
    QTest::addColumn<QJsonArray>("values");
    QTest::addColumn<int>("timerInterval");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("previous");
    QTest::addColumn<QStringList>("infoLines");
    QTest::addColumn<QStringList>("errorLines");

    const QString changed =
        QStringLiteral("Periodicidade de execução atualizada de: %1 minutos, para: %2 minutos.");
    const QString refused = QStringLiteral("valor do timer com erro ou vazio");
    const QString unusable = QStringLiteral("getConfig.json com erro ou vazio");
    // A value in the document, null for a missing key, or {"document": ...} for a document
    // that carries "error" or does not exist.
    QTest::newRow("240, then the same again")
        << QJsonArray{"240", "240"} << 14400000 << 14400000 << 60000
        << QStringList{changed.arg(1).arg(240)} << QStringList();
    // A refused value is never recorded: the interval stays the one the timer runs with.
    QTest::newRow("a JSON number")
        << QJsonArray{240} << 60000 << 60000 << 0 << QStringList() << QStringList{refused};
    QTest::newRow("zero, empty, letters, negative")
        << QJsonArray{"0", "", "abc", "-5"} << 60000 << 60000 << 0 << QStringList()
        << QStringList{refused, refused, refused, refused};
    QTest::newRow("missing, then 30")
        << QJsonArray{QJsonValue::Null, "30"} << 1800000 << 1800000 << 60000
        << QStringList{changed.arg(1).arg(30)} << QStringList{refused};
    // 240 minutes, the value a refusal used to record as if applied, is applied like any other.
    QTest::newRow("missing, zero, then 240")
        << QJsonArray{QJsonValue::Null, "0", "240"} << 14400000 << 14400000 << 60000
        << QStringList{changed.arg(1).arg(240)} << QStringList{refused, refused};
    QTest::newRow("30, refused, then 30 again")
        << QJsonArray{"30", "0", "30"} << 1800000 << 1800000 << 60000
        << QStringList{changed.arg(1).arg(30)} << QStringList{refused};
    QTest::newRow("document with error, none, then 240")
        << QJsonArray{QJsonObject{{"document", "error"}}, QJsonObject{{"document", "none"}}, "240"}
        << 14400000 << 14400000 << 60000 << QStringList{changed.arg(1).arg(240)}
        << QStringList{unusable, unusable};
    QTest::newRow("the largest that fits")
        << QJsonArray{"35791"} << 2147460000 << 2147460000 << 60000
        << QStringList{changed.arg(1).arg(35791)} << QStringList();
    // More minutes than 32 bits of milliseconds hold: refused like zero.
    QTest::newRow("one minute too many")
        << QJsonArray{"35792"} << 60000 << 60000 << 0 << QStringList() << QStringList{refused};
    QTest::newRow("beyond 64 bits") << QJsonArray{"99999999999999999999"} << 60000 << 60000 << 0
                                    << QStringList() << QStringList{refused};
}

void TestTick::interval()
{
    QFETCH(QJsonArray, values);
    QFETCH(int, timerInterval);
    QFETCH(int, current);
    QFETCH(int, previous);
    QFETCH(QStringList, infoLines);
    QFETCH(QStringList, errorLines);

    m_timer->iniciarTimer();
    for (const QJsonValue &value : values) {
        QJsonObject configuracoes;
        if (!value.isNull() && !value.isObject())
            configuracoes.insert("nu_intervalo_exec", value);
        QJsonObject document = configDocument(QJsonArray(), configuracoes);
        const QString which = value.toObject().value("document").toString();
        if (which == "error")
            document.insert("error", "falhou");
        QFile::remove(main("getConfig.json"));
        if (which != "none")
            QVERIFY(CTavik::setJsonToFile(document, main("getConfig.json"), true));
        // As the tick's last stage does.
        if (m_timer->verificarPeriodicidade())
            m_timer->reiniciarTimer();
    }
    QVERIFY(m_timer->m_timer->isActive());
    QCOMPARE(m_timer->m_timer->interval(), timerInterval);
    QCOMPARE(m_timer->getPeriodicidadeExecucao(), current);
    QCOMPARE(m_timer->getPeriodicidadeExecucaoAnterior(), previous);
    QCOMPARE(info(), infoLines);
    QCOMPARE(errors(), errorLines);
}

bool TestTick::placeService(const QByteArray &moreSettings) const
{
    const QString program = kFixedMainFolder + "/tavik-service";
    return QDir().mkpath(kFixedMainFolder) &&
           QFile::copy(TAVIK_BINARY_DIR "/service/tavik-service", program) &&
           QFile::setPermissions(program,
                                 QFile::permissions(TAVIK_BINARY_DIR "/service/tavik-service")) &&
           QDir().mkpath(QFileInfo(kFixedSettingsFile).path()) &&
           TestUtil::writeFile(kFixedSettingsFile,
                               "[General]\napplicationUrl=" + m_manager.address().toUtf8() +
                                   "\nusuario=agente\npassword=" + kPassword.toUtf8() + "\n" +
                                   moreSettings);
}

bool TestTick::runService(const QStringList &arguments)
{
    QProcess process;
    process.start(kFixedMainFolder + "/tavik-service", arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void TestTick::wholeServiceTick()
{
    FixedPaths fixed;
    QVERIFY(fixed.mount(m_certificates));
    const QString mainFolder = kFixedMainFolder;
    QVERIFY(placeService());
    // The collector stand-in leaves a collection in its working folder.
    QVERIFY(writeScript(mainFolder + "/nuvelto", "pwd > ran\ncat > coleta.json <<'EOF'\n" +
                                                     indented(kColetaFile) + "EOF\n"));
    const QString hash = CTavik::fileMd5(mainFolder + "/nuvelto");
    const QJsonObject document =
        configDocument(QJsonArray{QJsonObject{{"nome", "nuvelto"}, {"hash", hash}}});
    setRoutes({{kConfig, TestManager::jsonAnswer(document)}});
    m_seen = m_manager.requests().size();

    // Started as a daemon: the command returns once the service is up.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runService(QStringList()));

    // The first tick, a minute after the start, runs to its end.
    QTRY_VERIFY_WITH_TIMEOUT(paths().contains(kLog), 120000);
    const qint64 firstTick = clock.elapsed();
    QVERIFY2(firstTick >= 59000, qPrintable(QString::number(firstTick)));
    QVERIFY(runService({"-t"}));
    reapDetached();

    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig, kColeta, kLog}));
    const QJsonObject computador = TAVIK_Computer().toJsonObject();
    QJsonObject coleta = kColetaFile;
    coleta.insert("computador", computador);
    QCOMPARE(bodies(kColeta), QStringList{QString::fromUtf8(indented(coleta))});
    QCOMPARE(TestUtil::readText(mainFolder + "/ran").trimmed(), mainFolder);
    QCOMPARE(CTavik::getJsonFromFile(mainFolder + "/getConfig.json"), document);
    QCOMPARE(QFileInfo(mainFolder + "/getConfig.json").permissions() & 0xf0ff,
             QFile::ReadOwner | QFile::WriteOwner);

    const QSettings settings(kFixedSettingsFile, QSettings::IniFormat);
    QCOMPARE(settings.value("nuvelto").toString(), hash);
    QCOMPARE(settings.value("enviaColeta").toBool(), false);
    QCOMPARE(settings.value("dataColetaEnviada").toString(), dateText(0));
    QCOMPARE(settings.value("versao_tavik-service").toString(), QString("3.1.18"));

    // The log upload carries the tick's own lines, newest first.
    QStringList sent;
    const QJsonObject logs = QJsonDocument::fromJson(bodies(kLog).first().toUtf8()).object();
    QCOMPARE(logs.value("computador").toObject(), computador);
    for (const QJsonValue &entry : logs.value("logInfo").toArray())
        sent << entry.toObject().value("message").toString();
    QCOMPARE(sent.size(), 8);
    sent.replace(5, sent.at(5).section(QLatin1Char(':'), 0, 0));
    QCOMPARE(sent, QStringList({"[Info] {Tavik Daemon (Timer)} Iniciando envio de log.",
                                "[Info] {Tavik Daemon (Timer)} Data da antiga coleta não "
                                "encontrada, forçando o envio da coleta.",
                                "[Info] {Tavik Daemon (Timer)} Coleta enviada com sucesso.",
                                "[Info] {Tavik Daemon (Timer)} Enviando coleta ao gerente.",
                                "[Info] {Tavik Daemon (Thread)} Thread finalizada com SUCESSO",
                                "[Info] {Tavik Daemon (Thread)} Thread iniciada em",
                                "[Info] {Tavik Daemon (Timer)} Realizando comunicação em: " +
                                    m_manager.address(),
                                "[Info] {Tavik Daemon} Tavik 3.1.18."}));
    QCOMPARE(logs.value("logError").toArray(), QJsonArray());

    // A clean stop, and nothing left behind in the main folder's logs but what belongs there.
    const QString infoLog = mainFolder + "/Logs/tavik.log";
    QVERIFY(TestUtil::logTexts(infoLog, "Tavik Daemon").contains("Serviço parado."));
    QVERIFY(TestUtil::logTexts(infoLog, kTimer).contains("Log enviado com sucesso."));
    QVERIFY(!QFile::exists(mainFolder + "/Logs/tavik_error.log"));
    const QString written = TestUtil::readText(infoLog);
    for (const QString &secret : {kPassword, kCipherKey, kDownloadPassword})
        QVERIFY(!written.contains(secret));
}

void TestTick::forcedCollectionFromInstaller()
{
    // The real service and the real installer's request, as on an enrolled machine. Sent today
    // and unchanged: only a forced tick uploads the collection.
    FixedPaths fixed;
    QVERIFY(fixed.mount(m_certificates));
    QVERIFY(placeService("enviaColeta=false\ndataColetaEnviada=" + dateText(0).toUtf8() + "\n"));
    QVERIFY(TestUtil::writeFile(kFixedMainFolder + "/coleta.json", indented(kColetaFile)));
    // A slow login keeps the first tick running while further requests arrive.
    QJsonObject slowLogin =
        TestManager::jsonAnswer(QJsonObject{{"session", "s-5"}, {"chavecript", kCipherKey}});
    slowLogin.insert("delay", 4);
    setRoutes({{kLogin, slowLogin}});
    m_seen = m_manager.requests().size();

    QVERIFY(runService(QStringList()));
    auto stop = qScopeGuard([] { runService({"-t"}); });
    QTRY_VERIFY(QFileInfo::exists("/run/tavik/TavikDaemon"));
    // Runs that many requests at once; each says by its exit code that it was delivered.
    const auto request = [](int count) {
        QList<QProcess *> installers;
        for (int i = 0; i < count; ++i) {
            installers << new QProcess;
            installers.last()->start(QStringLiteral(INSTALL_TAVIK), {"-forcaColeta"});
        }
        bool delivered = true;
        for (QProcess *installer : installers) {
            delivered = delivered && installer->waitForFinished(30000) &&
                        installer->exitStatus() == QProcess::NormalExit &&
                        installer->exitCode() == 0 && installer->readAll().isEmpty();
        }
        qDeleteAll(installers);
        return delivered;
    };

    // One request starts a tick at once; three more during it make one tick right after it.
    QVERIFY(request(1));
    QVERIFY(request(3));
    QVERIFY(!paths().contains(kLog));
    const QStringList forcedTick{kLogin, kTest, kConfig, kColeta, kLog};
    QTRY_COMPARE_WITH_TIMEOUT(paths(), forcedTick + forcedTick, 30000);
    QTest::qWait(2000);
    QCOMPARE(paths().size(), 10);
    stop.dismiss();
    QVERIFY(runService({"-t"}));

    QJsonObject coleta = kColetaFile;
    coleta.insert("computador", TAVIK_Computer().toJsonObject());
    const QString body = QString::fromUtf8(indented(coleta));
    QCOMPARE(bodies(kColeta), QStringList({body, body}));
    const QString infoLog = kFixedMainFolder + "/Logs/tavik.log";
    QCOMPARE(TestUtil::logTexts(infoLog, kTimer).count("Coleta forçada enviada com sucesso."), 2);
    QCOMPARE(
        TestUtil::logTexts(infoLog, "Install Tavik").count("Sinal para forçar coleta enviado."), 4);
    // The listener reads what has arrived without waiting: the request's bytes, or nothing yet.
    const QStringList served = TestUtil::logTexts(infoLog, "Tavik Daemon (Socket Listener)");
    QCOMPARE(served.size(), 4);
    for (const QString &line : served) {
        QVERIFY2(line == "Pedido para coleta forçada recebido: Coletar" ||
                     line == "Pedido para coleta forçada recebido: ",
                 qPrintable(line));
    }
    QVERIFY(!QFile::exists(kFixedMainFolder + "/Logs/tavik_error.log"));
    // Both stay as they were: the forced path does not depend on them.
    const QSettings settings(kFixedSettingsFile, QSettings::IniFormat);
    QCOMPARE(settings.value("dataColetaEnviada").toString(), dateText(0));
    QCOMPARE(settings.value("enviaColeta").toBool(), false);
}

void TestTick::stopDuringTickSkipsCatchUp()
{
    // The real service object, with the framework's control channel on a socket of its own,
    // wired to the main thread as the framework does it.
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_mainPath));
    char program[] = "tavik-service";
    char *argv[] = {program, nullptr};
    tavikD service(1, argv);
    service.start();
    QtServiceControlServer control(&service);
    const QString socket = m_root->filePath("control");
    QtServiceControlChannel channel(socket, false);
    channel.setHandler([&control](QtServiceControlChannel::Request request, int code) {
        QMetaObject::invokeMethod(
            &control, [&control, request, code] { control.handle(request, code); },
            Qt::QueuedConnection);
    });
    QString error;
    QVERIFY2(channel.listen(&error), qPrintable(error));

    QJsonObject slowLogin =
        TestManager::jsonAnswer(QJsonObject{{"session", "s-4"}, {"chavecript", kCipherKey}});
    slowLogin.insert("delay", 0.5);
    setRoutes({{kLogin, slowLogin}});
    // The tick runs from the service's main loop, which the stop ends. While the tick waits for
    // the login: a timer expiry, and a stop request.
    QLocalSocket client;
    QTimer::singleShot(0, this, [&] { service.m_timer->mslot(); });
    QTimer::singleShot(100, this, [&] {
        service.m_timer->mslot();
        client.connectToServer(socket);
        client.write("terminate\n");
        client.flush();
    });
    QTimer::singleShot(30000, QCoreApplication::instance(), &QCoreApplication::quit);
    QEventLoop mainLoop;
    mainLoop.exec();
    QVERIFY(QtServiceBase::stopRequested());

    const QString serviceLog = m_logs + "/tavik.log";
    QVERIFY(TestUtil::logTexts(serviceLog, "Tavik Daemon").contains("Serviço parado."));
    QTest::qWait(500);
    // One tick, run to its end; no catch-up tick before the stop.
    QCOMPARE(paths(), QStringList({kLogin, kTest, kConfig, kLog}));
    QVERIFY(!service.m_timer->m_tickPending);
    // And none after it either.
    service.m_timer->mslot();
    QCOMPARE(paths().size(), 4);
    channel.setHandler(nullptr);
}

int main(int argc, char **argv)
{
    if (!TestNamespaces::reexecInside(argc, argv, kNamespaceMark,
                                      {"--mount", "--net", "--uts", "--pid", "--fork",
                                       "--mount-proc", "--propagation", "private"}))
        return 1;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    QCoreApplication app(argc, argv);
    TestTick test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tick.moc"
