// The manager client against the scripted test manager: a real HTTPS server on 127.0.0.1 whose
// certificate comes from a test authority that the client trusts through Qt's default TLS
// configuration, with verification on.
#include "ctavik.h"
#include "tavik_comm.h"
#include "testservers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class TestComm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void setUrlGerente_data();
    void setUrlGerente();
    void accessorsStartEmpty();
    void urlBuilding_data();
    void urlBuilding();
    void headersAndBody_data();
    void headersAndBody();
    void fifteenArgumentConstructorSendsItsFields();
    void answers_data();
    void answers();
    void invalidUrl_data();
    void invalidUrl();
    void connectionRefused();
    void untrustedCertificateSendsNothing();
    void silentServerTimesOut();
    void replyIsBounded();
    void eachExchangeHasItsOwnConnection();
    void errorTextHidesPassword();
    void loginSession();
    void answerSequencesRestartWithEachScript();
    void commStatus();
    void childProcessTrustsMountedStore();

private:
    QString session(const TavikComm &client) const { return client.m_session; }
    // Requests the manager recorded since the test began.
    QList<QJsonObject> newRequests() const { return m_manager.requests().mid(m_seen); }

    TestCertificates m_certificates;
    TestManager m_manager;
    QTemporaryDir m_base;
    int m_seen = 0;
};

void TestComm::initTestCase()
{
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorString()));
    QVERIFY(m_certificates.trustInDefaultConfiguration());
    QVERIFY2(m_manager.startTls(m_certificates), qPrintable(m_manager.errorString()));
    QVERIFY(m_base.isValid());
}

void TestComm::cleanupTestCase()
{
    m_manager.stop();
    // comm and login never log.
    QVERIFY(!QDir(m_base.filePath(QStringLiteral("Logs"))).exists());
}

void TestComm::setUrlGerente_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("stored");
    QTest::newRow("scheme and slash") << "https://gerente.example/"
                                      << "gerente.example";
    QTest::newRow("double slash keeps one") << "gerente.example//"
                                            << "gerente.example/";
    QTest::newRow("no scheme, path") << "gerente.example/tavik/"
                                     << "gerente.example/tavik";
    QTest::newRow("plain host") << "gerente.example:8443"
                                << "gerente.example:8443";
    QTest::newRow("first scheme only") << "http://a://b/"
                                       << "a://b";
    QTest::newRow("ftp scheme") << "ftp://host/x"
                                << "host/x";
    QTest::newRow("empty") << ""
                           << "";
}

void TestComm::setUrlGerente()
{
    QFETCH(QString, given);
    QFETCH(QString, stored);
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(given);
    QCOMPARE(client.getUrlGerente(), stored);
}

void TestComm::accessorsStartEmpty()
{
    TavikComm client(QStringLiteral("Test"), m_base.path());
    QVERIFY(client.getUrlGerente().isEmpty());
    QVERIFY(client.getUrlSsl().isEmpty());
    QVERIFY(client.getUsuario().isEmpty());
    QVERIFY(client.getPassword().isEmpty());
    QVERIFY(client.getFtpUser().isEmpty());
    QVERIFY(client.getFtpPass().isEmpty());
    QCOMPARE(client.getError(), QNetworkReply::NoError);
    QCOMPARE(client.getStallTimeout(), 120000);
    client.setUsuario(QStringLiteral("u"));
    client.setPassword(QStringLiteral("p"));
    client.setFtpUser(QStringLiteral("fu"));
    client.setFtpPass(QStringLiteral("fp"));
    client.setUrlSsl(QStringLiteral("https://x/"));
    QCOMPARE(client.getUsuario(), QStringLiteral("u"));
    QCOMPARE(client.getPassword(), QStringLiteral("p"));
    QCOMPARE(client.getFtpUser(), QStringLiteral("fu"));
    QCOMPARE(client.getFtpPass(), QStringLiteral("fp"));
    QCOMPARE(client.getUrlSsl(), QStringLiteral("https://x/"));
}

