#include "tavik_comm.h"

#include "identificadores.h"
#include "logtavik.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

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

std::atomic<qint64> g_maxDownloadBytes{TavikComm::DEFAULT_MAX_DOWNLOAD_BYTES};
std::atomic<int> g_downloadDeadlineMs{TavikComm::DEFAULT_DOWNLOAD_DEADLINE_MS};
// How much of a download the network layer holds ahead of the writes to disk.
const qint64 kDownloadChunkBytes = 1024 * 1024;
// The free space a download always leaves on its file system for the agent's documents and logs:
// a twentieth of it, at most 32 MiB, so that a large disk that is nearly full still takes updates.
const qint64 kMaxFreeSpaceMargin = 32 * 1024 * 1024;
// A leftover older than the longest download by this much is surely no download under way.
const qint64 kLeftoverSlackMs = 5 * 60 * 1000;

// What a download leaves while it runs: a staging folder (".download-" + process id + "-" + six
// characters; older ones carry no process id) and the partial file itself.
const QRegularExpression &stagingName()
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\.download-(?:(\\d{1,10})-)?[A-Za-z0-9]{6}$"));
    return pattern;
}
const QRegularExpression &partialName()
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.[0-9a-z]+\\.part$"));
    return pattern;
}

bool processRuns(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Where the password of an address's user information lies: from its ":" to the "@".
bool passwordSpan(const QString &address, int *colon, int *at)
{
    const int scheme = address.indexOf(QLatin1String("://"));
    const int from = scheme >= 0 ? scheme + 3 : 0;
    int to = address.size();
    for (const QChar end : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int i = address.indexOf(end, from);
        if (i >= 0 && i < to)
            to = i;
    }
    if (to <= from)
        return false;
    *at = address.lastIndexOf(QLatin1Char('@'), to - 1);
    if (*at < from)
        return false;
    *colon = address.indexOf(QLatin1Char(':'), from);
    return *colon >= 0 && *colon < *at;
}

QString addressPassword(const QString &address)
{
    int colon = 0;
    int at = 0;
    return passwordSpan(address, &colon, &at) ? address.mid(colon + 1, at - colon - 1) : QString();
}

} // namespace

TavikComm::TavikComm(QString loggerName, QString baseFolder)
    : QObject(nullptr), m_log(new LogTavik(loggerName, baseFolder + QStringLiteral("/Logs")))
{
    setUpDownloadTimers();
}

void TavikComm::setUpDownloadTimers()
{
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &TavikComm::fileDownloadStalled);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &TavikComm::fileDownloadOverdue);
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
    setUpDownloadTimers();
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
    m_urlGerente = normalizarEndereco(url);
}

