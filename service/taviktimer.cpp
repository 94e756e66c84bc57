#include "taviktimer.h"

#include "checkmodules.h"
#include "clientegerente.h"
#include "ctavik.h"
#include "enviocoleta.h"
#include "estadoagente.h"
#include "execucaomodulos.h"
#include "qtservice.h"
#include "tavik_comm.h"
#include "tavik_computer.h"
#include "tavikthread.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QMap>
#include <QProcess>
#include <QTextStream>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <csignal>

namespace {

const int kFirstInterval = 60000;
const qint32 kMinute = 60000;
// The most minutes whose milliseconds still fit the timer's signed 32-bit field.
const qint64 kMaxMinutes = INT_MAX / kMinute;
const int kExchangeSeconds = 10;
const int kLogLinesSent = 10;

QVariant setting(const QString &key)
{
    return ChavesAgente::ler(key);
}

// Reader rules of the configuration document: a missing object reads as an empty one, and a
// value of another type than the key's reads as empty text.
QString text(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

QJsonObject agentComputer(const QJsonObject &document)
{
    return document.value(QStringLiteral("agentcomputer")).toObject();
}

// Empty, unreadable or carrying "error": nothing of the document can be used.
bool isUsable(const QJsonObject &document)
{
    return !document.isEmpty() && !document.contains(QStringLiteral("error"));
}

bool carriesError(const QJsonObject &result)
{
    return result.contains(QStringLiteral("error"));
}

QString errorText(const QJsonObject &result)
{
    return text(result.value(QStringLiteral("error")));
}

QJsonObject computerDescription()
{
    TAVIK_Computer computer;
    return computer.toJsonObject();
}

// One entry of the log upload, cut from one line at its first "]".
QJsonObject logEntry(const QString &line)
{
    const int p = line.indexOf(QLatin1Char(']'));
    QString timestamp;
    QString message;
    if (p >= 1) {
        timestamp = line.mid(1, p - 1);
        message = line.mid(p + 2);
    } else if (p == 0) {
        timestamp = line.mid(1);
        message = line.mid(2);
    } else {
        timestamp = line.mid(1);
        message = timestamp;
    }
    return {{QStringLiteral("timestamp"), timestamp}, {QStringLiteral("message"), message}};
}

// Up to the newest lines of a log file, newest first; empty when it cannot be read.
QJsonArray newestLines(const QString &path)
{
    QJsonArray entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    QStringList lines;
    // The log writer encodes its lines in the locale's encoding; they are read back with it.
    QTextStream stream(&file);
    while (!stream.atEnd())
        lines.append(stream.readLine());
    file.close();
    for (int i = lines.size() - 1; i >= 0 && entries.size() < kLogLinesSent; --i)
        entries.append(logEntry(lines.at(i)));
    return entries;
}

} // namespace

TavikTimer::TavikTimer(QString folder) : QObject(nullptr), m_applicationDirPath(folder)
{
    iniciarInstancias();
    m_log = new LogTavik("Tavik Daemon (Timer)", folder + "/Logs");
    connect(m_timer, &QTimer::timeout, this, &TavikTimer::mslot);
}

TavikTimer::~TavikTimer()
{
    m_timer->stop();
    // Every run is waited for, so the runner is idle here.
    m_thread->wait();
    delete m_thread;
    delete m_mutex;
    delete m_log;
}

void TavikTimer::iniciarInstancias()
{
    m_mainFolder = m_applicationDirPath;
    m_timer = new QTimer(this);
    m_mutex = new QMutex(QMutex::Recursive);
    m_thread = new TavikThread(m_applicationDirPath);
    // No module may keep the service from ticking.
    m_thread->setTimeoutSec(MODULE_TIME_LIMIT_MS);
}

void TavikTimer::iniciarTimer()
{
    CTavik::salvarVersao("tavik-service");
    m_periodicidadeExecucao = kFirstInterval;
    m_timer->start(kFirstInterval);
}

void TavikTimer::solicitarColetaForcada()
{
    m_coletaForcadaPedida = true;
    // The tick starts from the event loop, so the caller (a listener answering its client) is
    // not held up by it; requests before it starts, or during a running tick, make one tick.
    if (m_tickRunning || m_tickPending)
        m_tickPending = true;
    else
        scheduleTick();
}

void TavikTimer::scheduleTick()
{
    m_tickPending = true;
    QTimer::singleShot(0, this, [this] {
        if (!m_tickPending || m_tickRunning)
            return;
        m_tickPending = false;
        mslot();
    });
}

void TavikTimer::mslot()
{
    if (m_tickRunning) {
        // An expiry during a tick is served once, right after it; expiries do not pile up.
        m_tickPending = true;
        return;
    }
    // With a stop on its way the service is ending: no further tick.
    if (QtServiceBase::stopRequested())
        return;
    m_tickRunning = true;
    emit tickIniciado();
    // This tick serves whatever was asked for before it.
    m_tickPending = false;
    m_coletaForcada = m_coletaForcadaPedida;
    m_coletaForcadaPedida = false;

    if (comunicarGerente()) {
        if (QFileInfo::exists(m_mainFolder + "/tavik280.exe") ||
            QFileInfo::exists(m_mainFolder + "/tavik260.exe")) {
            if (!removeArquivosEstrangeiros(QDir(m_mainFolder)))
                m_log->escrever(LogTavik::ErrorLevel, "Problemas ao remover arquivos não "
                                                      "pertencentes a esta versão do Tavik.");
        }

        {
            CheckModules checker(m_applicationDirPath, "Tavik Daemon (Timer)");
            if (!checker.start())
                m_log->escrever(LogTavik::ErrorLevel, "Problemas ao checkar módulos.");
        }

        if (verificarEIniciarQMutex()) {
            iniciarThread();
            verificarModulos();
        }
        if (verificarPeriodicidade())
            reiniciarTimer();
    } else {
        m_log->escrever(LogTavik::ErrorLevel, "Problemas ao comunicar com gerente.");
    }

    m_coletaForcada = false;
    m_tickRunning = false;
    if (m_tickPending) {
        m_tickPending = false;
        // A stop that arrived during the tick is served now, not after one more tick.
        if (!QtServiceBase::stopRequested())
            scheduleTick();
    }
}

// ---------------------------------------------------------------- manager exchange

void TavikTimer::saveDocument(const QJsonObject &document, const QString &path, bool ownerOnly)
{
    // An empty object is never written; any other document that cannot be (a full disk) keeps
    // the previous file, and says so.
    if (!document.isEmpty() && !CTavik::setJsonToFile(document, path, ownerOnly))
        m_log->escrever(LogTavik::ErrorLevel, "Erro ao salvar o arquivo " + path + ".");
}

QJsonObject TavikTimer::lerConfiguracao() const
{
    return CTavik::getJsonFromFile(m_mainFolder + "/getConfig.json");
}

QString TavikTimer::getApplicationUrl()
{
    const QString fromSettings = setting("applicationUrl").toString();
    if (!fromSettings.isEmpty())
        return fromSettings;
    const QString fromDocument =
        text(agentComputer(lerConfiguracao()).value(QStringLiteral("applicationUrl")));
    if (!fromDocument.isEmpty())
        return fromDocument;
    m_log->escrever(LogTavik::ErrorLevel,
                    "Não foi possível recuperar a url para comunicação.Para consertar, é "
                    "necessário executar o comando a seguir no terminal/cmd: install-tavik "
                    "-configure -host=nova_url");
    m_log->escrever(LogTavik::ErrorLevel, "Problemas ao recuperar url para comunicação.");
    return QString();
}

bool TavikTimer::prepararCliente(TavikComm &comm)
{
    const QString address = getApplicationUrl();
    if (address.isEmpty())
        return false;
    prepararClienteGerente(comm, address);
    return true;
}

bool TavikTimer::comunicarGerente()
{
    // What the settings name now: the configuration of this tick replaces it only while they
    // still do, so an address that an administrator sets meanwhile stands.
    m_enderecoDoCiclo = setting(ChavesAgente::applicationUrl).toString();
    m_enderecoDoCicloLido = true;
    TavikComm comm("Tavik Daemon", m_mainFolder);
    if (!prepararCliente(comm))
        return false;
    m_log->escrever(LogTavik::InfoLevel, "Realizando comunicação em: " +
                                             TavikComm::withoutPassword(comm.getUrlGerente()));

    // The login reply carries the session cipher key: nothing of it is logged.
    bool ok = false;
    QJsonObject login = comm.login(&ok);
    if (login.isEmpty() || carriesError(login)) {
        login = comm.login(&ok);
        if (login.isEmpty() || carriesError(login)) {
            m_log->escrever(LogTavik::ErrorLevel, "Erro no login: " + errorText(login));
            m_log->escrever(LogTavik::InfoLevel, "Falha na tentativa de login.");
            return false;
        }
    }

    if (carriesError(getTest(comm))) {
        m_log->escrever(LogTavik::InfoLevel, "Falha ao tentar pegar informações do gerente.");
        return false;
    }
    const QJsonObject config = getConfig(comm);
    if (carriesError(config)) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Erro ao pegar informações do gerente: " + errorText(config));
        return false;
    }
    return true;
}

