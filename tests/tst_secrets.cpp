// Secrets and owed documents with the real programs on the private machine of agentmachine.h.
//
// First one scenario, in order: a manager address and a download method that carry passwords go
// through failed and good enrolments, ticks with failing downloads, refused logins, configure and
// the watchdog's download; no log file, no printout of the installer and no upload but the login
// shows any of those passwords, while the lines that show an address show it without one.
//
// Then a collection run by hand while the service waits for the manager to take a document: the
// newer document stays owed and goes at the next tick.
#include "agentmachine.h"

#include <QDirIterator>

using namespace TestModules;

namespace {

const char kNamespaceMark[] = "TAVIK_SECRETS_NAMESPACE";
const QString kMain = AgentMachine::mainFolder();
const QString kSettingsFile = AgentMachine::settingsFile();

// The manager address's password at enrolment and the one configure sets; the login passwords
// of both; the password of the download server's address.
const QString kManagerPassword = QStringLiteral("Mg 5f19aa");
const QString kNewManagerPassword = QStringLiteral("Mg-novo-0c77");
const QString kLoginPassword = QStringLiteral("Lg senha 3b90");
const QString kNewLoginPassword = QStringLiteral("Lg nova 81fd");
const QString kUrlPassword = QStringLiteral("Ur 6a02d4");

const QString kLogin = QStringLiteral("/ws/neo/getLogin");
const QString kColeta = QStringLiteral("/ws/neo/coleta");
const QString kDiff = QStringLiteral("/ws/neo/modifications");
const QString kLog = QStringLiteral("/ws/neo/log");
const QString kLogSent = QStringLiteral("Log enviado com sucesso.");
const QString kTimer = QStringLiteral("Tavik Daemon (Timer)");

// A tick whose exchanges each wait their full 10 seconds ends well within this.
const int kTickBoundMs = 90000;
// The watchdog's first pass comes a minute after its start.
const int kPassBoundMs = 90000;
// How long the manager takes to answer a slow upload: the hand run fits well within it, and the
// exchange (10 seconds) still gets the answer.
const int kSlowSeconds = 8;

QJsonObject software(const QJsonObject &document)
{
    return document.value("software").toObject();
}

} // namespace

class TestSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // One scenario, in order: each step starts from the machine the previous one left.
    void failedEnrolment_data();
    void failedEnrolment();
    void enrolment();
    void ticksWithFailingDownloads_data();
    void ticksWithFailingDownloads();
    void refusedLogin_data();
    void refusedLogin();
    void configure_data();
    void configure();
    void watchdogDownload();
    void noPasswordShownAnywhere();

    // On a machine of its own per row.
    void documentReplacedDuringUpload_data();
    void documentReplacedDuringUpload();

private:
    QString managerAddress() const { return m_managerAddress; }
    QString httpAddress() const { return m_httpAddress; }
    QString managerUrl(const QString &user, const QString &password) const
    {
        return "https://" + user + ":" + password + "@" + managerAddress() + "/";
    }
    // The download method of the manager's configuration: the server's address with user and
    // password when urlPassword, the method's own user and password when senha.
    QJsonObject downloadMethod(bool urlPassword, bool senha) const
    {
        const QString server =
            urlPassword ? "espelho:" + kUrlPassword + "@" + httpAddress() : httpAddress();
        return senha ? TestModules::downloadMethod("http", server, "modulos", "baixar",
                                                   AgentMachine::downloadPassword())
                     : TestModules::downloadMethod("http", server, "modulos");
    }
    // The machine's routes with a configuration whose own address is m_applicationUrl (with a
    // password) and whose download method is method.
    bool setRoutes(const QJsonObject &method, const QJsonObject &replaced = QJsonObject());
    AgentMachine::Run installer(const QStringList &arguments)
    {
        const AgentMachine::Run run = m_machine.installer(arguments);
        m_printed << run.out;
        return run;
    }
    static QStringList lines(const QString &file, const QString &logger)
    {
        return AgentMachine::logLines(file, logger);
    }
    bool tick(const QString &text, const QString &file = QStringLiteral("tavik.log"))
    {
        return m_machine.requestTick(text, kTickBoundMs, file);
    }
    // A fresh machine state: no agent process, main folder or settings, and the fixture's
    // packages alone.
    bool wipe();
    bool enrolPlain();
    // A package the fake package tools show from now on.
    bool addPackage(const QString &name, const QString &version, const QString &homepage) const;

    AgentMachine m_machine;
    QJsonObject m_method;
    QStringList m_printed;
    QString m_managerAddress;
    // The address the manager's configuration gives as its own.
    QString m_applicationUrl;
    QString m_httpAddress;
};

