#include "testservers.h"

#include "ctavik.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {

const char *const kPython = "/usr/bin/python3";

QString serverScript(const QString &name)
{
    return QStringLiteral(TAVIK_TESTS_DIR) + QStringLiteral("/servers/") + name;
}

} // namespace

// ---------------------------------------------------------------- certificates

TestCertificates::TestCertificates() = default;

bool TestCertificates::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        m_error =
            QStringLiteral("openssl %1: %2")
                .arg(arguments.value(0), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

bool TestCertificates::create()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        m_error = ext.errorString();
        return false;
    }
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();
    const QString days = QStringLiteral("2");
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                    "ca.pem", "-days", days, "-subj", "/CN=Tavik Test CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"}) &&
           openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                    "server.csr", "-subj", "/CN=127.0.0.1"}) &&
           openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "server.pem", "-days", days, "-extfile",
                    "server.ext"}) &&
           openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rogue.key", "-out",
                    "rogue.pem", "-days", days, "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost"});
}

bool TestCertificates::trustInDefaultConfiguration() const
{
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(caCertificate());
    if (ca.isEmpty())
        return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

bool TestCertificates::writeTrustFolder(const QString &folder) const
{
    QProcess process;
    process.start(QStringLiteral("openssl"),
                  {"x509", "-noout", "-subject_hash", "-in", caCertificate()});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return false;
    const QString hash = QString::fromLatin1(process.readAllStandardOutput()).trimmed();
    if (hash.isEmpty() || !QDir().mkpath(folder))
        return false;
    const QString target = folder + QLatin1Char('/') + hash + QStringLiteral(".0");
    QFile::remove(target);
    return QFile::copy(caCertificate(), target);
}

QString TestCertificates::mountedTrustCommand(const QString &trustFolder, const QString &command)
{
    return QStringLiteral("mount --bind %1 /etc/ssl/certs && %2")
        .arg(CTavik::shellQuote(trustFolder), command);
}

// ---------------------------------------------------------------- server processes

TestServerProcess::TestServerProcess() = default;

TestServerProcess::~TestServerProcess()
{
    stop();
}

bool TestServerProcess::launch(const QString &script, const QStringList &arguments)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // The server ends when its standard input closes: a test program that crashes takes it along.
    m_process.start(QString::fromLatin1(kPython),
                    QStringList{serverScript(script)} + arguments + QStringList{"--watch-stdin"});
    if (!m_process.waitForStarted(10000)) {
        m_error = m_process.errorString();
        return false;
    }
    QDeadlineTimer deadline(20000);
    while (!m_process.canReadLine()) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired() ||
            !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_process.canReadLine())
                break;
            m_error = QStringLiteral("%1 did not start: %2")
                          .arg(script, QString::fromLocal8Bit(m_process.readAllStandardError()));
            stop();
            return false;
        }
    }
    bool ok = false;
    m_port = QString::fromLatin1(m_process.readLine()).trimmed().toUShort(&ok);
    if (!ok || m_port == 0) {
        m_error = QStringLiteral("%1 printed no port").arg(script);
        stop();
        return false;
    }
    return true;
}

void TestServerProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

bool TestServerProcess::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QString TestServerProcess::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QList<QJsonObject> TestServerProcess::requests() const
{
    QList<QJsonObject> list;
    QFile file(recordFile());
    if (!file.open(QIODevice::ReadOnly))
        return list;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.trimmed().isEmpty())
            list.append(QJsonDocument::fromJson(line).object());
    }
    return list;
}

QString TestServerProcess::header(const QJsonObject &request, const QString &name, bool *found)
{
    const QJsonArray headers = request.value(QStringLiteral("headers")).toArray();
    for (const QJsonValue &entry : headers) {
        const QJsonArray pair = entry.toArray();
        if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0) {
            if (found)
                *found = true;
            return pair.at(1).toString();
        }
    }
    if (found)
        *found = false;
    return QString();
}

int TestServerProcess::headerCount(const QJsonObject &request, const QString &name)
{
    int count = 0;
    const QJsonArray headers = request.value(QStringLiteral("headers")).toArray();
    for (const QJsonValue &entry : headers)
        count += entry.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0;
    return count;
}

// ---------------------------------------------------------------- test manager

bool TestManager::startTls(const TestCertificates &certificates, bool rogue)
{
    if (!setScript(QJsonObject()))
        return false;
    return launch(QStringLiteral("manager.py"),
                  {"--script", scriptFile(), "--record", recordFile(), "--cert",
                   rogue ? certificates.rogueCertificate() : certificates.serverCertificate(),
                   "--key", rogue ? certificates.rogueKey() : certificates.serverKey()});
}

bool TestManager::startPlain()
{
    if (!setScript(QJsonObject()))
        return false;
    return launch(QStringLiteral("manager.py"),
                  {"--script", scriptFile(), "--record", recordFile()});
}

bool TestManager::setScript(const QJsonObject &routes, const QJsonObject &defaultAnswer)
{
    m_routes = routes;
    // A new generation makes the server serve every sequence from its first answer again.
    QJsonObject script{{QStringLiteral("routes"), routes},
                       {QStringLiteral("generation"), ++m_generation}};
    if (!defaultAnswer.isEmpty())
        script.insert(QStringLiteral("default"), defaultAnswer);
    // Written beside and renamed, so the server never reads half a script.
    const QString temporary = scriptFile() + QStringLiteral(".new");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(script).toJson());
    file.close();
    QFile::remove(scriptFile());
    return QFile::rename(temporary, scriptFile());
}

bool TestManager::setAnswer(const QString &route, const QJsonObject &answer)
{
    QJsonObject routes = m_routes;
    routes.insert(route, answer);
    return setScript(routes);
}

bool TestManager::setAnswers(const QString &route, const QJsonArray &answers)
{
    QJsonObject routes = m_routes;
    routes.insert(route, answers);
    return setScript(routes);
}

QJsonObject TestManager::jsonAnswer(const QJsonValue &body, int status)
{
    return {{QStringLiteral("status"), status}, {QStringLiteral("json"), body}};
}

QJsonObject TestManager::textAnswer(const QString &text, int status, const QString &contentType)
{
    return {{QStringLiteral("status"), status},
            {QStringLiteral("text"), text},
            {QStringLiteral("contentType"), contentType}};
}

QJsonObject TestManager::hangAnswer()
{
    return {{QStringLiteral("hang"), true}};
}

QJsonObject TestManager::endlessAnswer()
{
    return {{QStringLiteral("endless"), true}};
}

// ---------------------------------------------------------------- download servers

bool TestDownloadServer::startHttp(const QString &rootFolder)
{
    return launch(QStringLiteral("download.py"),
                  {"http", "--root", rootFolder, "--record", recordFile()});
}

bool TestDownloadServer::startFtp(const QString &rootFolder, const QString &user,
                                  const QString &password, int bytesPerSecond)
{
    QStringList arguments{"ftp", "--root", rootFolder, "--user", user, "--password", password};
    if (bytesPerSecond > 0)
        arguments << "--throttle" << QString::number(bytesPerSecond);
    return launch(QStringLiteral("download.py"), arguments);
}
