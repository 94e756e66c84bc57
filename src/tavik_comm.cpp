#include "tavik_comm.h"

#include "identificadores.h"
#include "logtavik.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const char *const kUserAgentPrefix = "Tavik Dodare/";
const char *const kLocation = "Tavik Dodare";
// How much of a manager answer the network layer holds ahead of the exchange's reads.
const qint64 kReplyChunkBytes = 1024 * 1024;

// The last "/"-separated part of a remote path ("" when it ends with "/").
QString remoteFileName(const QString &remotePath)
{
    return remotePath.split(QLatin1Char('/'), Qt::KeepEmptyParts).last();
}

bool isUsableFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

TavikComm::TavikComm(QString loggerName, QString baseFolder)
    : QObject(nullptr), m_log(new LogTavik(loggerName, baseFolder + QStringLiteral("/Logs")))
{
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &TavikComm::fileDownloadStalled);
}

TavikComm::TavikComm(const QString &urlGerente, const QString &operatingSystem,
                     const QString &computerSystem, const QString &csCipher, const QString &csDebug,
                     const QString &csCompress, const QString &httpUserAgent,
                     const QString &moduleFolderName, const QString &moduleProgramName,
                     const QString &networkAdapterConfiguration, const QString &phpAuthPw,
                     const QString &phpAuthUser, const QString &teSo, const QString &teVersaoTavik,
                     const QString &teVersaoNuvelto)
    // No caller names a component here, so the client logs under its class name in the
    // default folder.
    : QObject(nullptr),
      m_log(new LogTavik(QStringLiteral("TavikComm"),
                         Identificadores::ENDERECO_PATCH_TAVIK + QStringLiteral("/Logs")))
{
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &TavikComm::fileDownloadStalled);
    setUrlGerente(urlGerente);
    m_params.addQueryItem(QStringLiteral("OperatingSystem"), operatingSystem);
    m_params.addQueryItem(QStringLiteral("ComputerSystem"), computerSystem);
    m_params.addQueryItem(QStringLiteral("cs_cipher"), csCipher);
    m_params.addQueryItem(QStringLiteral("cs_debug"), csDebug);
    m_params.addQueryItem(QStringLiteral("cs_compress"), csCompress);
    m_params.addQueryItem(QStringLiteral("HTTP_USER_AGENT"), httpUserAgent);
    m_params.addQueryItem(QStringLiteral("ModuleFolderName"), moduleFolderName);
    m_params.addQueryItem(QStringLiteral("ModuleProgramName"), moduleProgramName);
    m_params.addQueryItem(QStringLiteral("NetworkAdapterConfiguration"),
                          networkAdapterConfiguration);
    m_params.addQueryItem(QStringLiteral("PHP_AUTH_PW"), phpAuthPw);
    m_params.addQueryItem(QStringLiteral("PHP_AUTH_USER"), phpAuthUser);
    m_params.addQueryItem(QStringLiteral("te_so"), teSo);
    m_params.addQueryItem(QStringLiteral("te_versao_tavik"), teVersaoTavik);
    m_params.addQueryItem(QStringLiteral("te_versao_nuvelto"), teVersaoNuvelto);
}

TavikComm::~TavikComm()
{
    delete m_downloadFile;
    delete m_log;
}

void TavikComm::setUrlGerente(QString url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        url.remove(0, scheme + 3);
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    m_urlGerente = url;
}

QNetworkRequest TavikComm::managerRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent",
                         QByteArray(kUserAgentPrefix) + Identificadores::AGENTE_VERSAO.toUtf8());
    // Sent as raw bytes: the typed Location header would percent-encode the space.
    request.setRawHeader("Location", kLocation);
    return request;
}