QString TavikComm::normalizarEndereco(QString url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        url.remove(0, scheme + 3);
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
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
    const QString secrets[] = {url.password(QUrl::FullyDecoded), m_ftpPass, m_password,
                               addressPassword(m_urlGerente)};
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

QString TavikComm::downloadFailureLine(const QString &reason) const
{
    return scrubbed(QStringLiteral("Ocorreu um erro ao tentar comunicação com ") + m_urlGerente +
                        QStringLiteral(": ") + reason,
                    m_downloadUrl);
}

QString TavikComm::withoutPassword(const QString &address)
{
    int colon = 0;
    int at = 0;
    return passwordSpan(address, &colon, &at) ? address.left(colon) + address.mid(at) : address;
}

void TavikComm::setDownloadBounds(qint64 maxBytes, int deadlineMs)
{
    g_maxDownloadBytes = maxBytes;
    g_downloadDeadlineMs = deadlineMs;
}

QString TavikComm::stagingTemplate(const QString &folder)
{
    return folder + (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
           QStringLiteral(".download-%1-XXXXXX").arg(::getpid());
}

QStringList TavikComm::removeStaleDownloads(const QString &folder)
{
    QStringList removed;
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 oldest = qint64(g_downloadDeadlineMs) + kLeftoverSlackMs;
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        const QRegularExpressionMatch staging = stagingName().match(entry.fileName());
        const bool isStaging = entry.isDir() && staging.hasMatch();
        if (!isStaging && !(entry.isFile() && partialName().match(entry.fileName()).hasMatch()))
            continue;
        // No download outlives its deadline; a staging folder also dies with its process (this
        // one downloads nothing while it looks).
        bool left = entry.lastModified().msecsTo(now) > oldest;
        if (!left && isStaging && !staging.captured(1).isEmpty()) {
            const qint64 pid = staging.captured(1).toLongLong();
            left = pid == ::getpid() || !processRuns(pid);
        }
        if (left && (isStaging ? QDir(entry.filePath()).removeRecursively()
                               : QFile::remove(entry.filePath())))
            removed << entry.filePath();
    }
    return removed;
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
    m_downloadGivenUp = QNetworkReply::NoError;
    m_downloadMaxBytes = g_maxDownloadBytes;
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
    // The network layer waits for each write instead of holding an endless answer in memory.
    m_downloadReply->setReadBufferSize(kDownloadChunkBytes);
    connect(m_downloadReply, &QNetworkReply::readyRead, this, &TavikComm::fileDownloadReadyRead);
    connect(m_downloadReply, &QNetworkReply::errorOccurred, this, &TavikComm::setError);
    connect(m_downloadReply, &QNetworkReply::finished, this, &TavikComm::fileDownloadFinished);
    m_stallTimer.start(qMax(0, m_stallTimeoutMs));
    m_deadlineTimer.start(qMax(0, int(g_downloadDeadlineMs)));
    if (!m_downloadDone)
        loop.exec();
    m_stallTimer.stop();
    m_deadlineTimer.stop();
    m_downloadUrl.clear();
    // Qt keeps logged-in FTP connections beyond their manager and would hand one to the next
    // download, whatever password that one carries: drop them with the manager.
    manager.clearAccessCache();
    return m_downloadOutcome == QNetworkReply::NoError;
}

void TavikComm::setError(QNetworkReply::NetworkError error)
{
    m_log->escrever(
        LogTavik::ErrorLevel,
        downloadFailureLine(m_downloadReply ? m_downloadReply->errorString() : QString()));
    m_lastError = error;
}

void TavikComm::fileDownloadReadyRead()
{
    if (!m_downloadReply || !m_downloadFile || m_downloadWriteFailed || m_downloadAbandoned)
        return;
    m_stallTimer.start(qMax(0, m_stallTimeoutMs));
    const qint64 available = m_downloadReply->bytesAvailable();
    if (available <= 0)
        return;
    // Judged before the bytes reach the disk, and by the announced size as soon as there is one.
    bool announcedValid = false;
    const qint64 announced =
        m_downloadReply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announcedValid);
    const qint64 total = qMax(m_downloadBytes + available, announcedValid ? announced : 0);
    if (total > m_downloadMaxBytes) {
        giveUp(QNetworkReply::UnknownContentError,
               QStringLiteral("arquivo maior que o limite de %1 bytes; transferência abandonada.")
                   .arg(m_downloadMaxBytes),
               false);
        return;
    }
    QString reason;
    if (!roomFor(total - m_downloadBytes, &reason)) {
        giveUp(QNetworkReply::UnknownContentError, reason, false);
        return;
    }
    const QByteArray chunk = m_downloadReply->read(available);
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

// Whether the file system of the download can take bytes more and keep its margin free.
bool TavikComm::roomFor(qint64 bytes, QString *reason) const
{
    const QString folder = QFileInfo(m_downloadFile->fileName()).absolutePath();
    struct statvfs fs;
    // When the file system cannot tell, the writes themselves will.
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return true;
    const qint64 size = qint64(fs.f_blocks) * qint64(fs.f_frsize);
    const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 margin = qMin(kMaxFreeSpaceMargin, size / 20);
    if (free - bytes >= margin)
        return true;
    *reason = QStringLiteral("espaço livre insuficiente em %1 (%2 bytes livres, reserva de %3 "
                             "bytes); transferência abandonada.")
                  .arg(folder)
                  .arg(free)
                  .arg(margin);
    return false;
}

void TavikComm::fileDownloadStalled()
{
    giveUp(QNetworkReply::TimeoutError,
           QStringLiteral("nenhum dado recebido em %1 segundos; transferência abandonada.")
               .arg(m_stallTimeoutMs / 1000.0),
           true);
}

void TavikComm::fileDownloadOverdue()
{
    giveUp(QNetworkReply::TimeoutError,
           QStringLiteral("transferência não terminou em %1 segundos; abandonada.")
               .arg(m_deadlineTimer.interval() / 1000.0),
           true);
}

void TavikComm::giveUp(QNetworkReply::NetworkError code, const QString &reason, bool fromTimer)
{
    if (!m_downloadReply || m_downloadAbandoned)
        return;
    m_downloadGivenUp = code;
    m_lastError = code;
    m_log->escrever(LogTavik::ErrorLevel, downloadFailureLine(reason));
    abandonDownload(fromTimer);
}

void TavikComm::abandonDownload(bool fromTimer)
{
    // The reply is cut off from its signals and deleted rather than aborted: an aborted FTP
    // reply leaves Qt's FTP connection behind.
    m_stallTimer.stop();
    m_deadlineTimer.stop();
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
    m_deadlineTimer.stop();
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
    if (m_downloadGivenUp != QNetworkReply::NoError)
        outcome = m_downloadGivenUp;
    else if (m_downloadWriteFailed)
        outcome = QNetworkReply::UnknownContentError;

    if (file) {
        const QString tempPath = file->fileName();
        // On disk before it takes its name, so that a power cut never leaves a name over a
        // partial program.
        if (outcome == QNetworkReply::NoError && m_downloadBytes > 0 &&
            ::fsync(file->handle()) != 0) {
            m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Erro ao gravar ") +
                                                      m_downloadTarget + QStringLiteral(": ") +
                                                      QString::fromLocal8Bit(strerror(errno)));
            outcome = QNetworkReply::UnknownContentError;
        }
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
