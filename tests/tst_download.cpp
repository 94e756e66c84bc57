// File downloads from real HTTP and FTP servers on 127.0.0.1: what is left on disk, what is
// returned, what is logged, and that a failed download never costs the copy already in place.
#include "tavik_comm.h"
#include "testservers.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QByteArray kModule = "#!/bin/sh\necho nuvelto 3.1.18\n";
const QString kFtpUser = QStringLiteral("tavik");
// Characters that must be escaped in a URL's user information.
const QString kFtpPass = QStringLiteral("S3nh@:ftp/%x");

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void httpOutcome_data();
    void httpOutcome();
    void redirectFetchesTheFile();
    void urlForms_data();
    void urlForms();
    void ftpWithCredentials();
    void failureKeepsExistingFile_data();
    void failureKeepsExistingFile();
    void localFileCannotBeOpened_data();
    void localFileCannotBeOpened();
    void silentServerIsAbandoned();
    void boundedDownloads_data();
    void boundedDownloads();
    void diskRefusesBytes_data();
    void diskRefusesBytes();
    void passwordNeverLogged_data();
    void passwordNeverLogged();
    void threeArgumentForm_data();
    void threeArgumentForm();

private:
    QString errorLog() const
    {
        return QString::fromUtf8(TestUtil::readFile(m_base->path() + "/Logs/tavik_error.log"));
    }
    QString infoLog() const
    {
        return QString::fromUtf8(TestUtil::readFile(m_base->path() + "/Logs/tavik.log"));
    }
    QStringList destEntries() const
    {
        return QDir(m_dest->path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_root;
    TestDownloadServer m_http;
    TestDownloadServer m_ftp;
    // Sends 64 KiB a second: the large file takes most of a minute.
    TestDownloadServer m_slowFtp;
    QByteArray m_big;
    QScopedPointer<QTemporaryDir> m_base;
    QScopedPointer<QTemporaryDir> m_dest;
};

void TestDownload::initTestCase()
{
    // The usual creation mask, so the resulting modes are known.
    ::umask(022);
    QVERIFY(m_root.isValid());
    QVERIFY(QDir(m_root.path()).mkpath("modulos"));
    QVERIFY(TestUtil::writeFile(m_root.filePath("modulos/nuvelto"), kModule));
    QVERIFY(TestUtil::writeFile(m_root.filePath("modulos/vazio"), QByteArray()));
    // Larger than any one network read, so it arrives in many pieces.
    m_big.resize(3 * 1024 * 1024 + 7);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(m_big.data()), m_big.size() / 4);
    QVERIFY(TestUtil::writeFile(m_root.filePath("modulos/tavik-service"), m_big));
    // Small enough to sit in the file's write buffer until the end of the transfer.
    QVERIFY(TestUtil::writeFile(m_root.filePath("modulos/mapatavik"), QByteArray(9000, 'm')));
    QVERIFY2(m_http.startHttp(m_root.path()), qPrintable(m_http.errorString()));
    QVERIFY2(m_ftp.startFtp(m_root.path(), kFtpUser, kFtpPass), qPrintable(m_ftp.errorString()));
    QVERIFY2(m_slowFtp.startFtp(m_root.path(), kFtpUser, kFtpPass, 64 * 1024),
             qPrintable(m_slowFtp.errorString()));
}

void TestDownload::init()
{
    m_base.reset(new QTemporaryDir);
    m_dest.reset(new QTemporaryDir);
    QVERIFY(m_base->isValid() && m_dest->isValid());
}

void TestDownload::cleanupTestCase()
{
    m_http.stop();
    m_ftp.stop();
    m_slowFtp.stop();
    TavikComm::setDownloadBounds(TavikComm::DEFAULT_MAX_DOWNLOAD_BYTES,
                                 TavikComm::DEFAULT_DOWNLOAD_DEADLINE_MS);
}

void TestDownload::httpOutcome_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QNetworkReply::NetworkError>("lastError");
    QTest::newRow("module") << "modulos/nuvelto" << true << true << QNetworkReply::NoError;
    QTest::newRow("large file") << "modulos/tavik-service" << true << true
                                << QNetworkReply::NoError;
    QTest::newRow("empty file") << "modulos/vazio" << true << false << QNetworkReply::NoError;
    QTest::newRow("404") << "modulos/ausente" << false << false
                         << QNetworkReply::ContentNotFoundError;
}

