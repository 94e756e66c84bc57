#ifndef TAVIK_COMM_H
#define TAVIK_COMM_H

#include <QFile>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

class LogTavik;
class QNetworkAccessManager;

// The agent's client of the manager: one JSON exchange over HTTPS at a time, the login, and the
// download of program files over HTTP or FTP. Every call blocks its thread in a local event loop
// until it is done, so the thread's timers and queued calls still run meanwhile.
class TavikComm : public QObject
{
    Q_OBJECT
public:
    // A download abandons a transfer that brought no byte for this long.
    static const int DEFAULT_STALL_TIMEOUT_MS = 120000;
    // How long commStatus() waits for any answer.
    static const int STATUS_TIMEOUT_MS = 10000;
    // The most of a manager answer that an exchange reads; past it the exchange fails.
    static const qint64 MAX_REPLY_BYTES = 32 * 1024 * 1024;
    // Bounds of every download, far above any program of the agent: its size (besides the free
    // space of its folder less a margin) and its whole time, however the bytes trickle in.
    static const qint64 DEFAULT_MAX_DOWNLOAD_BYTES = 256 * 1024 * 1024;
    static const int DEFAULT_DOWNLOAD_DEADLINE_MS = 10 * 60 * 1000;

    TavikComm(QString loggerName, QString baseFolder);
    TavikComm(const QString &urlGerente, const QString &operatingSystem,
              const QString &computerSystem, const QString &csCipher, const QString &csDebug,
              const QString &csCompress, const QString &httpUserAgent,
              const QString &moduleFolderName, const QString &moduleProgramName,
              const QString &networkAdapterConfiguration, const QString &phpAuthPw,
              const QString &phpAuthUser, const QString &teSo, const QString &teVersaoTavik,
              const QString &teVersaoNuvelto);
    ~TavikComm() override;

    QString getUrlGerente() const { return m_urlGerente; }
    void setUrlGerente(QString url);
    QString getUrlSsl() const { return m_urlSsl; }
    void setUrlSsl(const QString &url) { m_urlSsl = url; }
    QString getUsuario() const { return m_usuario; }
    void setUsuario(const QString &usuario) { m_usuario = usuario; }
    QString getPassword() const { return m_password; }
    void setPassword(const QString &password) { m_password = password; }
    QString getFtpUser() const { return m_ftpUser; }
    void setFtpUser(const QString &user) { m_ftpUser = user; }
    QString getFtpPass() const { return m_ftpPass; }
    void setFtpPass(const QString &pass) { m_ftpPass = pass; }
    QNetworkReply::NetworkError getError() const { return m_lastError; }
    int getStallTimeout() const { return m_stallTimeoutMs; }
    void setStallTimeout(int milliseconds) { m_stallTimeoutMs = milliseconds; }
    // The size and time bounds of the downloads this process starts from now on; the programs
    // keep the defaults, tests lower them to see a bound reached in moments.
    static void setDownloadBounds(qint64 maxBytes, int deadlineMs);

    // An address with the password of its user information left out: "https://user:secret@host/"
    // gives "https://user@host/"; an address without one is returned as it is. Every line that
    // the agent logs or prints with an address shows it through this.
    static QString withoutPassword(const QString &address);
    // The manager address as the client keeps it: without its scheme and one trailing "/".
    static QString normalizarEndereco(QString url);
    // The template of a staging folder for one download into folder ("XXXXXX" for
    // QTemporaryDir): hidden, and named after this process, so that a leftover of a process that
    // died half-way can be told from a download under way.
    static QString stagingTemplate(const QString &folder);
    // Removes from folder what downloads that were cut off (crash, forced stop) left behind:
    // staging folders of processes that no longer run, and staging folders and partial files
    // older than the longest download. Gives the paths it removed.
    static QStringList removeStaleDownloads(const QString &folder);

    // One exchange with the manager. The result carries "codestatus" (when a request was sent)
    // and either "reply" (success, *ok true) or "error" (failure, *ok false).
    QJsonObject comm(QString route, bool *ok, const QJsonObject &json, bool isSsl,
                     const int &timeout);
    // "/ws/neo/getLogin" with the user and password; keeps the session of a successful login.
    QJsonObject login(bool *ok);
    // Whether "http://" + manager address answers with any HTTP status.
    bool commStatus();

    // Downloads scheme://server/remotePath into destFolder under the last part of remotePath.
    // True when the transfer ended without a network error; a file is left only when it brought
    // at least one byte, and then carries execute permission for its owner and for others.
    bool fileDownload(const QString &scheme, const QString &server, const QString &remotePath,
                      const QString &destFolder);
    bool ftpDownload(const QString &server, const QString &remotePath, const QString &destFolder);
    bool httpDownload(const QString &server, const QString &remotePath, const QString &destFolder);
    // The same from the manager's own server; destPath is followed directly by the file name.
    bool fileDownload(const QString &scheme, const QString &remotePath, const QString &destPath);
    bool ftpDownload(const QString &remotePath, const QString &destPath);
    bool httpDownload(const QString &remotePath, const QString &destPath);

signals:
    void quitLoop();

public slots:
    void setError(QNetworkReply::NetworkError error);
    void fileDownloadFinished();
    void fileDownloadReadyRead();

private slots:
    void fileDownloadStalled();
    void fileDownloadOverdue();

private:
    // The tests read the session, which nothing in the agent reads back.
    friend class TestComm;

    void setUpDownloadTimers();
    QNetworkRequest managerRequest(const QUrl &url) const;
    void abandonDownload(bool fromTimer);
    void giveUp(QNetworkReply::NetworkError code, const QString &reason, bool fromTimer);
    bool roomFor(qint64 bytes, QString *reason) const;
    bool runDownload(QUrl url, const QString &localPath, bool withUserAgent,
                     bool threeArgumentForm);
    void logOpenFailure(bool threeArgumentForm, const QString &localPath, const QString &reason);
    QString scrubbed(QString text, const QUrl &url) const;
    // The Error line of a failed download: the manager address and the reason, password-free.
    QString downloadFailureLine(const QString &reason) const;

    QUrlQuery m_params;
    QString m_urlGerente;
    QString m_urlSsl;
    QString m_usuario;
    QString m_password;
    QString m_session;
    QString m_ftpUser;
    QString m_ftpPass;
    QFile *m_downloadFile = nullptr;
    QNetworkReply *m_downloadReply = nullptr;
    QNetworkReply::NetworkError m_lastError = QNetworkReply::NoError;
    LogTavik *m_log = nullptr;

    // State of the running download.
    int m_stallTimeoutMs = DEFAULT_STALL_TIMEOUT_MS;
    QTimer m_stallTimer;
    QTimer m_deadlineTimer;
    QUrl m_downloadUrl;
    QString m_downloadTarget;
    QNetworkReply::NetworkError m_downloadOutcome = QNetworkReply::NoError;
    qint64 m_downloadBytes = 0;
    bool m_downloadWriteFailed = false;
    // Set when the transfer was given up (stalled, overdue, too large): its outcome.
    QNetworkReply::NetworkError m_downloadGivenUp = QNetworkReply::NoError;
    qint64 m_downloadMaxBytes = DEFAULT_MAX_DOWNLOAD_BYTES;
    bool m_downloadAbandoned = false;
    bool m_downloadDone = false;
};

#endif // TAVIK_COMM_H