QJsonObject TavikTimer::getTest(TavikComm &comm)
{
    const QJsonObject body{{QStringLiteral("computador"), computerDescription()}};
    bool ok = false;
    QJsonObject result = comm.comm("/ws/neo/getTest", &ok, body, true, kExchangeSeconds);
    if (!ok)
        result = comm.comm("/ws/neo/getTest", &ok, body, true, kExchangeSeconds);
    if (carriesError(result) || result.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Falha na execução do getTest(). " + errorText(result));
        return result;
    }
    try {
        saveDocument(result.value(QStringLiteral("reply")).toObject(),
                     m_mainFolder + "/getTest.json", false);
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro ao salvar o arquivo de configurações.");
    }
    return result;
}

QJsonObject TavikTimer::getConfig(TavikComm &comm)
{
    const QJsonObject body{{QStringLiteral("computador"), computerDescription()}};
    bool ok = false;
    const QJsonObject result = comm.comm("/ws/neo/config", &ok, body, true, kExchangeSeconds);
    if (carriesError(result) || result.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Falha na execução do getConfig()." + errorText(result));
        return result;
    }
    try {
        // The document holds the download credentials: owner-only.
        const QString path = m_mainFolder + "/getConfig.json";
        saveDocument(result.value(QStringLiteral("reply")).toObject(), path, true);
        const QString address = text(
            agentComputer(CTavik::getJsonFromFile(path)).value(QStringLiteral("applicationUrl")));
        if (address.isEmpty())
            m_log->escrever(LogTavik::ErrorLevel,
                            "Url do gerente vazia no arquivo de configurações.");
        else
            guardarEndereco(address);
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro ao salvar o arquivo de configurações.");
    }
    return result;
}

