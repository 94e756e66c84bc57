#include "checkmodules.h"

#include "ctavik.h"
#include "tavik_comm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// MD5 of a file that exists, or empty text when it cannot be read (a folder counts as that).
QString md5OfExisting(const QString &path)
{
    return QFileInfo(path).isFile() ? CTavik::fileMd5(path) : QString();
}

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

CheckModules::CheckModules(const QString &mainFolder, const QString &)
    : m_mainFolder(mainFolder), m_log(new LogTavik("CheckModules", mainFolder + "/Logs"))
{
    QDir().mkdir(m_mainFolder + "/temp");
}

CheckModules::~CheckModules()
{
    delete m_log;
}

QString CheckModules::configPath() const
{
    return m_mainFolder + "/getConfig.json";
}

bool CheckModules::start()
{
    // A download cut off by a crash or a forced stop leaves its staging folder behind.
    for (const QString &folder : {m_mainFolder, m_mainFolder + "/temp"}) {
        for (const QString &path : TavikComm::removeStaleDownloads(folder))
            m_log->escrever(LogTavik::InfoLevel,
                            "Removido resto de download interrompido: " + path);
    }
    const QJsonObject config = CTavik::getJsonFromFile(configPath());
    if (config.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Erro ao pegar informações do arquivo " + configPath());
    } else {
        m_downloadServer = text(
            config.value("agentcomputer").toObject().value("metodoDownload").toObject(), "url");
        const QMap<QString, QString> hashes = CTavik::moduleHashes(config);
        for (auto it = hashes.constBegin(); it != hashes.constEnd(); ++it)
            m_modules.insert(it.key(), it.value());
    }
    if (m_modules.isEmpty()) {
        m_log->escrever(LogTavik::InfoLevel, "Não há modulo a ser verificado.");
        return true;
    }
    // The map keeps its names in ascending order; a failed module does not stop the others.
    bool allInOrder = true;
    for (auto it = m_modules.constBegin(); it != m_modules.constEnd(); ++it)
        allInOrder = verificaModulo(it.key(), it.value().toString()) && allInOrder;
    return allInOrder;
}

bool CheckModules::verificaModulo(const QString &name, const QString &hash)
{
    // The name becomes a file name of the main folder: never a path elsewhere.
    if (!CTavik::isSafeModuleName(name)) {
        m_log->escrever(LogTavik::ErrorLevel, "Nome de módulo recusado: \"" + name + "\"");
        return false;
    }
    const QString current = m_mainFolder + "/" + name;
    const bool hasCurrent = QFileInfo::exists(current);
    QString currentMd5;
    if (hasCurrent) {
        currentMd5 = md5OfExisting(current);
        if (currentMd5.isEmpty()) {
            m_log->escrever(LogTavik::ErrorLevel,
                            "#2 Falha ao tentar recuperar hash do módulo atual");
            return false;
        }
    }
    const QString targetFolder = hasCurrent ? m_mainFolder + "/temp/" : m_mainFolder + "/";
    // A module without a hash in the list gives an empty text, which no file matches.
    if (hasCurrent && currentMd5 == hash)
        return true;

    m_log->escrever(LogTavik::InfoLevel, "Atualização de " + name + " necessária.");
    m_log->escrever(LogTavik::InfoLevel, "Baixando em: " + targetFolder);

    const QJsonObject method = CTavik::getJsonFromFile(configPath())
                                   .value("agentcomputer")
                                   .toObject()
                                   .value("metodoDownload")
                                   .toObject();
    if (method.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel, "#6 Não foi possível recuperar json de " +
                                                  configPath() + " ao tentar baixar " + name);
        return false;
    }

    const QString drop = m_mainFolder + "/temp/" + name;
    if (QFileInfo::exists(drop)) {
        const QString dropMd5 = md5OfExisting(drop);
        if (dropMd5.isEmpty()) {
            m_log->escrever(LogTavik::ErrorLevel,
                            "#3 Falha ao tentar recuperar hash do módulo da pasta temporária.");
            return false;
        }
        // A verified copy already waits for a consumer of the drop folder.
        if (dropMd5 == hash)
            return true;
    }

    const QString scheme = text(method, "tipo");
    QString remotePath = text(method, "path");
    if (!remotePath.endsWith("/"))
        remotePath += "/";
    remotePath += name;

    // The transfer lands in a folder of its own beside its place, so that the program shows
    // under its name only once it is verified; what fails is removed with that folder.
    QTemporaryDir staging(TavikComm::stagingTemplate(targetFolder));
    TavikComm comm("CheckModules", m_mainFolder);
    comm.setFtpUser(text(method, "usuario"));
    comm.setFtpPass(text(method, "senha"));
    if (!staging.isValid() ||
        !comm.fileDownload(scheme, m_downloadServer, remotePath, staging.path())) {
        m_log->escrever(LogTavik::ErrorLevel, "#5 Problemas durante o download de " + name);
        return false;
    }

    const QString downloaded = staging.filePath(name);
    const QFileInfo info(downloaded);
    if (info.isFile() && info.size() > 1 && CTavik::fileMd5(downloaded) == hash &&
        std::rename(QFile::encodeName(downloaded).constData(),
                    QFile::encodeName(targetFolder + name).constData()) == 0) {
        m_log->escrever(LogTavik::InfoLevel, name + " baixado com sucesso!");
        return true;
    }
    m_log->escrever(LogTavik::ErrorLevel, "#4 Falha ao baixar " + name + "(" + scheme + "://" +
                                              TavikComm::withoutPassword(m_downloadServer) +
                                              remotePath + ")");
    return false;
}