QJsonObject TavikComm::comm(QString route, bool *ok, const QJsonObject &json, bool isSsl,
                            const int &timeout)
{
    bool unused = false;
    if (!ok)
        ok = &unused;
    *ok = false;
    QJsonObject result;

    QString text;
    if (isSsl)
        text = m_urlSsl.isEmpty() ? QStringLiteral("https://") + m_urlGerente + route
                                  : m_urlSsl + route;
    else
        text = QStringLiteral("http://") + m_urlGerente + route;
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid()) {
        result.insert(QStringLiteral("error"), QStringLiteral("Invalid Url"));
        return result;
    }

    QNetworkRequest request = managerRequest(url);
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    // A redirect is the manager's answer, never followed: a body posted on to another address
    // would count as taken by a manager that never saw it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QByteArray body;
    if (json.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
        body = m_params.query(QUrl::FullyEncoded).toUtf8();
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        body = QJsonDocument(json).toJson(QJsonDocument::Indented);
    }

    QNetworkAccessManager manager;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(int(qBound<qint64>(0, qint64(timeout) * 1000, INT_MAX)));
    QNetworkReply *reply = manager.post(request, body);
    // The answer is taken as it arrives and no further than its bound: a manager that streams
    // without end must not fill the agent's memory. The small read buffer makes the network
    // layer wait for each read instead of buffering ahead.
    reply->setReadBufferSize(kReplyChunkBytes);
    QByteArray answer;
    bool tooLarge = false;
    const auto take = [&]() {
        if (tooLarge)
            return;
        const qint64 room = MAX_REPLY_BYTES + 1 - answer.size();
        answer += reply->read(qMin(room, reply->bytesAvailable()));
        if (answer.size() > MAX_REPLY_BYTES) {
            tooLarge = true;
            answer.clear();
            loop.quit();
        }
    };
    connect(reply, &QNetworkReply::readyRead, &loop, take);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool timedOut = !tooLarge && !reply->isFinished();
    if (!tooLarge && !timedOut)
        take();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.insert(QStringLiteral("codestatus"),
                  status.isValid() ? QString::number(status.toInt()) : QString());
    if (tooLarge) {
        result.insert(QStringLiteral("error"),
                      QStringLiteral("Resposta do gerente maior que o limite de %1 MB; leitura "
                                     "interrompida.")
                          .arg(MAX_REPLY_BYTES / (1024 * 1024)));
        disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
    } else if (timedOut) {
        // No answer in time is a failed exchange, never an empty success.
        result.insert(
            QStringLiteral("error"),
            QStringLiteral("Tempo esgotado: o gerente não respondeu em %1 segundos.").arg(timeout));
        disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
    } else if (reply->error() != QNetworkReply::NoError) {
        result.insert(QStringLiteral("error"), scrubbed(reply->errorString(), url));
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(answer, &parseError);
        if (parseError.error == QJsonParseError::NoError)
            result.insert(QStringLiteral("reply"), document.object());
        else
            result.insert(QStringLiteral("reply"), QString::fromUtf8(answer));
        *ok = true;
    }
    delete reply;
    return result;
}

QJsonObject TavikComm::login(bool *ok)
{
    bool unused = false;
    if (!ok)
        ok = &unused;
    QJsonObject body;
    body.insert(QStringLiteral("user"), m_usuario);
    body.insert(QStringLiteral("password"), m_password);
    const QJsonObject result = comm(QStringLiteral("/ws/neo/getLogin"), ok, body, true, 10);
    // Only the session is kept; the cipher key of the reply stays with the caller.
    if (*ok)
        m_session = result.value(QStringLiteral("reply"))
                        .toObject()
                        .value(QStringLiteral("session"))
                        .toString();
    return result;
}