void TavikTimer::guardarEndereco(const QString &address)
{
    // Compared and written under the state lock, which configure and install hold while they
    // write the address: no change of theirs falls between the two.
    const TravaEstado trava(m_mainFolder);
    if (m_enderecoDoCicloLido &&
        setting(ChavesAgente::applicationUrl).toString() != m_enderecoDoCiclo) {
        m_log->escrever(LogTavik::InfoLevel,
                        "Endereço do gerente alterado durante a comunicação; o novo endereço "
                        "é mantido.");
        return;
    }
    if (!trava.tomada())
        m_log->escrever(LogTavik::ErrorLevel, "Falha ao obter a trava do estado do agente em " +
                                                  m_mainFolder + ": " + trava.erro());
    ChavesAgente::gravar(ChavesAgente::applicationUrl, address, m_log);
}

// ---------------------------------------------------------------- run interval

bool TavikTimer::verificarPeriodicidade()
{
    // A refused value changes nothing: the current interval stays the one the timer runs
    // with, so a later valid value is compared with what is really applied.
    const QJsonObject document = CTavik::getJsonFromFile(m_applicationDirPath + "/getConfig.json");
    if (!isUsable(document)) {
        m_log->escrever(LogTavik::ErrorLevel, "getConfig.json com erro ou vazio");
        return false;
    }
    const QJsonValue value = agentComputer(document)
                                 .value(QStringLiteral("configuracoes"))
                                 .toObject()
                                 .value(QStringLiteral("nu_intervalo_exec"));
    bool ok = false;
    qint64 minutes = value.isString() ? value.toString().toLongLong(&ok, 10) : 0;
    if (!ok)
        minutes = 0;
    // More minutes than the millisecond field holds are refused like none at all.
    if (minutes <= 0 || minutes > kMaxMinutes) {
        m_log->escrever(LogTavik::ErrorLevel, "valor do timer com erro ou vazio");
        return false;
    }
    if (minutes == m_periodicidadeExecucao / kMinute)
        return false;
    m_periodicidadeExecucaoAnterior = m_periodicidadeExecucao;
    m_periodicidadeExecucao = qint32(minutes * kMinute);
    return true;
}