void TestComm::urlBuilding_data()
{
    QTest::addColumn<QString>("address");  // %1 is the server's address
    QTest::addColumn<QString>("override"); // %1 is the server's address
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("path");
    QTest::newRow("https route") << "https://%1/"
                                 << "" << true << "/ws/neo/config"
                                 << "/ws/neo/config";
    QTest::newRow("address with a folder") << "%1/gerente/"
                                           << "" << true << "/ws/neo/getTest"
                                           << "/gerente/ws/neo/getTest";
    QTest::newRow("secure override") << "unused.invalid"
                                     << "https://%1/base" << true << "/ws/neo/log"
                                     << "/base/ws/neo/log";
    QTest::newRow("plain http ignores override")
        << "%1"
        << "https://unused.invalid" << false << "/ws/neo/coleta"
        << "/ws/neo/coleta";
}

void TestComm::urlBuilding()
{
    QFETCH(QString, address);
    QFETCH(QString, override);
    QFETCH(bool, secure);
    QFETCH(QString, route);
    QFETCH(QString, path);

    TestManager plain;
    TestServerProcess *server = &m_manager;
    if (!secure) {
        QVERIFY2(plain.startPlain(), qPrintable(plain.errorString()));
        server = &plain;
    }
    const int before = server->requests().size();
    TestManager *manager = secure ? &m_manager : &plain;
    QVERIFY(manager->setAnswer(path, TestManager::jsonAnswer(QJsonObject{{"ok", true}})));

    const auto filled = [server](const QString &text) {
        return text.contains(QLatin1String("%1")) ? text.arg(server->address()) : text;
    };
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(filled(address));
    client.setUrlSsl(filled(override));
    bool ok = false;
    const QJsonObject result = client.comm(route, &ok, QJsonObject{{"a", 1}}, secure, 10);
    QVERIFY2(ok, QJsonDocument(result).toJson().constData());
    const QList<QJsonObject> requests = server->requests().mid(before);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(requests.at(0).value("path").toString(), path);
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::headersAndBody_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("contentType");
    QTest::newRow("empty body is form-encoded")
        << QJsonObject() << QStringLiteral("application/x-www-form-urlencoded");
    QTest::newRow("object is indented json")
        << QJsonObject{{"computador", QJsonObject{{"nmComputador", "pc-01"}}},
                       {"nome", QStringLiteral("ação")}}
        << QStringLiteral("application/json");
}

void TestComm::headersAndBody()
{
    QFETCH(QJsonObject, body);
    QFETCH(QString, contentType);
    m_seen = m_manager.requests().size();
    QVERIFY(m_manager.setAnswer("/ws/neo/getTest", TestManager::jsonAnswer(QJsonObject())));

    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());
    bool ok = false;
    client.comm(QStringLiteral("/ws/neo/getTest"), &ok, body, true, 10);
    QVERIFY(ok);
    const QList<QJsonObject> requests = newRequests();
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests.at(0);
    QCOMPARE(TestServerProcess::header(request, "User-Agent"),
             QStringLiteral("Tavik Dodare/3.1.18"));
    QCOMPARE(TestServerProcess::header(request, "Location"), QStringLiteral("Tavik Dodare"));
    QCOMPARE(TestServerProcess::header(request, "Content-Type"), contentType);
    QCOMPARE(TestServerProcess::headerCount(request, "User-Agent"), 1);
    QCOMPARE(TestServerProcess::headerCount(request, "Location"), 1);
    const QString expected =
        body.isEmpty() ? QString()
                       : QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented));
    QCOMPARE(request.value("body").toString(), expected);
    QCOMPARE(TestServerProcess::header(request, "Content-Length"),
             QString::number(expected.toUtf8().size()));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::fifteenArgumentConstructorSendsItsFields()
{
    m_seen = m_manager.requests().size();
    QVERIFY(m_manager.setAnswer("/r", TestManager::jsonAnswer(QJsonObject())));
    TavikComm client(QStringLiteral("https://") + m_manager.address() + QStringLiteral("/"), "os",
                     "cs", "ci", "de", "co", "ua", "mf", "mp", "na", "p w", "pu", "so", "vt", "vn");
    QCOMPARE(client.getUrlGerente(), m_manager.address());
    bool ok = false;
    client.comm(QStringLiteral("/r"), &ok, QJsonObject(), true, 10);
    QVERIFY(ok);
    const QList<QJsonObject> requests = newRequests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).value("body").toString(),
             QStringLiteral("OperatingSystem=os&ComputerSystem=cs&cs_cipher=ci&cs_debug=de&"
                            "cs_compress=co&HTTP_USER_AGENT=ua&ModuleFolderName=mf&"
                            "ModuleProgramName=mp&NetworkAdapterConfiguration=na&"
                            "PHP_AUTH_PW=p%20w&PHP_AUTH_USER=pu&te_so=so&te_versao_tavik=vt&"
                            "te_versao_nuvelto=vn"));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::answers_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("codestatus");
    QTest::addColumn<QJsonValue>("reply");
    const QJsonObject config{{"agentcomputer", QJsonObject{{"applicationUrl", "g/"}}}};
    QTest::newRow("200 object") << TestManager::jsonAnswer(config) << true << "200"
                                << QJsonValue(config);
    QTest::newRow("200 array gives empty object")
        << TestManager::jsonAnswer(QJsonArray{1, 2}) << true << "200" << QJsonValue(QJsonObject());
    QTest::newRow("200 plain text") << TestManager::textAnswer("<html>ok</html>", 200, "text/html")
                                    << true << "200" << QJsonValue("<html>ok</html>");
    QTest::newRow("200 empty body")
        << TestManager::textAnswer("") << true << "200" << QJsonValue("");
    QTest::newRow("201 object") << TestManager::jsonAnswer(config, 201) << true << "201"
                                << QJsonValue(config);
    QTest::newRow("404") << TestManager::textAnswer("missing", 404) << false << "404"
                         << QJsonValue();
    QTest::newRow("500 with json")
        << TestManager::jsonAnswer(QJsonObject{{"x", 1}}, 500) << false << "500" << QJsonValue();
}