bool TavikComm::commStatus()
{
    const QUrl url(QStringLiteral("http://") + m_urlGerente, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    QNetworkAccessManager manager;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(STATUS_TIMEOUT_MS);
    QNetworkReply *reply = manager.get(managerRequest(url));
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    disconnect(reply, nullptr, &loop, nullptr);
    if (!reply->isFinished())
        reply->abort();
    delete reply;
    return answered;
}

// Network error texts can quote the URL; a password in it never reaches a log.
QString TavikComm::scrubbed(QString text, const QUrl &url) const
{
    if (!url.password().isEmpty()) {
        const QUrl clean = url.adjusted(QUrl::RemovePassword);
        const QUrl::FormattingOptions forms[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded,
                                                 QUrl::EncodeSpaces};
        for (const QUrl::FormattingOptions form : forms)
            text.replace(url.toString(form), clean.toString(form));
    }
    const QString secrets[] = {url.password(QUrl::FullyDecoded), m_ftpPass, m_password};
    for (const QString &secret : secrets) {
        if (secret.isEmpty())
            continue;
        text.replace(QLatin1Char(':') + secret + QLatin1Char('@'), QStringLiteral("@"));
        text.replace(QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(secret)) +
                         QLatin1Char('@'),
                     QStringLiteral("@"));
    }
    return text;
}

bool TavikComm::fileDownload(const QString &scheme, const QString &server,
                             const QString &remotePath, const QString &destFolder)
{
    const QString name = remoteFileName(remotePath);
    const QString localPath = destFolder.isEmpty() ? name : destFolder + QLatin1Char('/') + name;
    if (!isUsableFileName(name)) {
        logOpenFailure(false, localPath, QStringLiteral("nome de arquivo vazio ou inválido"));
        return false;
    }

    QString serverText = server;
    if (serverText.startsWith(QLatin1String("http://")))
        serverText.remove(0, 7);
    else if (serverText.startsWith(QLatin1String("ftp://")))
        serverText.remove(0, 6);
    if (!serverText.endsWith(QLatin1Char('/')))
        serverText += QLatin1Char('/');

    QUrl url(scheme + QStringLiteral("://") + serverText + remotePath, QUrl::TolerantMode);
    if (!m_ftpUser.isEmpty())
        url.setUserName(m_ftpUser, QUrl::DecodedMode);
    if (!m_ftpPass.isEmpty())
        url.setPassword(m_ftpPass, QUrl::DecodedMode);
    return runDownload(url, localPath, false, false);
}

bool TavikComm::ftpDownload(const QString &server, const QString &remotePath,
                            const QString &destFolder)
{
    return fileDownload(QStringLiteral("ftp"), server, remotePath, destFolder);
}

bool TavikComm::httpDownload(const QString &server, const QString &remotePath,
                             const QString &destFolder)
{
    return fileDownload(QStringLiteral("http"), server, remotePath, destFolder);
}

// Returns the real outcome of the transfer, as the four-argument form does: a failed download
// must never pass for a good one.
bool TavikComm::fileDownload(const QString &scheme, const QString &remotePath,
                             const QString &destPath)
{
    const QString name = remoteFileName(remotePath);
    const QString localPath = destPath + name;
    if (!isUsableFileName(name)) {
        logOpenFailure(true, localPath, QString());
        return false;
    }
    QString host = m_urlGerente;
    host.remove(QRegularExpression(QStringLiteral("//app.*.php/")));
    // The stored address carries no scheme; the given one is put in front of it.
    QUrl url(scheme + QStringLiteral("://") + host, QUrl::TolerantMode);
    url.setScheme(scheme);
    url.setPath(remotePath);
    if (!m_ftpUser.isEmpty())
        url.setUserName(m_ftpUser, QUrl::DecodedMode);
    if (!m_ftpPass.isEmpty())
        url.setPassword(m_ftpPass, QUrl::DecodedMode);
    return runDownload(url, localPath, true, true);
}

bool TavikComm::ftpDownload(const QString &remotePath, const QString &destPath)
{
    return fileDownload(QStringLiteral("ftp"), remotePath, destPath);
}

bool TavikComm::httpDownload(const QString &remotePath, const QString &destPath)
{
    return fileDownload(QStringLiteral("http"), remotePath, destPath);
}