void TestDownload::httpOutcome()
{
    QFETCH(QString, remote);
    QFETCH(bool, result);
    QFETCH(bool, present);
    QFETCH(QNetworkReply::NetworkError, lastError);

    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    QCOMPARE(client.httpDownload(m_http.address(), remote, m_dest->path()), result);
    QCOMPARE(client.getError(), lastError);
    const QString name = remote.section('/', -1);
    const QString local = m_dest->path() + "/" + name;
    QCOMPARE(QFile::exists(local), present);
    // Nothing else is left behind: no partial or temporary file.
    QCOMPARE(destEntries(), present ? QStringList{name} : QStringList());
    if (present) {
        QCOMPARE(TestUtil::readFile(local), TestUtil::readFile(m_root.filePath(remote)));
        QCOMPARE(QFile::permissions(local), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadUser | QFile::WriteUser |
                                                QFile::ExeUser | QFile::ReadGroup |
                                                QFile::ReadOther | QFile::ExeOther);
    }
    const QString errors = errorLog();
    if (result) {
        QVERIFY(errors.isEmpty());
    } else {
        QCOMPARE(errors.count('\n'), 1);
        QVERIFY2(
            errors.contains(QStringLiteral("] [Error] {CheckModules} Ocorreu um erro ao tentar "
                                           "comunicação com : ")),
            qPrintable(errors));
    }
    QVERIFY(infoLog().isEmpty());
}

void TestDownload::redirectFetchesTheFile()
{
    // The server answers "moved/<path>" with a redirect to "<path>": the program itself lands,
    // not the redirect's page.
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    QVERIFY(client.httpDownload(m_http.address(), "moved/modulos/nuvelto", m_dest->path()));
    QCOMPARE(destEntries(), QStringList{"nuvelto"});
    QCOMPARE(TestUtil::readFile(m_dest->path() + "/nuvelto"),
             TestUtil::readFile(m_root.filePath("modulos/nuvelto")));
}

void TestDownload::urlForms_data()
{
    QTest::addColumn<QString>("server"); // %1 is the server's address
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("destSuffix");
    QTest::addColumn<QString>("path");
    QTest::newRow("http prefix dropped") << "http://%1"
                                         << "modulos/nuvelto"
                                         << ""
                                         << "/modulos/nuvelto";
    QTest::newRow("server ends with slash") << "%1/"
                                            << "modulos/nuvelto"
                                            << ""
                                            << "/modulos/nuvelto";
    // The URL holds "//modulos"; Qt's HTTP layer folds the doubled "/" in the request line.
    QTest::newRow("remote starts with slash") << "%1"
                                              << "/modulos/nuvelto"
                                              << ""
                                              << "/modulos/nuvelto";
    QTest::newRow("server with folder") << "http://%1/modulos"
                                        << "nuvelto"
                                        << ""
                                        << "/modulos/nuvelto";
    QTest::newRow("destination ends with slash") << "%1"
                                                 << "modulos/nuvelto"
                                                 << "/"
                                                 << "/modulos/nuvelto";
}

void TestDownload::urlForms()
{
    QFETCH(QString, server);
    QFETCH(QString, remote);
    QFETCH(QString, destSuffix);
    QFETCH(QString, path);
    const int before = m_http.requests().size();
    TavikComm client(QStringLiteral("Test"), m_base->path());
    QVERIFY(client.fileDownload("http", server.arg(m_http.address()), remote,
                                m_dest->path() + destSuffix));
    const QList<QJsonObject> requests = m_http.requests().mid(before);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(requests.at(0).value("path").toString(), path);
    // The four-argument form adds no headers of its own.
    QCOMPARE(TestServerProcess::headerCount(requests.at(0), "Location"), 0);
    QCOMPARE(TestUtil::readFile(m_dest->path() + "/nuvelto"), kModule);
}