void TestSecrets::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    QVERIFY(m_machine.setUp());
    m_managerAddress = m_machine.manager().address();
    m_httpAddress = m_machine.http().address();
    m_applicationUrl = managerUrl("probe", kManagerPassword);
    m_machine.setInterval("240");
    // The service itself, the collector, a module the download server lacks (404) and one whose
    // bytes do not match the listed hash.
    m_machine.setModules({"tavik-service", "nuvelto", "ausente", "falso"});
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
    QVERIFY(
        m_machine.publish("nuvelto", TestUtil::readFile(TAVIK_BINARY_DIR "/collector/nuvelto")));
    QVERIFY(m_machine.publish("ausente", "#!/bin/sh\necho ausente\n"));
    QVERIFY(QFile::remove(m_machine.path("www/modulos/ausente")));
    QVERIFY(m_machine.publish("falso", "#!/bin/sh\necho falso\n", md5Of("#!/bin/sh\n")));
    m_method = downloadMethod(true, true);
    QVERIFY(setRoutes(m_method));
}

void TestSecrets::cleanupTestCase()
{
    m_machine.tearDown();
}

bool TestSecrets::setRoutes(const QJsonObject &method, const QJsonObject &replaced)
{
    QJsonObject document = m_machine.configuration();
    QJsonObject agent = document.value("agentcomputer").toObject();
    agent.insert("applicationUrl", m_applicationUrl);
    agent.insert("metodoDownload", method);
    document.insert("agentcomputer", agent);
    QJsonObject routes{{"/ws/neo/config", TestManager::jsonAnswer(document)}};
    for (auto it = replaced.constBegin(); it != replaced.constEnd(); ++it)
        routes.insert(it.key(), it.value());
    return m_machine.setRoutes(routes);
}

bool TestSecrets::wipe()
{
    AgentMachine::killAgent();
    QDir(kMain).removeRecursively();
    QFile::remove(kSettingsFile);
    // The packages of the fixture alone.
    const QString software = m_machine.softwareFolder();
    return QDir(software).removeRecursively() &&
           QProcess::execute("cp", {"-R", TAVIK_FIXTURES_DIR "/software/debian", software}) == 0;
}

bool TestSecrets::addPackage(const QString &name, const QString &version,
                             const QString &homepage) const
{
    const QString folder = m_machine.softwareFolder();
    QFile selections(folder + "/selections");
    QFile installed(folder + "/installed");
    return selections.open(QIODevice::Append) &&
           selections.write((name + "\t\t\t\t\t\tinstall\n").toUtf8()) > 0 &&
           installed.open(QIODevice::Append) &&
           installed.write((name + "\tinstall ok installed\t" + version + "\n").toUtf8()) > 0 &&
           TestUtil::writeFile(
               folder + "/apt-cache/" + name,
               ("Package: " + name + "\nVersion: " + version + "\nHomepage: " + homepage + "\n\n")
                   .toUtf8());
}

// ---------------------------------------------------------------- no password shown

void TestSecrets::failedEnrolment_data()
{
    QTest::addColumn<bool>("loginRefused");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("file");
    // The printed error quotes the login's address.
    QTest::newRow("login refused") << true << "https://probe@%1/ws/neo/getLogin" << QString();
    // The download failure line names the manager the installer talks to and quotes the
    // download's address; the failed enrolment is undone.
    QTest::newRow("download fails")
        << false << "Ocorreu um erro ao tentar comunicação com probe@%1: "
        << "tavik_error.log";
}