void TavikComm::logOpenFailure(bool threeArgumentForm, const QString &localPath,
                               const QString &reason)
{
    if (threeArgumentForm) {
        m_log->escrever(LogTavik::InfoLevel,
                        QStringLiteral("fileDownload: Não foi possível abrir o arquivo para "
                                       "escrita."));
        return;
    }
    m_log->escrever(LogTavik::InfoLevel,
                    QStringLiteral("fileDownload: fileHandler nâo pode abrir arquivo."));
    m_log->escrever(LogTavik::ErrorLevel,
                    QStringLiteral("Erro ao abrir ") + localPath + QStringLiteral(": ") + reason);
}

bool TavikComm::runDownload(QUrl url, const QString &localPath, bool withUserAgent,
                            bool threeArgumentForm)
{
    // The bytes go to a hidden file beside the final one, which is only replaced by a complete,
    // non-empty transfer: a failed download never destroys the copy already in place.
    const QFileInfo target(localPath);
    QFile *file = nullptr;
    QString reason;
    // A folder under the final name could never take the file: fail as an unopenable file would,
    // before anything is sent.
    if (target.isDir()) {
        logOpenFailure(threeArgumentForm, localPath, QString::fromLocal8Bit(strerror(EISDIR)));
        return false;
    }
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        const QString tempPath =
            target.path() + QStringLiteral("/.") + target.fileName() + QLatin1Char('.') +
            QString::number(QRandomGenerator::global()->generate(), 36) + QStringLiteral(".part");
        auto *candidate = new QFile(tempPath);
        if (candidate->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file = candidate;
        } else {
            reason = candidate->errorString();
            const bool taken = candidate->exists();
            delete candidate;
            if (!taken)
                break;
        }
    }
    if (!file) {
        logOpenFailure(threeArgumentForm, localPath, reason);
        return false;
    }

    m_downloadFile = file;
    m_downloadUrl = url;
    m_downloadTarget = localPath;
    m_downloadOutcome = QNetworkReply::NoError;
    m_downloadBytes = 0;
    m_downloadWriteFailed = false;
    m_downloadStalled = false;
    m_downloadAbandoned = false;
    m_downloadDone = false;

    QNetworkRequest request(url);
    // A server that moved the file answers with a redirect: fetch the file itself rather than
    // store the redirect page as the program, but never step down from HTTPS to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    if (withUserAgent)
        request.setRawHeader("User-Agent", QByteArray(kUserAgentPrefix) +
                                               Identificadores::AGENTE_VERSAO.toUtf8());
    QNetworkAccessManager manager;
    QEventLoop loop;
    connect(this, &TavikComm::quitLoop, &loop, &QEventLoop::quit);
    m_downloadReply = manager.get(request);
    connect(m_downloadReply, &QNetworkReply::readyRead, this, &TavikComm::fileDownloadReadyRead);
    connect(m_downloadReply, &QNetworkReply::errorOccurred, this, &TavikComm::setError);
    connect(m_downloadReply, &QNetworkReply::finished, this, &TavikComm::fileDownloadFinished);
    m_stallTimer.start(qMax(0, m_stallTimeoutMs));
    if (!m_downloadDone)
        loop.exec();
    m_stallTimer.stop();
    m_downloadUrl.clear();
    // Qt keeps logged-in FTP connections beyond their manager and would hand one to the next
    // download, whatever password that one carries: drop them with the manager.
    manager.clearAccessCache();
    return m_downloadOutcome == QNetworkReply::NoError;
}

void TavikComm::setError(QNetworkReply::NetworkError error)
{
    const QString text =
        m_downloadReply ? scrubbed(m_downloadReply->errorString(), m_downloadUrl) : QString();
    m_log->escrever(LogTavik::ErrorLevel,
                    QStringLiteral("Ocorreu um erro ao tentar comunicação com ") + m_urlGerente +
                        QStringLiteral(": ") + text);
    m_lastError = error;
}