void TavikTimer::reiniciarTimer()
{
    m_timer->stop();
    m_timer->start(m_periodicidadeExecucao);
    m_log->escrever(LogTavik::InfoLevel,
                    "Periodicidade de execução atualizada de: " +
                        QString::number(m_periodicidadeExecucaoAnterior / kMinute) +
                        " minutos, para: " + QString::number(m_periodicidadeExecucao / kMinute) +
                        " minutos.");
}

// ---------------------------------------------------------------- module runs

bool TavikTimer::verificarEIniciarQMutex()
{
    if (m_thread->isRunning()) {
        m_log->escrever(LogTavik::InfoLevel, "Possivelmente o nuvelto travou e será finalizado.");
        m_thread->terminate();
        m_thread->wait(30000);
        if (m_thread->isRunning()) {
            m_log->escrever(LogTavik::ErrorLevel, "Falha ao finalizar nuvelto.");
            return false;
        }
    }
    m_mutex->lock();
    m_travaTomada = true;
    return true;
}

void TavikTimer::definirDirModulo(QString pasta, QString nome)
{
    m_dirProgram = pasta.endsWith('/') ? pasta + nome : pasta + '/' + nome;
}

void TavikTimer::iniciarThread()
{
    const bool travaDaPreparacao = m_travaTomada;
    m_travaTomada = false;

    const QJsonObject document = lerConfiguracao();
    if (!isUsable(document)) {
        if (travaDaPreparacao)
            m_mutex->unlock();
        return;
    }

    // A change that an earlier tick failed to upload is still owed to the manager: a collector
    // run that finds nothing new since that change must not clear the mark.
    const bool changeOwed = setting(ChavesAgente::enviaColeta).toBool();
    ExecucaoModulos(m_mainFolder, *m_log, *m_thread, *m_mutex)
        .executar(
            document, travaDaPreparacao,
            [this](const QString &nome) {
                definirDirModulo(m_mainFolder, nome);
                return m_dirProgram;
            },
            [this] { return getMapa(); });
    if (changeOwed && !setting(ChavesAgente::enviaColeta).toBool())
        ChavesAgente::gravar(ChavesAgente::enviaColeta, true, m_log);

    if (!enviarColeta())
        m_log->escrever(LogTavik::InfoLevel, "Falha durante envio de coleta. Verifique erro de "
                                             "log para mais informações.");
    enviarLogs();
}

