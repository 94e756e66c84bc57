#include "pevrintimer.h"

#include "consoleobject.h"
#include "ctavik.h"
#include "tavik_comm.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace {
const QString kService = QStringLiteral("tavik-service");
const QString kNoHashLine =
    QStringLiteral("Sem hash de tavik-service na lista de módulos: programa não baixado.");
} // namespace

pevrinTimer::pevrinTimer(QString mainFolder)
    : QObject(nullptr), m_log(new LogTavik("Check Tavik", mainFolder + "/Logs")),
      m_timer(new QTimer(this)), m_mainFolder(mainFolder)
{
    connect(m_timer, &QTimer::timeout, this, &pevrinTimer::onTimerCheckService);
}

pevrinTimer::~pevrinTimer()
{
    delete m_log;
}

bool pevrinTimer::start(int ms)
{
    m_timer->setInterval(ms);
    m_timer->start();
    return true;
}

void pevrinTimer::onTimerCheckService()
{
    // The timer stands still during a pass, so passes never overlap and the next one comes a
    // full interval after this one ended.
    m_timer->stop();
    runChecks();
    m_timer->start();
}

void pevrinTimer::runChecks()
{
    if (!QFileInfo::exists(m_mainFolder + "/getConfig.json")) {
        m_log->escrever(LogTavik::ErrorLevel, "Falha ao localizar arquivo de configuração.");
        return;
    }
    verificarModulos();
    if (!CTavik::findProc(kService.toLatin1(), m_mainFolder)) {
        if (!QFileInfo::exists(m_mainFolder + "/" + kService)) {
            m_log->escrever(LogTavik::ErrorLevel,
                            "Não foi possível logalizar o módulo do tavikdaemon.");
            downloadService();
        }
        // Started even when the download failed: the init script reports that itself.
        ConsoleObject()("/etc/init.d/tavik3 start");
    }
}

bool pevrinTimer::verificarModulos()
{
    const QString dropFolder = m_mainFolder + "/temp";
    const QFileInfoList entries = CTavik::listDropFolder(dropFolder);
    if (entries.isEmpty())
        return true;
    const QMap<QString, QString> hashes =
        CTavik::moduleHashes(CTavik::getJsonFromFile(m_mainFolder + "/getConfig.json"));
    // Every file is taken, the agent service's too (it is killed first when it runs) and the
    // watchdog's own, whose file is replaced while this process keeps running.
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        CTavik::installDropFile(dropFolder + "/" + name, m_mainFolder + "/" + name, hashes,
                                kService, *m_log,
                                "Falha ao excluir módulo antigo" + name + " da pasta temporária.");
    }
    return true;
}

bool pevrinTimer::downloadService()
{
    const QString configPath = m_mainFolder + "/getConfig.json";
    const QJsonObject config = CTavik::getJsonFromFile(configPath);
    const QJsonObject method =
        config.value("agentcomputer").toObject().value("metodoDownload").toObject();
    if (method.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel, "Não foi possível recuperar json de " + configPath +
                                                  " ao tentar baixar " + kService);
        return false;
    }
    // The main folder ends with "/".
    const QString program = m_mainFolder + kService;
    if (QFileInfo::exists(program))
        return true;

    const QString scheme = method.value("tipo").toString();
    const QString server = method.value("url").toString();
    QString remotePath = method.value("path").toString();
    if (!remotePath.endsWith("/"))
        remotePath += "/";
    remotePath += kService;

    // The program runs as root: it is fetched only when the module list says what it must be.
    const QString expected = CTavik::moduleHashes(config).value(kService);
    if (expected.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel, kNoHashLine);
        return false;
    }

    TavikComm comm("Check Tavik", m_mainFolder);
    comm.setFtpUser(method.value("usuario").toString());
    comm.setFtpPass(method.value("senha").toString());
    // The transfer lands in a folder of its own beside its place: the init script may start
    // whatever shows under the program's name, so it shows there only once it is verified.
    QTemporaryDir staging(TavikComm::stagingTemplate(m_mainFolder));
    if (!staging.isValid() || !comm.fileDownload(scheme, server, remotePath, staging.path())) {
        m_log->escrever(LogTavik::ErrorLevel, "Problemas durante o download de " + kService);
        return false;
    }
    const QString downloaded = staging.filePath(kService);
    const QFileInfo info(downloaded);
    if (info.isFile() && info.size() > 1 && CTavik::fileMd5(downloaded) == expected &&
        std::rename(QFile::encodeName(downloaded).constData(),
                    QFile::encodeName(program).constData()) == 0)
        return true;
    m_log->escrever(LogTavik::ErrorLevel, "Falha ao baixar " + kService + "(" + scheme + "://" +
                                              TavikComm::withoutPassword(server) + remotePath +
                                              ")");
    return false;
}
