#include "execucaomodulos.h"

#include "ctavik.h"
#include "estadoagente.h"
#include "logtavik.h"
#include "qtservice.h"
#include "tavikthread.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QVariant>

namespace {

QString text(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// The agent's own keys of the settings store, which no module hash may take the place of.
bool isAgentKey(const QString &key)
{
    const QString keys[] = {ChavesAgente::mainFolder,        ChavesAgente::applicationUrl,
                            QStringLiteral("usuario"),       QStringLiteral("password"),
                            ChavesAgente::enviaColeta,       ChavesAgente::enviaColetaDiff,
                            ChavesAgente::dataColetaEnviada, ChavesAgente::gerenteColetaEnviada};
    for (const QString &own : keys) {
        if (key == own)
            return true;
    }
    return key.startsWith(QLatin1String("versao_"));
}

// The module list in run order: "nome" and "hash" of every entry.
QList<QPair<QString, QString>> moduleList(const QJsonObject &document)
{
    QList<QPair<QString, QString>> list;
    const QJsonArray entries = document.value(QStringLiteral("agentcomputer"))
                                   .toObject()
                                   .value(QStringLiteral("modulos"))
                                   .toObject()
                                   .value(QStringLiteral("tavik"))
                                   .toArray();
    for (const QJsonValue &entry : entries) {
        const QJsonObject module = entry.toObject();
        list.append({text(module.value(QStringLiteral("nome"))),
                     text(module.value(QStringLiteral("hash")))});
    }
    return list;
}

} // namespace

ExecucaoModulos::ExecucaoModulos(const QString &mainFolder, LogTavik &log, TavikThread &runner,
                                 QMutex &lock)
    : m_mainFolder(mainFolder), m_log(log), m_runner(runner), m_lock(lock)
{
}

void ExecucaoModulos::executar(const QJsonObject &document, bool travaTomada,
                               const std::function<QString(const QString &)> &caminho,
                               const std::function<bool()> &mapa)
{
    // The lock taken by the preparation covers the first run; each later one takes it again,
    // and every take is released once its run has ended.
    bool travaDaPreparacao = travaTomada;
    QMap<QString, QVariant> hashes;
    for (const QPair<QString, QString> &module : moduleList(document)) {
        // A stop (uninstall, the init script) ends the service: a module started now would
        // outlive it, and a watchdog started now would start the service again.
        if (QtServiceBase::stopRequested()) {
            m_log.escrever(LogTavik::InfoLevel,
                           QStringLiteral("Parada do serviço solicitada: nenhum outro módulo é "
                                          "iniciado."));
            break;
        }
        const QString &nome = module.first;
        // A name is a file of the main folder, never a path out of it.
        if (nome.contains('/') || nome == QLatin1String(".."))
            continue;
        const QString programa = caminho(nome);

        bool runs = !nome.contains(QLatin1String("tavik-service")) &&
                    !nome.contains(QLatin1String("install-tavik")) &&
                    !nome.contains(QLatin1String("mapatavik"));
        if (nome.contains(QLatin1String("mapatavik")))
            runs = mapa();
        if (!runs)
            continue;
        if (!QFileInfo(programa).isFile()) {
            m_log.escrever(LogTavik::InfoLevel,
                           "Modulo \"" + nome + "\" não foi encontrado para execução.");
            continue;
        }
        // The manager's answer above may have taken a while: a stop may have come meanwhile.
        if (QtServiceBase::stopRequested())
            continue;

        if (travaDaPreparacao)
            travaDaPreparacao = false;
        else
            m_lock.lock();
        m_runner.setCMutex(&m_lock);
        m_runner.setNomeModulo(nome);
        m_runner.setModuloDirPath(programa);
        m_runner.start(QThread::NormalPriority);
        m_runner.wait();
        m_lock.unlock();

        if (isAgentKey(nome)) {
            // The settings store holds the agent's own keys beside the module hashes: a module
            // named like one of them would replace it (a hash sent as the password, a main
            // folder nobody can find).
            m_log.escrever(LogTavik::ErrorLevel,
                           "Hash do módulo \"" + nome +
                               "\" não registrado: o nome é uma chave das configurações do "
                               "agente.");
        } else {
            hashes.insert(nome, module.second);
            CTavik::setValueToRegistry(ChavesAgente::organizacao, ChavesAgente::aplicacao, hashes);
        }
    }
    if (travaDaPreparacao)
        m_lock.unlock();
}