void TestSecrets::failedEnrolment()
{
    QFETCH(bool, loginRefused);
    QFETCH(QString, shown);
    QFETCH(QString, file);
    const QString served = m_machine.path("www/modulos/tavik-service");
    const QString aside = served + ".aside";
    if (loginRefused)
        QVERIFY(setRoutes(m_method, {{kLogin, TestManager::textAnswer("recusado", 403)}}));
    else
        QVERIFY(QFile::rename(served, aside));

    const AgentMachine::Run run = installer({"-host=" + managerUrl("probe", kManagerPassword),
                                             "-user=agente", "-pass=" + kLoginPassword});
    if (!loginRefused)
        QVERIFY(QFile::rename(aside, served));
    QVERIFY(setRoutes(m_method));
    QVERIFY2(run.code != 0, qPrintable(run.out));
    const QString text = file.isEmpty() ? run.out : lines(file, "Install Tavik").join('\n');
    QVERIFY2(text.contains(shown.arg(managerAddress())), qPrintable(text));
    for (const QString &secret :
         {kManagerPassword, kLoginPassword, kUrlPassword, AgentMachine::downloadPassword()})
        QVERIFY2(!run.out.contains(secret), qPrintable(run.out));
    QVERIFY(processesNamed("tavik-service").isEmpty());
}

void TestSecrets::enrolment()
{
    const AgentMachine::Run run = installer({"-host=" + managerUrl("probe", kManagerPassword),
                                             "-user=agente", "-pass=" + kLoginPassword});
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.endsWith("Starting tavik-service: done.\n"), qPrintable(run.out));
    // The settings keep the passwords: the address of the manager's configuration, normalised.
    const QSettings settings(kSettingsFile, QSettings::IniFormat);
    QCOMPARE(settings.value("applicationUrl").toString(),
             "probe:" + kManagerPassword + "@" + managerAddress());
    QCOMPARE(settings.value("password").toString(), kLoginPassword);
    QVERIFY(AgentMachine::onlyProcess("tavik-service"));
}

void TestSecrets::ticksWithFailingDownloads_data()
{
    QTest::addColumn<bool>("urlPassword");
    QTest::addColumn<bool>("senha");
    QTest::newRow("password of the method") << false << true;
    QTest::newRow("password in the server address") << true << false;
    QTest::newRow("both") << true << true;
}

void TestSecrets::ticksWithFailingDownloads()
{
    QFETCH(bool, urlPassword);
    QFETCH(bool, senha);
    m_method = downloadMethod(urlPassword, senha);
    QVERIFY(setRoutes(m_method));
    const QString talking = "Realizando comunicação em: probe@" + managerAddress();
    // Server and path as the method gives them, with nothing between.
    const QString mismatch = "#4 Falha ao baixar falso(http://" +
                             QString(urlPassword ? "espelho@" : "") + httpAddress() +
                             "modulos/falso)";
    const int talked = AgentMachine::timerLines().count(talking);
    const int mismatched = lines("tavik_error.log", "CheckModules").count(mismatch);
    const int missing = lines("tavik_error.log", "CheckModules")
                            .count("#5 Problemas durante o download de ausente");
    // The 404 line quotes the download's address, with its user but without its password.
    const QString user = senha ? "baixar@" : urlPassword ? "espelho@" : "";
    const QString quoted = "http://" + user + httpAddress() + "/modulos/ausente";
    const int quotedBefore = lines("tavik_error.log", "CheckModules").filter(quoted).size();
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), qPrintable(AgentMachine::diagnostics()));

    QCOMPARE(AgentMachine::timerLines().count(talking), talked + 1);
    const QStringList failures = lines("tavik_error.log", "CheckModules");
    QVERIFY2(failures.count(mismatch) == mismatched + 1, qPrintable(failures.join('\n')));
    QCOMPARE(failures.count("#5 Problemas durante o download de ausente"), missing + 1);
    QVERIFY2(failures.filter(quoted).size() == quotedBefore + 1, qPrintable(failures.join('\n')));
}

void TestSecrets::refusedLogin_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("401") << 401;
    QTest::newRow("403") << 403;
    QTest::newRow("500") << 500;
}