bool TavikTimer::getMapa()
{
    const QJsonObject computador = computerDescription();
    QJsonObject document = lerConfiguracao();
    TavikComm comm("Tavik Daemon", m_mainFolder);
    const QJsonObject body{{QStringLiteral("computador"), computador},
                           {QStringLiteral("request"), QStringLiteral("getMapa")}};
    if (!prepararCliente(comm))
        return false;
    bool ok = false;
    const QJsonObject result = comm.comm("/ws/neo/mapa/config", &ok, body, true, kExchangeSeconds);
    if (!ok || carriesError(result))
        return false;
    const QJsonValue replyValue = result.value(QStringLiteral("reply"));
    if (replyValue.isString())
        return false;
    const QJsonObject reply = replyValue.toObject();
    if (!reply.contains(QStringLiteral("col_patr")))
        return true;

    if (document.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel, "Falha ao ler arquivo de configurações.");
    } else {
        QJsonObject mapa;
        if (reply.contains(QStringLiteral("ldap")))
            mapa.insert(QStringLiteral("ldap"), reply.value(QStringLiteral("ldap")));
        mapa.insert(QStringLiteral("col_patr"), reply.value(QStringLiteral("col_patr")));
        QJsonObject agent = agentComputer(document);
        agent.insert(QStringLiteral("mapa"), mapa);
        document.insert(QStringLiteral("agentcomputer"), agent);
        saveDocument(document, m_mainFolder + "/getConfig.json", true);
    }
    const bool requested = reply.value(QStringLiteral("col_patr")).toBool(false);
    m_log->escrever(LogTavik::InfoLevel, requested ? "Execução do Mapa solicitado."
                                                   : "Execução do Mapa não solicitada.");
    return requested;
}

bool TavikTimer::verificarseModuloJaFoiExecutado(QString nome, QString hash)
{
    return setting(nome).toString() == hash;
}

bool TavikTimer::removeTavikAnterior()
{
    return true;
}

// ---------------------------------------------------------------- collection upload

bool TavikTimer::verificaForcarColeta()
{
    const QJsonObject document = lerConfiguracao();
    if (!isUsable(document))
        return false;
    const QString forced = text(agentComputer(document)
                                    .value(QStringLiteral("configuracoes"))
                                    .toObject()
                                    .value(QStringLiteral("nu_forca_coleta")));
    return forced == QLatin1String("true") || forced == QLatin1String("True");
}

EnvioColeta TavikTimer::envioColeta()
{
    return EnvioColeta(m_mainFolder, *m_log, [this] { return getApplicationUrl(); });
}

bool TavikTimer::enviarColeta()
{
    return envioColeta().enviarColeta(m_coletaForcada || verificaForcarColeta());
}

bool TavikTimer::realizarEnviodeColeta()
{
    return envioColeta().realizarEnviodeColeta();
}

bool TavikTimer::enviarColetaDiff()
{
    return envioColeta().enviarColetaDiff();
}

void TavikTimer::registrarDataEnvioDeColeta()
{
    envioColeta().registrarDataEnvioDeColeta();
}

// ---------------------------------------------------------------- log upload

bool TavikTimer::enviarLogs()
{
    return realizarEnvioDeLogs({QStringLiteral("InfoLevel"), QStringLiteral("ErrorLevel")});
}

bool TavikTimer::realizarEnvioDeLogs(const QStringList &niveis)
{
    if (niveis.isEmpty())
        return false;
    m_log->escrever(LogTavik::InfoLevel, "Iniciando envio de log.");

    QJsonObject document{{QStringLiteral("computador"), computerDescription()}};
    for (const QString &nivel : niveis) {
        const int value = m_log->levelName2Value(nivel);
        QString key;
        if (value == LogTavik::InfoLevel)
            key = QStringLiteral("logInfo");
        else if (value == LogTavik::ErrorLevel)
            key = QStringLiteral("logError");
        else
            continue;
        document.insert(key, newestLines(m_log->resolverEnderecoArquivo(
                                 static_cast<LogTavik::TavikLogLevel>(value))));
    }

    TavikComm comm("Tavik Daemon", m_mainFolder);
    if (!prepararCliente(comm))
        return false;
    m_log->escrever(LogTavik::InfoLevel, "Enviando logs ao gerente.");
    bool ok = false;
    comm.comm("/ws/neo/log", &ok, document, true, kExchangeSeconds);
    if (!ok) {
        m_log->escrever(LogTavik::ErrorLevel, "Falha ao enviar logs para o gerente: Arquivo de Log "
                                              "vazio ou inexistente.");
        return false;
    }
    m_log->escrever(LogTavik::InfoLevel, "Log enviado com sucesso.");
    return true;
}