void TestComm::answers()
{
    QFETCH(QJsonObject, answer);
    QFETCH(bool, success);
    QFETCH(QString, codestatus);
    QFETCH(QJsonValue, reply);
    QVERIFY(m_manager.setAnswer("/ws/neo/config", answer));

    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());
    bool ok = !success;
    const QJsonObject result =
        client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 10);
    QCOMPARE(ok, success);
    QCOMPARE(result.value("codestatus").toString(), codestatus);
    QCOMPARE(result.contains("reply"), success);
    QCOMPARE(result.contains("error"), !success);
    QCOMPARE(result.size(), 2);
    if (success)
        QCOMPARE(result.value("reply"), reply);
    else
        QVERIFY(!result.value("error").toString().isEmpty());
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::invalidUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("override");
    QTest::newRow("port not a number") << "127.0.0.1:porta"
                                       << "";
    QTest::newRow("open bracket") << "[::1"
                                  << "";
    QTest::newRow("bad override") << "127.0.0.1"
                                  << "https://[::1";
}

void TestComm::invalidUrl()
{
    QFETCH(QString, address);
    QFETCH(QString, override);
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(address);
    client.setUrlSsl(override);
    bool ok = true;
    const QJsonObject result =
        client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 10);
    QVERIFY(!ok);
    QCOMPARE(result, QJsonObject({{"error", "Invalid Url"}}));
}

void TestComm::connectionRefused()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(QStringLiteral("127.0.0.1:%1").arg(port));
    bool ok = true;
    const QJsonObject result =
        client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 10);
    QVERIFY(!ok);
    QCOMPARE(result.value("codestatus").toString(), QString());
    QVERIFY(result.contains("codestatus"));
    QVERIFY(!result.value("error").toString().isEmpty());
    QVERIFY(!result.contains("reply"));
}

void TestComm::untrustedCertificateSendsNothing()
{
    TestManager rogue;
    QVERIFY2(rogue.startTls(m_certificates, true), qPrintable(rogue.errorString()));
    QVERIFY(rogue.setAnswer("/ws/neo/getLogin", TestManager::jsonAnswer(QJsonObject{{"s", 1}})));

    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(rogue.address());
    client.setUsuario(QStringLiteral("admin"));
    client.setPassword(QStringLiteral("segredo"));
    bool ok = true;
    const QJsonObject result = client.login(&ok);
    QVERIFY(!ok);
    QVERIFY(!result.value("error").toString().isEmpty());
    QCOMPARE(result.value("codestatus").toString(), QString());
    QVERIFY(rogue.requests().isEmpty());
}