void TestSecrets::refusedLogin()
{
    QFETCH(int, status);
    QVERIFY(setRoutes(m_method, {{kLogin, TestManager::textAnswer("recusado", status)}}));
    const QStringList before = lines("tavik_error.log", kTimer).filter("Erro no login: ");
    const bool ended = tick("Problemas ao comunicar com gerente.", "tavik_error.log");
    QVERIFY(setRoutes(m_method));
    QVERIFY2(ended, qPrintable(AgentMachine::diagnostics()));
    const QStringList after = lines("tavik_error.log", kTimer).filter("Erro no login: ");
    QCOMPARE(after.size(), before.size() + 1);
    // The text of a 401 ("Host requires authentication") names no address.
    if (status != 401)
        QVERIFY2(after.last().contains("https://probe@" + managerAddress() + kLogin),
                 qPrintable(after.last()));
}

void TestSecrets::configure_data()
{
    QTest::addColumn<QString>("addressUser");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("address") << "sonda" << QStringList() << "agente" << kLoginPassword;
    QTest::newRow("address, user and password")
        << "sonda2" << QStringList({"-user=outro", "-pass=" + kNewLoginPassword}) << "outro"
        << kNewLoginPassword;
}

void TestSecrets::configure()
{
    QFETCH(QString, addressUser);
    QFETCH(QStringList, more);
    QFETCH(QString, user);
    QFETCH(QString, password);
    const QString typed = managerUrl(addressUser, kNewManagerPassword);
    const QString shown = "https://" + addressUser + "@" + managerAddress() + "/";
    const AgentMachine::Run run = installer(QStringList({"-configure", "-host=" + typed}) + more);
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.startsWith("Url alterada para \"" + shown + "\"\n"), qPrintable(run.out));
    QVERIFY(lines("tavik.log", "Install Tavik").contains("Host alterado para " + shown));
    // Stored exactly as typed.
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).value("applicationUrl").toString(),
             typed);

    // The next tick talks to the configured address, which the manager's configuration names
    // too, and shows it without its password; a manager that never took this machine's
    // collection at that address gets the full one.
    m_applicationUrl = typed;
    QVERIFY(setRoutes(m_method));
    const int mark = m_machine.manager().requests().size();
    const QString shortly = addressUser + "@" + managerAddress();
    const QString talking = "Realizando comunicação em: " + shortly;
    const int talked = AgentMachine::timerLines().count(talking);
    QVERIFY2(tick("Gerente alterado para " + shortly + ": enviando a coleta completa."),
             qPrintable(AgentMachine::diagnostics()));
    QCOMPARE(AgentMachine::timerLines().count(talking), talked + 1);
    const QList<QJsonObject> logins = m_machine.requestsSince(mark, kLogin);
    QVERIFY(!logins.isEmpty());
    QCOMPARE(AgentMachine::bodyOf(logins.first()),
             QJsonObject({{"user", user}, {"password", password}}));
}

void TestSecrets::watchdogDownload()
{
    // The service is gone and so is its program; the server hands out other bytes than the
    // listed ones, so the watchdog's download fails its check.
    AgentMachine::killAgent();
    QVERIFY(QFile::remove(kMain + "tavik-service"));
    QVERIFY(TestUtil::writeFile(m_machine.path("www/modulos/tavik-service"), "#!/bin/sh\n"));
    // The watchdog reads the download method of the last configuration the service stored.
    QVERIFY(CTavik::getJsonFromFile(kMain + "getConfig.json")
                .value("agentcomputer")
                .toObject()
                .value("metodoDownload")
                .toObject() == downloadMethod(true, true));
    QVERIFY(QFile::copy(TAVIK_BINARY_DIR "/watchdog/pevrin", kMain + "pevrin"));
    QVERIFY(AgentMachine::shell(CTavik::shellQuote(kMain + "pevrin")));
    const QString failed =
        "Falha ao baixar tavik-service(http://espelho@" + httpAddress() + "modulos/tavik-service)";
    QTRY_VERIFY2_WITH_TIMEOUT(lines("tavik_error.log", "Check Tavik").contains(failed),
                              qPrintable(AgentMachine::diagnostics()), kPassBoundMs);
    AgentMachine::killAgent();
    QVERIFY(m_machine.publish("tavik-service", m_machine.serviceProgram()));
}