// ---------------------------------------------------------------- drop folder and clean-up

bool TavikTimer::verificarModulos()
{
    const QString dropFolder = m_mainFolder + "/temp";
    const QFileInfoList entries = CTavik::listDropFolder(dropFolder);
    if (entries.isEmpty())
        return true;
    const QMap<QString, QString> hashes =
        CTavik::moduleHashes(CTavik::getJsonFromFile(m_mainFolder + "/getConfig.json"));
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name.contains("tavik-service")) {
            // The running program cannot replace its own file: stop, and the watchdog installs it.
            m_log->escrever(LogTavik::InfoLevel, "Atualização do serviço necessária.");
            // With no watchdog to install it and start the service again, a stop would leave
            // the machine without its agent: the update waits, and the service stays up.
            if (!CTavik::findProc("pevrin", m_mainFolder)) {
                m_log->escrever(LogTavik::ErrorLevel,
                                "Atualização do serviço aguardando: pevrin não está em execução "
                                "para instalá-la.");
                continue;
            }
            pararParaAtualizacao();
            return true;
        }
        if (m_thread->isRunning()) {
            // The module pass waits for every run, so this only guards a file still in use.
            m_log->escrever(LogTavik::InfoLevel,
                            "Há uma thread sendo executada, aguardando o término.");
            if (!m_thread->wait(30000)) {
                m_thread->terminate();
                m_thread->wait();
            }
        }
        const QString dropFile = dropFolder + "/" + name;
        CTavik::installDropFile(dropFile, m_mainFolder + "/" + name, hashes, "pevrin", *m_log,
                                "Falha ao excluir módulo antigo " + name + " da pasta temporária.");
    }
    return true;
}

void TavikTimer::pararParaAtualizacao()
{
    // The agent's own service processes, this one among them, get the terminate signal; a
    // namesake of another user or container is left alone.
    CTavik::signalProcesses(CTavik::findProcIds("tavik-service", m_mainFolder), SIGTERM);
    // The init script's stop waits for this service to end: waited for here, it would hold the
    // service until the command's limit. It runs on its own while the service quits.
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"),
                                 {QStringLiteral("-c"), QStringLiteral("/etc/init.d/tavik3 stop")},
                                 QStringLiteral("/")))
        m_log->escrever(LogTavik::ErrorLevel, "Falha ao executar /etc/init.d/tavik3 stop.");
    emit finalizar();
}

bool TavikTimer::removeArquivosEstrangeiros(const QDir &pasta)
{
    static const char *const keep[] = {"tavik-service", "tavik.log",    "install-tavik",
                                       "nuvelto",       "getTest.json", "getConfig.json"};
    // Links are listed as entries of their own and never followed: a link is removed as a file.
    QFileInfoList entries = pasta.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.size() < b.size(); });
    bool result = true;
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        bool kept = false;
        for (const char *word : keep)
            kept = kept || name.contains(QLatin1String(word));
        if (kept)
            continue;
        const QString path = pasta.filePath(name);
        if (entry.isSymLink() || !entry.isDir()) {
            if (result)
                result = CTavik::deleteFile(path);
            m_log->escrever(LogTavik::InfoLevel, "Excluindo arquivo: " + name);
        } else if (name == "Logs" || name == "temp") {
            if (!removeArquivosEstrangeiros(QDir(path)))
                result = false;
        } else if (name != "bin") {
            m_log->escrever(LogTavik::InfoLevel, "Excluindo diretorio: " + name);
            if (result)
                result = CTavik::deleteFolder(path);
        }
    }
    return result;
}
