#include "taviktimer.h"

#include "checkmodules.h"
#include "consoleobject.h"
#include "ctavik.h"
#include "qtservice.h"
#include "tavik_comm.h"
#include "tavik_computer.h"
#include "tavikthread.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QTextStream>
#include <QVariant>

#include <algorithm>
#include <climits>

namespace {

const int kFirstInterval = 60000;
const qint32 kMinute = 60000;
// The most minutes whose milliseconds still fit the timer's signed 32-bit field.
const qint64 kMaxMinutes = INT_MAX / kMinute;
const int kExchangeSeconds = 10;
const int kLogLinesSent = 10;
const char *const kOrganisation = "Kestralon";
const char *const kApplication = "Tavik";
// True from the collector's write of "coletaDiff.json" until the manager accepted that document.
const char *const kDiffOwed = "enviaColetaDiff";

QVariant setting(const char *key)
{
    return CTavik::getValueFromRegistry(QString::fromLatin1(kOrganisation),
                                        QString::fromLatin1(kApplication),
                                        QString::fromLatin1(key));
}

void storeSettings(const QMap<QString, QVariant> &values)
{
    CTavik::setValueToRegistry(QString::fromLatin1(kOrganisation),
                               QString::fromLatin1(kApplication), values);
}

void storeSetting(const char *key, const QVariant &value)
{
    storeSettings({{QString::fromLatin1(key), value}});
}

// Reader rules of the configuration document: a missing object reads as an empty one, and a
// value of another type than the key's reads as empty text.
QString text(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// The agent's own keys of the settings store, which no module hash may take the place of.
bool isAgentKey(const QString &key)
{
    static const char *const keys[] = {"mainFolder",       "applicationUrl", "usuario",
                                       "password",         "enviaColeta",    "enviaColetaDiff",
                                       "dataColetaEnviada"};
    for (const char *own : keys) {
        if (key == QLatin1String(own))
            return true;
    }
    return key.startsWith(QLatin1String("versao_"));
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

// An upload went through only when the manager answered it with a 2xx status: a redirect (the
// exchange follows none), a 4xx or a 5xx leaves what was sent owed.
bool accepted(bool ok, const QJsonObject &result)
{
    const int status = text(result.value(QStringLiteral("codestatus"))).toInt();
    return ok && status >= 200 && status <= 299;
}

// The reason of a failed upload: the transport's error, else the status the manager answered.
QString uploadError(const QJsonObject &result)
{
    if (carriesError(result))
        return errorText(result);
    return QStringLiteral("o gerente respondeu com o código HTTP %1; envio não aceito.")
        .arg(text(result.value(QStringLiteral("codestatus"))));
}

bool isMissing(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

// The module list in run order: "nome" and "hash" of every entry.
QList<QPair<QString, QString>> moduleList(const QJsonObject &document)
{
    QList<QPair<QString, QString>> list;
    const QJsonArray entries = agentComputer(document)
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
    comm.setUrlGerente(address);
    comm.setUsuario(setting("usuario").toString());
    comm.setPassword(setting("password").toString());
    return true;
}

bool TavikTimer::comunicarGerente()
{
    TavikComm comm("Tavik Daemon", m_mainFolder);
    if (!prepararCliente(comm))
        return false;
    m_log->escrever(LogTavik::InfoLevel, "Realizando comunicação em: " + comm.getUrlGerente());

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
            storeSetting("applicationUrl", address);
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro ao salvar o arquivo de configurações.");
    }
    return result;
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
    // The lock taken by verificarEIniciarQMutex covers the first run; each later one takes it
    // again, and every take is released once its run has ended.
    bool travaDaPreparacao = m_travaTomada;
    m_travaTomada = false;

    const QJsonObject document = lerConfiguracao();
    if (!isUsable(document)) {
        if (travaDaPreparacao)
            m_mutex->unlock();
        return;
    }

    const bool changeOwed = setting("enviaColeta").toBool();
    QMap<QString, QVariant> hashes;
    for (const QPair<QString, QString> &module : moduleList(document)) {
        const QString &nome = module.first;
        // A name is a file of the main folder, never a path out of it.
        if (nome.contains('/') || nome == QLatin1String(".."))
            continue;
        definirDirModulo(m_mainFolder, nome);

        bool runs = !nome.contains(QLatin1String("tavik-service")) &&
                    !nome.contains(QLatin1String("install-tavik")) &&
                    !nome.contains(QLatin1String("mapatavik"));
        if (nome.contains(QLatin1String("mapatavik")))
            runs = getMapa();
        if (!runs)
            continue;
        if (!QFileInfo(m_dirProgram).isFile()) {
            m_log->escrever(LogTavik::InfoLevel,
                            "Modulo \"" + nome + "\" não foi encontrado para execução.");
            continue;
        }

        if (travaDaPreparacao)
            travaDaPreparacao = false;
        else
            m_mutex->lock();
        m_thread->setCMutex(m_mutex);
        m_thread->setNomeModulo(nome);
        m_thread->setModuloDirPath(m_dirProgram);
        m_thread->start(QThread::NormalPriority);
        m_thread->wait();
        m_mutex->unlock();

        if (isAgentKey(nome)) {
            // The settings store holds the agent's own keys beside the module hashes: a module
            // named like one of them would replace it (a hash sent as the password, a main
            // folder nobody can find).
            m_log->escrever(LogTavik::ErrorLevel,
                            "Hash do módulo \"" + nome +
                                "\" não registrado: o nome é uma chave das configurações do "
                                "agente.");
        } else {
            hashes.insert(nome, module.second);
            storeSettings(hashes);
        }
    }
    if (travaDaPreparacao)
        m_mutex->unlock();

    // A change that an earlier tick failed to upload is still owed to the manager: a collector
    // run that finds nothing new since that change must not clear the mark.
    if (changeOwed && !setting("enviaColeta").toBool())
        storeSetting("enviaColeta", true);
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
    return CTavik::getValueFromRegistry(kOrganisation, kApplication, nome).toString() == hash;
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

bool TavikTimer::enviarColeta()
{
    if (!QFileInfo::exists(m_mainFolder + "/coleta.json")) {
        m_log->escrever(LogTavik::InfoLevel, "Arquivo de coleta não encontrado.");
        return false;
    }
    // A difference stays owed from the collector's write until the manager took it, whatever
    // path this tick's upload takes; it goes after the full collection, never before it.
    const bool diferencaDevida = setting(kDiffOwed).toBool();
    // The full collection (its line once it went), its date, then the owed difference.
    const auto enviarTudo = [this, diferencaDevida](const char *enviada) {
        if (!realizarEnviodeColeta())
            return false;
        if (enviada)
            m_log->escrever(LogTavik::InfoLevel, enviada);
        registrarDataEnvioDeColeta();
        return !diferencaDevida || enviarColetaDiff();
    };
    if (m_coletaForcada || verificaForcarColeta())
        return enviarTudo("Coleta forçada enviada com sucesso.");
    if (setting("enviaColeta").toBool())
        return enviarTudo(nullptr);
    const QString sent = setting("dataColetaEnviada").toString();
    if (!sent.isEmpty()) {
        const QDate date = QDate::fromString(sent, QStringLiteral("dd/MM/yyyy"));
        const qint64 days = date.isValid() ? date.daysTo(QDate::currentDate()) : 0;
        if (days <= 6) {
            // The full collection went; only its difference is still owed.
            if (diferencaDevida)
                return enviarColetaDiff();
            m_log->escrever(LogTavik::InfoLevel, "Sem diferença na coleta.");
            return false;
        }
        return enviarTudo(nullptr);
    }
    return enviarTudo("Data da antiga coleta não encontrada, forçando o envio da coleta.");
}

bool TavikTimer::realizarEnviodeColeta()
{
    QJsonObject document = CTavik::getJsonFromFile(m_mainFolder + "/coleta.json");
    if (document.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Falha na coleta: Arquivo JSON vazio ou inexistente.");
        return false;
    }
    const QJsonObject computador = computerDescription();
    document.insert(QStringLiteral("computador"), computador);

    const bool noNetwork = isMissing(computador.value(QStringLiteral("networkDevices")));
    const QJsonValue os = computador.value(QStringLiteral("operatingSystem"));
    const bool noSystem = isMissing(os) || isMissing(os.toObject().value(QStringLiteral("nomeOs")));
    if (noNetwork || noSystem) {
        m_log->escrever(LogTavik::InfoLevel,
                        "Não foi possível recuperar as informações básicas do computador.");
        if (noNetwork)
            m_log->escrever(LogTavik::ErrorLevel, "Falha ao recuperar os dados de rede.");
        if (noSystem)
            m_log->escrever(LogTavik::ErrorLevel,
                            "Falha ao recuperar os dados do Sistema Operacional.");
        return false;
    }

    TavikComm comm("Tavik Daemon", m_mainFolder);
    if (!prepararCliente(comm))
        return false;
    m_log->escrever(LogTavik::InfoLevel, "Enviando coleta ao gerente.");
    bool ok = false;
    const QJsonObject result = comm.comm("/ws/neo/coleta", &ok, document, true, kExchangeSeconds);
    if (!accepted(ok, result)) {
        m_log->escrever(LogTavik::ErrorLevel, "Falha na coleta: " + uploadError(result));
        return false;
    }
    storeSetting("enviaColeta", false);
    m_log->escrever(LogTavik::InfoLevel, "Coleta enviada com sucesso.");
    return true;
}

bool TavikTimer::enviarColetaDiff()
{
    const QString path = m_mainFolder + "/coletaDiff.json";
    if (!QFileInfo::exists(path)) {
        // Nothing is left to send: a difference owed without its file is lost, and owed no
        // longer, so later ticks do not fail on it again.
        if (setting(kDiffOwed).toBool()) {
            m_log->escrever(LogTavik::ErrorLevel, "Falha ao ler a diferença de coleta: Arquivo "
                                                  "JSON vazio ou inexistente.");
            storeSetting(kDiffOwed, false);
        }
        return false;
    }
    const QJsonObject document = CTavik::getJsonFromFile(path);
    if (document.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Falha ao ler a diferença de coleta: Arquivo JSON vazio ou inexistente.");
        return false;
    }
    TavikComm comm("Tavik Daemon", m_mainFolder);
    if (!prepararCliente(comm))
        return false;
    m_log->escrever(LogTavik::InfoLevel, "Enviando coleta Diff ao gerente.");
    bool ok = false;
    const QJsonObject result =
        comm.comm("/ws/neo/modifications", &ok, document, true, kExchangeSeconds);
    if (!accepted(ok, result)) {
        m_log->escrever(LogTavik::ErrorLevel,
                        "Falha ao enviar a deferença de coleta: " + uploadError(result));
        return false;
    }
    storeSetting(kDiffOwed, false);
    return true;
}

void TavikTimer::registrarDataEnvioDeColeta()
{
    storeSetting("dataColetaEnviada", QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")));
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
    ConsoleObject()("killall -eq tavik-service");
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