void TestSecrets::noPasswordShownAnywhere()
{
    QStringList secrets{
        kManagerPassword,         kNewManagerPassword, kLoginPassword,
        kNewLoginPassword,        kUrlPassword,        AgentMachine::downloadPassword(),
        AgentMachine::cipherKey()};
    for (const QString &secret : QStringList(secrets))
        secrets << QString::fromLatin1(QUrl::toPercentEncoding(secret));
    secrets.removeDuplicates();
    const QStringList logins{kLoginPassword, kNewLoginPassword};

    QStringList files;
    QDirIterator iterator(kMain + "Logs", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (iterator.hasNext())
        files << iterator.next();
    QVERIFY2(files.contains(kMain + "Logs/tavik.log") &&
                 files.contains(kMain + "Logs/tavik_error.log"),
             qPrintable(files.join(' ')));
    for (const QString &file : files) {
        const QString text = TestUtil::readText(file);
        for (const QString &secret : secrets)
            QVERIFY2(!text.contains(secret), qPrintable(file + ": " + secret));
    }
    QVERIFY(m_printed.size() >= 5);
    for (const QString &out : m_printed) {
        for (const QString &secret : secrets)
            QVERIFY2(!out.contains(secret), qPrintable(out));
    }

    // Every request but the login's body; that body carries the login password alone. The log
    // uploads carried lines that show an address.
    bool sentLines = false;
    QStringList loginsSent;
    for (const QJsonObject &request : m_machine.manager().requests()) {
        const QString path = request.value("path").toString();
        const QString body = request.value("body").toString();
        const QString headers = QJsonDocument(request.value("headers").toArray()).toJson();
        const bool login = path == kLogin;
        if (login)
            loginsSent << AgentMachine::bodyOf(request).value("password").toString();
        for (const QString &secret : secrets) {
            QVERIFY2(!path.contains(secret) && !headers.contains(secret),
                     qPrintable(path + ": " + secret));
            QVERIFY2((login && logins.contains(secret)) || !body.contains(secret),
                     qPrintable(path + ": " + secret + "\n" + body));
        }
        sentLines = sentLines || (path == kLog && body.contains("http://espelho@" + httpAddress()));
    }
    QVERIFY(loginsSent.contains(kLoginPassword) && loginsSent.contains(kNewLoginPassword));
    QVERIFY(sentLines);
}

// ---------------------------------------------------------------- owed documents

// Enrols at the manager's plain address, with the service and the collector as modules.
bool TestSecrets::enrolPlain()
{
    m_machine.setModules({"tavik-service", "nuvelto"});
    if (!m_machine.publish("tavik-service", m_machine.serviceProgram()))
        return false;
    const AgentMachine::Run run = m_machine.installer(
        {"-host=https://" + managerAddress() + "/", "-user=agente", "-pass=" + kLoginPassword});
    if (run.code != 0) {
        qWarning("%s", qPrintable(run.out));
        return false;
    }
    return AgentMachine::onlyProcess("tavik-service") != 0;
}

void TestSecrets::documentReplacedDuringUpload_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("mark");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("changed");
    // A difference is owed (the manager refused it once) and goes slowly; the hand run joins a
    // second change into it.
    QTest::newRow("difference")
        << kDiff << "enviaColetaDiff"
        << "coletaDiff.json"
        << "Diferença de coleta alterada durante o envio; a nova será enviada no próximo ciclo.";
    // The full collection goes slowly; the hand run writes a newer one.
    QTest::newRow("collection")
        << kColeta << "enviaColeta"
        << "coleta.json"
        << "Coleta alterada durante o envio; a nova será enviada no próximo ciclo.";
}