void TestComm::silentServerTimesOut()
{
    QVERIFY(m_manager.setAnswer("/ws/neo/config", TestManager::hangAnswer()));
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());

    // The thread's own timers keep running while the exchange waits.
    bool timerRan = false;
    QTimer::singleShot(100, this, [&timerRan] { timerRan = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    bool ok = true;
    const QJsonObject result =
        client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 1);
    QVERIFY(elapsed.elapsed() >= 900);
    QVERIFY(elapsed.elapsed() < 5000);
    QVERIFY(!ok);
    QVERIFY(timerRan);
    QVERIFY(!result.contains("reply"));
    QCOMPARE(result.value("codestatus").toString(), QString());
    QVERIFY(result.contains("codestatus"));
    QCOMPARE(result.value("error").toString(),
             QStringLiteral("Tempo esgotado: o gerente não respondeu em 1 segundos."));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::replyIsBounded()
{
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());

    // A large answer within the bound arrives whole, read piece by piece.
    const QString filler(3 * 1024 * 1024, QLatin1Char('y'));
    QVERIFY(m_manager.setAnswer("/ws/neo/config",
                                TestManager::jsonAnswer(QJsonObject{{"filler", filler}})));
    bool ok = false;
    QJsonObject result =
        client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 10);
    QVERIFY(ok);
    QCOMPARE(result.value("reply").toObject().value("filler").toString(), filler);

    // One that never ends is cut off at the bound: a failed exchange, not a time-out.
    QVERIFY(m_manager.setAnswer("/ws/neo/config", TestManager::endlessAnswer()));
    ok = true;
    result = client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 10);
    QVERIFY(!ok);
    QVERIFY(!result.contains("reply"));
    QCOMPARE(result.value("codestatus").toString(), QStringLiteral("200"));
    QCOMPARE(result.value("error").toString(),
             QStringLiteral("Resposta do gerente maior que o limite de 32 MB; leitura "
                            "interrompida."));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::eachExchangeHasItsOwnConnection()
{
    m_seen = m_manager.requests().size();
    QJsonObject answer = TestManager::jsonAnswer(QJsonObject{{"t", 1}});
    answer.insert("keepAlive", true);
    QVERIFY(m_manager.setAnswer("/ws/neo/getTest", answer));
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());
    for (int i = 0; i < 2; ++i) {
        bool ok = false;
        client.comm(QStringLiteral("/ws/neo/getTest"), &ok, QJsonObject{{"a", i}}, true, 10);
        QVERIFY(ok);
    }
    // The server would keep the first connection open; the second exchange opens its own.
    const QList<QJsonObject> requests = newRequests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.at(0).value("client").toInt() != requests.at(1).value("client").toInt());
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::errorTextHidesPassword()
{
    QVERIFY(m_manager.setAnswer("/ws/neo/config", TestManager::textAnswer("no", 404)));
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(QStringLiteral("agente:Segr3do%40x@") + m_manager.address());
    bool ok = true;
    const QJsonObject result =
        client.comm(QStringLiteral("/ws/neo/config"), &ok, QJsonObject{{"a", 1}}, true, 10);
    QVERIFY(!ok);
    const QString error = result.value("error").toString();
    QVERIFY2(error.contains(QStringLiteral("127.0.0.1")), qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral("Segr3do")), qPrintable(error));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::loginSession()
{
    m_seen = m_manager.requests().size();
    QVERIFY(m_manager.setAnswers(
        "/ws/neo/getLogin",
        QJsonArray{TestManager::jsonAnswer(QJsonObject{{"session", "s1"}, {"chavecript", "k1"}}),
                   TestManager::textAnswer("erro", 500),
                   TestManager::jsonAnswer(QJsonObject{{"chavecript", "k2"}}),
                   TestManager::jsonAnswer(QJsonObject{{"session", "s3"}}),
                   TestManager::jsonAnswer(QJsonObject{{"session", 7}}),
                   TestManager::jsonAnswer(QJsonObject{{"session", "s4"}}),
                   TestManager::textAnswer("bem-vindo")}));
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());
    client.setUsuario(QStringLiteral("admin"));
    client.setPassword(QStringLiteral("s\"nh@"));

    struct Step
    {
        bool ok;
        QString session;
    };
    const Step steps[] = {{true, "s1"}, {false, "s1"}, {true, ""}, {true, "s3"},
                          {true, ""},   {true, "s4"},  {true, ""}};
    for (const Step &step : steps) {
        bool ok = !step.ok;
        const QJsonObject result = client.login(&ok);
        QCOMPARE(ok, step.ok);
        QCOMPARE(session(client), step.session);
        if (step.ok)
            QVERIFY(result.contains("reply"));
    }
    // The first answer comes back whole, cipher key included, for the caller.
    const QList<QJsonObject> requests = newRequests();
    QCOMPARE(requests.size(), 7);
    for (const QJsonObject &request : requests) {
        QCOMPARE(request.value("path").toString(), QStringLiteral("/ws/neo/getLogin"));
        QCOMPARE(QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object(),
                 QJsonObject({{"user", "admin"}, {"password", "s\"nh@"}}));
    }
    QVERIFY(m_manager.setScript(QJsonObject()));

    // Unset credentials go as empty strings.
    m_seen = m_manager.requests().size();
    QVERIFY(m_manager.setAnswer("/ws/neo/getLogin",
                                TestManager::jsonAnswer(QJsonObject{{"session", "z"}})));
    TavikComm fresh(QStringLiteral("Test"), m_base.path());
    fresh.setUrlGerente(m_manager.address());
    bool ok = false;
    const QJsonObject result = fresh.login(&ok);
    QVERIFY(ok);
    QCOMPARE(result.value("reply").toObject(), QJsonObject({{"session", "z"}}));
    QCOMPARE(
        QJsonDocument::fromJson(newRequests().value(0).value("body").toString().toUtf8()).object(),
        QJsonObject({{"user", ""}, {"password", ""}}));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