void TestDownload::ftpWithCredentials()
{
    TavikComm client(QStringLiteral("Check Tavik"), m_base->path());
    client.setFtpUser(kFtpUser);
    client.setFtpPass(kFtpPass);
    QVERIFY(
        client.ftpDownload("ftp://" + m_ftp.address(), "modulos/tavik-service", m_dest->path()));
    const QString local = m_dest->path() + "/tavik-service";
    QVERIFY(TestUtil::readFile(local) == m_big);
    QVERIFY(QFile::permissions(local) & QFile::ExeOwner);
    QVERIFY(QFile::permissions(local) & QFile::ExeOther);
    QVERIFY(!(QFile::permissions(local) & QFile::ExeGroup));
    QCOMPARE(destEntries(), QStringList{"tavik-service"});

    // Every download logs in with its own credentials, also right after a good login in the
    // same process: none may ride on an earlier session.
    struct Attempt
    {
        QString user;
        QString password;
        bool result;
    };
    const Attempt attempts[] = {{"", "", false},
                                {kFtpUser, "errada", false},
                                {kFtpUser, kFtpPass, true},
                                {kFtpUser, "errada", false},
                                {"", "", false}};
    int failures = 0;
    for (const Attempt &attempt : attempts) {
        TavikComm next(QStringLiteral("Check Tavik"), m_base->path());
        next.setFtpUser(attempt.user);
        next.setFtpPass(attempt.password);
        QCOMPARE(next.ftpDownload(m_ftp.address(), "modulos/nuvelto", m_dest->path()),
                 attempt.result);
        QCOMPARE(QFile::exists(m_dest->path() + "/nuvelto"), attempt.result);
        if (!attempt.result)
            QCOMPARE(next.getError(), QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(errorLog().count('\n'), failures += !attempt.result);
        QFile::remove(m_dest->path() + "/nuvelto");
    }
    QVERIFY(TestUtil::readFile(local) == m_big);
}

void TestDownload::failureKeepsExistingFile_data()
{
    QTest::addColumn<QString>("server"); // "http" or "ftp"
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QNetworkReply::NetworkError>("lastError");
    QTest::newRow("http 404") << "http"
                              << "modulos/nuvelto-ausente"
                              << "" << false << QNetworkReply::ContentNotFoundError;
    QTest::newRow("http empty") << "http"
                                << "modulos/vazio"
                                << "" << true << QNetworkReply::NoError;
    QTest::newRow("http stall after 16 bytes") << "http"
                                               << "stall/nuvelto"
                                               << "" << false << QNetworkReply::TimeoutError;
    QTest::newRow("ftp wrong password")
        << "ftp"
        << "modulos/nuvelto"
        << "errada" << false << QNetworkReply::AuthenticationRequiredError;
    QTest::newRow("ftp missing file")
        << "ftp"
        << "modulos/ausente" << kFtpPass << false << QNetworkReply::ContentNotFoundError;
}

void TestDownload::failureKeepsExistingFile()
{
    QFETCH(QString, server);
    QFETCH(QString, remote);
    QFETCH(QString, password);
    QFETCH(bool, result);
    QFETCH(QNetworkReply::NetworkError, lastError);
    const QString local = m_dest->path() + "/" + remote.section('/', -1);
    const QByteArray live = "#!/bin/sh\necho live copy\n";
    QVERIFY(TestUtil::writeFile(local, live));
    QVERIFY(QFile::setPermissions(local, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const TestDownloadServer *source = server == "ftp" ? &m_ftp : &m_http;
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    client.setStallTimeout(1000);
    const QString &scheme = server;
    if (scheme == "ftp") {
        client.setFtpUser(kFtpUser);
        client.setFtpPass(password);
    }
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(client.fileDownload(scheme, source->address(), remote, m_dest->path()), result);
    QVERIFY(elapsed.elapsed() < 10000);
    QCOMPARE(client.getError(), lastError);
    QCOMPARE(TestUtil::readFile(local), live);
    QCOMPARE(QFile::permissions(local) & 0x7000,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(destEntries(), QStringList{remote.section('/', -1)});
    QCOMPARE(errorLog().count('\n'), result ? 0 : 1);
}

void TestDownload::localFileCannotBeOpened_data()
{
    QTest::addColumn<QString>("destSuffix");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("shownPath");   // %1 is the destination folder
    QTest::addColumn<bool>("folderInTheWay"); // a folder already has the file's name
    QTest::newRow("missing folder") << "/nao-existe"
                                    << "modulos/nuvelto"
                                    << "%1/nao-existe/nuvelto" << false;
    QTest::newRow("remote path ends with slash") << ""
                                                 << "modulos/"
                                                 << "%1/" << false;
    QTest::newRow("name taken by a folder") << ""
                                            << "modulos/nuvelto"
                                            << "%1/nuvelto" << true;
}

void TestDownload::localFileCannotBeOpened()
{
    QFETCH(QString, destSuffix);
    QFETCH(QString, remote);
    QFETCH(QString, shownPath);
    QFETCH(bool, folderInTheWay);
    if (folderInTheWay)
        QVERIFY(QDir(m_dest->path()).mkdir(remote.section('/', -1)));
    const int before = m_http.requests().size();
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    QVERIFY(!client.httpDownload(m_http.address(), remote, m_dest->path() + destSuffix));
    QCOMPARE(m_http.requests().size(), before);
    QCOMPARE(destEntries(), folderInTheWay ? QStringList{remote.section('/', -1)} : QStringList());
    QVERIFY(infoLog().endsWith(QStringLiteral(
        "] [Info] {CheckModules} fileDownload: fileHandler nâo pode abrir arquivo.\n")));
    const QString errors = errorLog();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(errors.contains(QStringLiteral("] [Error] {CheckModules} Erro ao abrir ") +
                             shownPath.arg(m_dest->path()) + QStringLiteral(": ")),
             qPrintable(errors));
}

void TestDownload::silentServerIsAbandoned()
{
    // A server that takes the request and never answers.
    TestManager silent;
    QVERIFY2(silent.startPlain(), qPrintable(silent.errorString()));
    QVERIFY(silent.setScript(QJsonObject(), TestManager::hangAnswer()));
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    client.setUrlGerente(QStringLiteral("gerente.example"));
    client.setStallTimeout(700);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!client.httpDownload(silent.address(), "modulos/nuvelto", m_dest->path()));
    QVERIFY(elapsed.elapsed() >= 600);
    QVERIFY(elapsed.elapsed() < 5000);
    QCOMPARE(client.getError(), QNetworkReply::TimeoutError);
    QCOMPARE(silent.requests().size(), 1);
    QVERIFY(destEntries().isEmpty());
    const QString errors = errorLog();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(errors.contains(QStringLiteral("Ocorreu um erro ao tentar comunicação com "
                                            "gerente.example: nenhum dado recebido em 0.7 "
                                            "segundos; transferência abandonada.")),
             qPrintable(errors));

    // A later good download clears nothing but its own outcome.
    QVERIFY(client.httpDownload(m_http.address(), "modulos/nuvelto", m_dest->path()));
    QCOMPARE(client.getError(), QNetworkReply::TimeoutError);
}

void TestDownload::boundedDownloads_data()
{
    QTest::addColumn<QString>("server"); // "http", "ftp" or "slow ftp"
    QTest::addColumn<QString>("remote");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<QNetworkReply::NetworkError>("lastError");
    QTest::addColumn<QString>("reason");

    const int plenty = 60000;
    const qint64 large = qint64(64) << 20;
    const QString tooLarge = "arquivo maior que o limite de %1 bytes; transferência abandonada.";
    const QString overdue = "transferência não terminou em 1.5 segundos; abandonada.";
    QTest::newRow("http endless answer")
        << "http"
        << "endless/nuvelto" << qint64(2 << 20) << plenty << QNetworkReply::UnknownContentError
        << tooLarge.arg(2 << 20);
    QTest::newRow("http announced size past the bound")
        << "http"
        << "huge/nuvelto" << large << plenty << QNetworkReply::UnknownContentError
        << tooLarge.arg(large);
    // A byte now and then keeps the stall guard quiet; only the deadline ends it.
    QTest::newRow("http trickle") << "http"
                                  << "trickle/0.2/modulos/nuvelto" << large << 1500
                                  << QNetworkReply::TimeoutError << overdue;
    // Qt's FTP layer never frees the objects of a session given up half-way, which the leak
    // checker reports at exit: these rows run on their own, without it (tests/network.cmake).
    if (!qEnvironmentVariableIsSet("TAVIK_TEST_FTP_BOUNDS"))
        return;
    QTest::newRow("ftp file past the bound")
        << "ftp"
        << "modulos/tavik-service" << qint64(1 << 20) << plenty
        << QNetworkReply::UnknownContentError << tooLarge.arg(1 << 20);
    QTest::newRow("ftp trickle") << "slow ftp"
                                 << "modulos/tavik-service" << large << 1500
                                 << QNetworkReply::TimeoutError << overdue;
}

// Past its size or its time a download fails as any failed transfer does: one Error line, the
// copy in place untouched, no partial file, and the client ready for the next download.
void TestDownload::boundedDownloads()
{
    QFETCH(QString, server);
    QFETCH(QString, remote);
    QFETCH(qint64, maxBytes);
    QFETCH(int, deadlineMs);
    QFETCH(QNetworkReply::NetworkError, lastError);
    QFETCH(QString, reason);
    const QString name = remote.section('/', -1);
    const QString local = m_dest->path() + "/" + name;
    const QByteArray live = "#!/bin/sh\necho live copy\n";
    QVERIFY(TestUtil::writeFile(local, live));

    const TestDownloadServer &source = server == "http"  ? m_http
                                       : server == "ftp" ? m_ftp
                                                         : m_slowFtp;
    const QString scheme = server == "http" ? "http" : "ftp";
    TavikComm::setDownloadBounds(maxBytes, deadlineMs);
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    client.setUrlGerente(QStringLiteral("gerente.example"));
    client.setFtpUser(kFtpUser);
    client.setFtpPass(kFtpPass);
    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = client.fileDownload(scheme, source.address(), remote, m_dest->path());
    const qint64 took = elapsed.elapsed();
    const QNetworkReply::NetworkError error = client.getError();
    const QByteArray kept = TestUtil::readFile(local);
    const QStringList left = destEntries();
    const bool next = client.fileDownload(scheme, (scheme == "ftp" ? m_ftp : m_http).address(),
                                          "modulos/nuvelto", m_dest->path());
    TavikComm::setDownloadBounds(TavikComm::DEFAULT_MAX_DOWNLOAD_BYTES,
                                 TavikComm::DEFAULT_DOWNLOAD_DEADLINE_MS);

    QVERIFY(!result);
    QVERIFY2(took < deadlineMs + 5000, qPrintable(QString::number(took)));
    if (lastError == QNetworkReply::TimeoutError)
        QVERIFY(took >= deadlineMs - 100);
    QCOMPARE(error, lastError);
    QCOMPARE(kept, live);
    QCOMPARE(left, QStringList{name});
    QVERIFY(next);
    QCOMPARE(TestUtil::readFile(m_dest->path() + "/nuvelto"), kModule);
    const QString errors = errorLog();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(errors.contains("] [Error] {CheckModules} Ocorreu um erro ao tentar comunicação com "
                             "gerente.example: " +
                             reason + "\n"),
             qPrintable(errors));
}

void TestDownload::diskRefusesBytes_data()
{
    QTest::addColumn<QString>("remote");
    QTest::newRow("refused in the last write") << "modulos/mapatavik";
    QTest::newRow("refused in the middle") << "modulos/tavik-service";
}

// A file system that takes only part of the bytes (here a file size limit) makes a failed
// download: no truncated copy is ever put in place, and the client stays usable.
void TestDownload::diskRefusesBytes()
{
    QFETCH(QString, remote);
    const QString name = remote.section('/', -1);
    const QString local = m_dest->path() + "/" + name;
    const QByteArray live = "#!/bin/sh\necho live copy\n";
    QVERIFY(TestUtil::writeFile(local, live));

    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    const bool failed = client.httpDownload(m_http.address(), remote, m_dest->path());
    const bool next = client.httpDownload(m_http.address(), "modulos/nuvelto", m_dest->path());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    QVERIFY(!failed);
    QCOMPARE(TestUtil::readFile(local), live);
    QVERIFY(next);
    QCOMPARE(TestUtil::readFile(m_dest->path() + "/nuvelto"), kModule);
    QStringList expected{name, "nuvelto"};
    expected.sort();
    QCOMPARE(destEntries(), expected);
    const QString errors = errorLog();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(errors.contains(QStringLiteral("] [Error] {CheckModules} Erro ao gravar ") + local +
                             QStringLiteral(": ")),
             qPrintable(errors));
}

void TestDownload::passwordNeverLogged_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("password"); // the download password
    QTest::addColumn<QString>("manager");  // the manager address
    QTest::addColumn<QString>("secret");   // what no line may show
    QTest::addColumn<QString>("shown");    // the manager address as the line names it
    const QString manager = "https://admin:Segr3do-ger@gerente.example/";
    QTest::newRow("http 404 with credentials")
        << "http"
        << "modulos/ausente" << kFtpPass << "" << kFtpPass << "";
    QTest::newRow("ftp refused login") << "ftp"
                                       << "modulos/ausente" << QStringLiteral("Err@da:senha") << ""
                                       << QStringLiteral("Err@da:senha") << "";
    QTest::newRow("password in the manager address, 404") << "http"
                                                          << "modulos/ausente"
                                                          << "" << manager << "Segr3do-ger"
                                                          << "admin@gerente.example";
    QTest::newRow("password in the manager address, stalled") << "http"
                                                              << "stall/nuvelto"
                                                              << "" << manager << "Segr3do-ger"
                                                              << "admin@gerente.example";
}

void TestDownload::passwordNeverLogged()
{
    QFETCH(QString, scheme);
    QFETCH(QString, remote);
    QFETCH(QString, password);
    QFETCH(QString, manager);
    QFETCH(QString, secret);
    QFETCH(QString, shown);
    const TestDownloadServer &server = scheme == "ftp" ? m_ftp : m_http;
    TavikComm client(QStringLiteral("CheckModules"), m_base->path());
    client.setUrlGerente(manager);
    client.setFtpUser(kFtpUser);
    client.setFtpPass(password);
    client.setStallTimeout(500);
    QVERIFY(!client.fileDownload(scheme, server.address(), remote, m_dest->path()));
    const QString errors = errorLog();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(errors.contains("Ocorreu um erro ao tentar comunicação com " + shown + ": "),
             qPrintable(errors));
    QVERIFY2(!errors.contains(secret), qPrintable(errors));
    QVERIFY2(!errors.contains(QString::fromLatin1(QUrl::toPercentEncoding(secret))),
             qPrintable(errors));
    QVERIFY2(!errors.contains(secret.left(4)), qPrintable(errors));
}

void TestDownload::threeArgumentForm_data()
{
    QTest::addColumn<QString>("address"); // %1 is the server's address
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("result");
    QTest::newRow("manager host") << "%1"
                                  << "/modulos/nuvelto" << true;
    QTest::newRow("address path replaced by the remote path") << "%1//app/index.php/"
                                                              << "/modulos/nuvelto" << true;
    QTest::newRow("404 is a failure") << "%1"
                                      << "/modulos/ausente" << false;
}

void TestDownload::threeArgumentForm()
{
    QFETCH(QString, address);
    QFETCH(QString, remote);
    QFETCH(bool, result);
    const int before = m_http.requests().size();
    TavikComm client(QStringLiteral("Test"), m_base->path());
    client.setUrlGerente(address.arg(m_http.address()));
    // The destination path is followed directly by the file name.
    QCOMPARE(client.httpDownload(remote, m_dest->path() + "/mod-"), result);
    const QString local = m_dest->path() + "/mod-" + remote.section('/', -1);
    QCOMPARE(QFile::exists(local), result);
    if (result)
        QCOMPARE(TestUtil::readFile(local), kModule);
    QCOMPARE(destEntries().size(), result ? 1 : 0);
    const QList<QJsonObject> requests = m_http.requests().mid(before);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).value("path").toString(), remote);
    QCOMPARE(TestServerProcess::header(requests.at(0), "User-Agent"),
             QStringLiteral("Tavik Dodare/3.1.18"));
}

QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