void TestSecrets::documentReplacedDuringUpload()
{
    QFETCH(QString, route);
    QFETCH(QString, mark);
    QFETCH(QString, file);
    QFETCH(QString, changed);
    const bool difference = route == kDiff;
    QVERIFY(wipe());
    QVERIFY(enrolPlain());
    // The first tick: the full collection.
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), qPrintable(AgentMachine::diagnostics()));

    QList<QJsonObject> accepted;
    if (difference) {
        // git appears; its difference is refused once and stays owed.
        QVERIFY(m_machine.addPackage());
        QVERIFY(m_machine.setRoutes({{kDiff, TestManager::jsonAnswer(QJsonObject(), 503)}}));
        QVERIFY2(m_machine.forceCollection(kTickBoundMs), qPrintable(AgentMachine::diagnostics()));
        QVERIFY(QSettings(kSettingsFile, QSettings::IniFormat).value(mark).toBool());
    }

    QJsonObject slow = TestManager::jsonAnswer(QJsonObject{{"ok", true}});
    slow.insert("delay", kSlowSeconds);
    QVERIFY(m_machine.setRoutes({{route, slow}}));
    const int before = m_machine.manager().requests().size();
    const int changedBefore = AgentMachine::timerLines().count(changed);
    const int sentBefore = AgentMachine::timerLines().count(kLogSent);
    QVERIFY(m_machine.installer({"-forcaColeta"}).code == 0);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_machine.requestsSince(before, route).isEmpty(),
                              qPrintable(AgentMachine::diagnostics()), kTickBoundMs);
    // While the manager holds the answer: a change, and the collector run by hand.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(difference ? addPackage("jq", "1.6-2.1", "https://jqlang.github.io/jq/")
                       : m_machine.addPackage());
    QProcess collector;
    collector.setWorkingDirectory(kMain);
    collector.setProcessChannelMode(QProcess::MergedChannels);
    collector.start(kMain + "nuvelto", QStringList());
    QVERIFY(collector.waitForFinished(30000));
    QVERIFY2(collector.exitStatus() == QProcess::NormalExit && collector.exitCode() == 0,
             collector.readAll().constData());
    QVERIFY2(clock.elapsed() < (kSlowSeconds - 2) * 1000,
             qPrintable(QString("the hand run took %1 ms").arg(clock.elapsed())));
    QVERIFY(QSettings(kSettingsFile, QSettings::IniFormat).value(mark).toBool());
    // The tick ends with its log upload.
    QVERIFY2(AgentMachine::waitForLine(kLogSent, sentBefore, kTickBoundMs),
             qPrintable(AgentMachine::diagnostics()));

    // The manager took the older document; the newer one is still owed.
    const QList<QJsonObject> slowUploads = m_machine.requestsSince(before, route);
    QCOMPARE(slowUploads.size(), 1);
    accepted << AgentMachine::bodyOf(slowUploads.first());
    QVERIFY(QSettings(kSettingsFile, QSettings::IniFormat).value(mark).toBool());
    QVERIFY(QFileInfo::exists(kMain + file));
    QCOMPARE(AgentMachine::timerLines().count(changed), changedBefore + 1);

    // The next tick sends it, and the mark goes.
    QVERIFY(m_machine.setRoutes());
    const int next = m_machine.manager().requests().size();
    QVERIFY2(m_machine.forceCollection(kTickBoundMs), qPrintable(AgentMachine::diagnostics()));
    const QList<QJsonObject> uploads = m_machine.requestsSince(next, route);
    QCOMPARE(uploads.size(), 1);
    accepted << AgentMachine::bodyOf(uploads.first());
    QCOMPARE(QSettings(kSettingsFile, QSettings::IniFormat).value(mark), QVariant(false));

    const auto inserted = [](const QJsonObject &body) {
        return software(body.value("coletasInseridas").toObject()).keys();
    };
    if (difference) {
        // The slow upload carried git alone; the next one carries jq.
        QCOMPARE(inserted(accepted.first()), QStringList{"git"});
        QVERIFY2(inserted(accepted.last()).contains("jq"),
                 QJsonDocument(accepted.last()).toJson().constData());
        QCOMPARE(software(accepted.last().value("coletasInseridas").toObject())
                     .value("jq")
                     .toObject()
                     .value("version")
                     .toString(),
                 QString("1.6-2.1"));
        QStringList both = inserted(accepted.first()) + inserted(accepted.last());
        both.removeDuplicates();
        both.sort();
        QCOMPARE(both, QStringList({"git", "jq"}));
    } else {
        // The slow upload was the collection before git; the next one holds it, and the
        // difference the hand run wrote went with it.
        QVERIFY(!software(accepted.first()).contains("git"));
        QVERIFY(software(accepted.last()).contains("git"));
        const QList<QJsonObject> differences = m_machine.requestsSince(next, kDiff);
        QCOMPARE(differences.size(), 1);
        QCOMPARE(inserted(AgentMachine::bodyOf(differences.first())), QStringList{"git"});
    }
}

TAVIK_AGENT_MACHINE_TEST_MAIN(TestSecrets, kNamespaceMark)

#include "tst_secrets.moc"