// Later tests script the manager route by route and rely on a new script starting its
// sequences afresh.
void TestComm::answerSequencesRestartWithEachScript()
{
    const QJsonArray sequence{TestManager::textAnswer("erro", 500),
                              TestManager::jsonAnswer(QJsonObject{{"session", "s"}})};
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(m_manager.address());
    for (int round = 0; round < 2; ++round) {
        QVERIFY(m_manager.setAnswers("/ws/neo/getLogin", sequence));
        bool ok = true;
        client.login(&ok);
        QVERIFY(!ok);
        client.login(&ok);
        QVERIFY(ok);
        client.login(&ok);
        QVERIFY(ok);
    }
    QVERIFY(m_manager.setScript(QJsonObject()));
}

void TestComm::commStatus()
{
    TestManager plain;
    QVERIFY2(plain.startPlain(), qPrintable(plain.errorString()));
    TavikComm client(QStringLiteral("Test"), m_base.path());
    client.setUrlGerente(plain.address());
    // Any status counts, here the 404 of an unscripted route.
    QVERIFY(client.commStatus());
    const QList<QJsonObject> requests = plain.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(requests.at(0).value("path").toString(), QStringLiteral("/"));
    QCOMPARE(TestServerProcess::header(requests.at(0), "User-Agent"),
             QStringLiteral("Tavik Dodare/3.1.18"));
    QCOMPARE(TestServerProcess::header(requests.at(0), "Location"), QStringLiteral("Tavik Dodare"));
    plain.stop();
    QVERIFY(!client.commStatus());
}

// The way later whole-program tests make a daemon trust the test authority: Qt reads the system
// store from /etc/ssl/certs (it ignores SSL_CERT_FILE and SSL_CERT_DIR), so the child runs in a
// private mount namespace with the authority's folder mounted there.
void TestComm::childProcessTrustsMountedStore()
{
    QVERIFY(m_manager.setAnswer("/ws/neo/getTest", TestManager::jsonAnswer(QJsonObject{{"t", 1}})));
    QTemporaryDir trust;
    QVERIFY(m_certificates.writeTrustFolder(trust.path()));
    const QString probe = CTavik::shellQuote(QStringLiteral(TAVIK_COMMPROBE)) + QLatin1Char(' ') +
                          CTavik::shellQuote(m_manager.address()) +
                          QStringLiteral(" /ws/neo/getTest");

    const auto run = [](const QStringList &arguments) {
        QProcess process;
        process.start(arguments.first(), arguments.mid(1));
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QString mounted = run({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 TestCertificates::mountedTrustCommand(trust.path(), probe)});
    QVERIFY2(mounted.startsWith(QStringLiteral("ok\t{\"codestatus\":\"200\"")),
             qPrintable(mounted));
    // Without it the child does not trust the authority: verification is on.
    const QString bare = run({"/bin/sh", "-c", probe});
    QVERIFY2(bare.startsWith(QStringLiteral("fail\t")), qPrintable(bare));
    QVERIFY(m_manager.setScript(QJsonObject()));
}

QTEST_GUILESS_MAIN(TestComm)
#include "tst_comm.moc"