void TavikComm::fileDownloadReadyRead()
{
    if (!m_downloadReply || !m_downloadFile || m_downloadWriteFailed)
        return;
    m_stallTimer.start(qMax(0, m_stallTimeoutMs));
    const QByteArray chunk = m_downloadReply->readAll();
    if (chunk.isEmpty())
        return;
    if (m_downloadFile->write(chunk) != chunk.size()) {
        // A file that cannot take the bytes would be a corrupt copy: give the transfer up.
        m_downloadWriteFailed = true;
        m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Erro ao gravar ") + m_downloadTarget +
                                                  QStringLiteral(": ") +
                                                  m_downloadFile->errorString());
        abandonDownload(false);
        return;
    }
    m_downloadBytes += chunk.size();
}

void TavikComm::fileDownloadStalled()
{
    if (!m_downloadReply || m_downloadAbandoned)
        return;
    m_downloadStalled = true;
    m_lastError = QNetworkReply::TimeoutError;
    m_log->escrever(LogTavik::ErrorLevel,
                    QStringLiteral("Ocorreu um erro ao tentar comunicação com ") + m_urlGerente +
                        QStringLiteral(": ") +
                        QStringLiteral("nenhum dado recebido em %1 segundos; transferência "
                                       "abandonada.")
                            .arg(m_stallTimeoutMs / 1000.0));
    abandonDownload(true);
}

void TavikComm::abandonDownload(bool fromTimer)
{
    // The reply is cut off from its signals and deleted rather than aborted: an aborted FTP
    // reply leaves Qt's FTP connection behind.
    m_stallTimer.stop();
    disconnect(m_downloadReply, nullptr, this, nullptr);
    m_downloadAbandoned = true;
    if (fromTimer) {
        fileDownloadFinished();
        return;
    }
    // Called from one of the reply's signals, which may not release it. The queued call may
    // outlive this download (when its end was already under way): it then must not finish the
    // next one.
    QNetworkReply *reply = m_downloadReply;
    QTimer::singleShot(0, this, [this, reply] {
        if (m_downloadReply == reply && m_downloadAbandoned)
            fileDownloadFinished();
    });
}

void TavikComm::fileDownloadFinished()
{
    QNetworkReply *reply = m_downloadReply;
    if (!reply)
        return;
    m_stallTimer.stop();
    // Bytes that arrived together with the end of the transfer.
    if (!m_downloadAbandoned && reply->bytesAvailable() > 0)
        fileDownloadReadyRead();
    QFile *file = m_downloadFile;
    // The last bytes may still sit in the file's buffer: a disk that refuses them spoils the copy
    // just as a refused write would.
    if (file && !m_downloadWriteFailed && !file->flush()) {
        m_downloadWriteFailed = true;
        m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Erro ao gravar ") + m_downloadTarget +
                                                  QStringLiteral(": ") + file->errorString());
    }
    if (!m_downloadAbandoned)
        reply->close();
    QNetworkReply::NetworkError outcome = reply->error();
    if (m_downloadStalled)
        outcome = QNetworkReply::TimeoutError;
    else if (m_downloadWriteFailed)
        outcome = QNetworkReply::UnknownContentError;

    if (file) {
        const QString tempPath = file->fileName();
        file->close();
        if (outcome == QNetworkReply::NoError && m_downloadBytes > 0) {
            // Made executable before the rename, so the final name only ever shows the
            // complete, runnable program (the watchdog may look at it meanwhile).
            file->setPermissions(file->permissions() | QFileDevice::ExeOwner |
                                 QFileDevice::ExeOther);
            if (std::rename(QFile::encodeName(tempPath).constData(),
                            QFile::encodeName(m_downloadTarget).constData()) != 0) {
                m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Erro ao gravar ") +
                                                          m_downloadTarget + QStringLiteral(": ") +
                                                          QString::fromLocal8Bit(strerror(errno)));
                QFile::remove(tempPath);
                outcome = QNetworkReply::UnknownContentError;
            }
        } else {
            QFile::remove(tempPath);
        }
    }
    m_downloadOutcome = outcome;
    m_downloadReply = nullptr;
    m_downloadFile = nullptr;
    delete file;
    // Inside one of the reply's own signals it may only be released later.
    if (sender() == reply)
        reply->deleteLater();
    else
        delete reply;
    m_downloadDone = true;
    emit quitLoop();
}
