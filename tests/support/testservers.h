#ifndef TESTSERVERS_H
#define TESTSERVERS_H

// Real servers on 127.0.0.1 for the Qt Tests: a test certificate authority, the scripted test
// manager (HTTPS or plain HTTP) and the HTTP and FTP download servers. Every server binds an
// ephemeral port, so tests can run in parallel, and is stopped by stop() or its destructor.
//
// Trusting the test authority:
// - In the test process: TestCertificates::trustInDefaultConfiguration() adds the authority to
//   Qt's default TLS configuration, which every manager exchange uses; verification stays on.
// - In a child process (a daemon or installer under test): Qt reads the system trust store
//   from the OpenSSL certificate folder /etc/ssl/certs, where it looks certificates up by their
//   subject hash. Run the child inside a private mount namespace
//   (unshare --mount --propagation private) after bind-mounting over /etc/ssl/certs a folder
//   filled by TestCertificates::writeTrustFolder(folder); the machine's own store is untouched.
//   mountedTrustCommand() gives the shell text that does this before running the child.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates
{
public:
    TestCertificates();

    // Makes the authority, a server certificate for 127.0.0.1 and localhost signed by it, and a
    // self-signed "rogue" certificate for the same names that no client trusts.
    bool create();
    QString errorString() const { return m_error; }

    QString caCertificate() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    QString serverCertificate() const { return m_dir.filePath(QStringLiteral("server.pem")); }
    QString serverKey() const { return m_dir.filePath(QStringLiteral("server.key")); }
    QString rogueCertificate() const { return m_dir.filePath(QStringLiteral("rogue.pem")); }
    QString rogueKey() const { return m_dir.filePath(QStringLiteral("rogue.key")); }

    // Adds the authority to the process's default TLS configuration.
    bool trustInDefaultConfiguration() const;
    // Writes the authority into folder under its OpenSSL subject-hash name ("<hash>.0").
    bool writeTrustFolder(const QString &folder) const;
    // Shell text for a private mount namespace: the trust folder over /etc/ssl/certs, then cmd.
    static QString mountedTrustCommand(const QString &trustFolder, const QString &command);

private:
    bool openssl(const QStringList &arguments);

    QTemporaryDir m_dir;
    QString m_error;
};

// A Python server program run as a child process; its first output line is its port.
class TestServerProcess
{
public:
    TestServerProcess();
    virtual ~TestServerProcess();
    TestServerProcess(const TestServerProcess &) = delete;
    TestServerProcess &operator=(const TestServerProcess &) = delete;

    void stop();
    bool isRunning() const;
    quint16 port() const { return m_port; }
    // "127.0.0.1:<port>"
    QString address() const;
    QString errorString() const { return m_error; }
    QString workFolder() const { return m_dir.path(); }

    // The requests recorded so far, oldest first: {"method", "path", "headers", "body"}; the
    // manager adds "client", the client's port, which tells connections apart.
    QList<QJsonObject> requests() const;
    // The value of the first header named name (case-insensitive) of a recorded request; the
    // second argument says whether it was there.
    static QString header(const QJsonObject &request, const QString &name, bool *found = nullptr);
    // How many times the header named name appears in a recorded request.
    static int headerCount(const QJsonObject &request, const QString &name);

protected:
    bool launch(const QString &script, const QStringList &arguments);
    QString recordFile() const { return m_dir.filePath(QStringLiteral("requests.jsonl")); }

    QTemporaryDir m_dir;

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

// The scripted test manager. Answers are set per route; a list of answers is served in order,
// the last one repeating, counted afresh after every setScript / setAnswer / setAnswers. See
// tests/servers/manager.py for the script format.
class TestManager : public TestServerProcess
{
public:
    // HTTPS with the server certificate (rogue = true: the certificate no client trusts).
    bool startTls(const TestCertificates &certificates, bool rogue = false);
    bool startPlain();

    // Replaces the whole script; it is read afresh by the server on every request.
    bool setScript(const QJsonObject &routes, const QJsonObject &defaultAnswer = QJsonObject());
    // One route with one answer, or with a sequence of answers.
    bool setAnswer(const QString &route, const QJsonObject &answer);
    bool setAnswers(const QString &route, const QJsonArray &answers);

    static QJsonObject jsonAnswer(const QJsonValue &body, int status = 200);
    static QJsonObject textAnswer(const QString &text, int status = 200,
                                  const QString &contentType = QStringLiteral("text/plain"));
    static QJsonObject hangAnswer();
    // 200 with a JSON text that streams without end.
    static QJsonObject endlessAnswer();

private:
    QString scriptFile() const { return m_dir.filePath(QStringLiteral("script.json")); }
    QJsonObject m_routes;
    int m_generation = 0;
};

// Download servers: HTTP serving a folder (404 for missing files, paths under "/stall/" send 16
// bytes of 1024 and then nothing, "/endless/<name>" and "/huge/<name>" never end,
// "/trickle/<seconds>/<path>" sends one byte every <seconds>), or FTP with one user and password
// on a folder, sending at most bytesPerSecond when that is not 0.
class TestDownloadServer : public TestServerProcess
{
public:
    bool startHttp(const QString &rootFolder);
    bool startFtp(const QString &rootFolder, const QString &user, const QString &password,
                  int bytesPerSecond = 0);
};

#endif // TESTSERVERS_H
