#include "enviocoleta.h"

#include "clientegerente.h"
#include "ctavik.h"
#include "estadoagente.h"
#include "logtavik.h"
#include "tavik_comm.h"
#include "tavik_computer.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

const int kExchangeSeconds = 10;

QString text(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// The bytes of a document as they are now; null when the file is missing or cannot be read.
QByteArray conteudo(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A document file's top-level object, by the JSON file rules: empty when it is not one.
QJsonObject objeto(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isObject() ? document.object() : QJsonObject();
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
    if (result.contains(QStringLiteral("error")))
        return text(result.value(QStringLiteral("error")));
    return QStringLiteral("o gerente respondeu com o código HTTP %1; envio não aceito.")
        .arg(text(result.value(QStringLiteral("codestatus"))));
}

bool isMissing(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

} // namespace

EnvioColeta::EnvioColeta(const QString &mainFolder, LogTavik &log,
                         std::function<QString()> endereco)
    : m_mainFolder(mainFolder), m_log(log), m_fonteEndereco(std::move(endereco))
{
}

QString EnvioColeta::endereco()
{
    if (!m_enderecoLido) {
        m_endereco = m_fonteEndereco();
        m_enderecoLido = true;
    }
    return m_endereco;
}

QString EnvioColeta::gerente()
{
    const QString address = endereco();
    return address.isEmpty() ? QString()
                             : TavikComm::withoutPassword(TavikComm::normalizarEndereco(address));
}

void EnvioColeta::limparMarca(const QString &key, const QString &path, const QByteArray &enviado,
                              const QString &mudou)
{
    const TravaEstado trava(m_mainFolder);
    if (!trava.tomada()) {
        // Left owed: the document goes again, which the manager can take twice.
        m_log.escrever(LogTavik::ErrorLevel,
                       QStringLiteral("Falha ao obter a trava do estado da coleta em ") +
                           m_mainFolder + QStringLiteral(": ") + trava.erro() +
                           QStringLiteral("; ") + key + QStringLiteral(" mantido."));
        return;
    }
    if (conteudo(path) != enviado) {
        m_log.escrever(LogTavik::InfoLevel, mudou);
        return;
    }
    ChavesAgente::gravar(key, false, &m_log);
}

void EnvioColeta::fixarDiferencaDevida()
{
    const TravaEstado trava(m_mainFolder);
    bool lido = false;
    if (trava.tomada() && !ChavesAgente::ler(ChavesAgente::enviaColetaDiff, &lido).isValid() &&
        lido && ChavesAgente::diferencaDevida(m_mainFolder))
        ChavesAgente::gravar(ChavesAgente::enviaColetaDiff, true, &m_log);
}

void EnvioColeta::registrarGerente()
{
    const QString current = gerente();
    if (!current.isEmpty() &&
        ChavesAgente::ler(ChavesAgente::gerenteColetaEnviada).toString() != current)
        ChavesAgente::gravar(ChavesAgente::gerenteColetaEnviada, current, &m_log);
}

bool EnvioColeta::enviar(const char *route, const QJsonObject &document, const char *enviando,
                         const char *falha)
{
    const QString address = endereco();
    if (address.isEmpty())
        return false;
    TavikComm comm("Tavik Daemon", m_mainFolder);
    prepararClienteGerente(comm, address);
    m_log.escrever(LogTavik::InfoLevel, enviando);
    bool ok = false;
    const QJsonObject result =
        comm.comm(QString::fromLatin1(route), &ok, document, true, kExchangeSeconds);
    if (accepted(ok, result))
        return true;
    m_log.escrever(LogTavik::ErrorLevel, QString::fromUtf8(falha) + uploadError(result));
    return false;
}

bool EnvioColeta::enviarColeta(bool forcada)
{
    if (!QFileInfo::exists(m_mainFolder + "/coleta.json")) {
        m_log.escrever(LogTavik::InfoLevel, "Arquivo de coleta não encontrado.");
        return false;
    }
    // A difference stays owed from the collector's write until the manager took it, whatever
    // path this tick's upload takes; it goes after the full collection, never before it.
    const bool diferencaDevida = ChavesAgente::diferencaDevida(m_mainFolder);
    if (diferencaDevida)
        fixarDiferencaDevida();

    // A manager that never took an upload of this machine (a new address by configure or by
    // enrolment) first needs the full collection, which holds every change a difference owed to
    // the manager before would carry.
    const QString anterior = ChavesAgente::ler(ChavesAgente::gerenteColetaEnviada).toString();
    const QString atual = anterior.isEmpty() ? QString() : gerente();
    if (!atual.isEmpty() && atual != anterior) {
        m_log.escrever(LogTavik::InfoLevel, QStringLiteral("Gerente alterado para ") + atual +
                                                QStringLiteral(": enviando a coleta completa."));
        const QString diffPath = m_mainFolder + "/coletaDiff.json";
        const QByteArray diferenca = conteudo(diffPath);
        if (!realizarEnviodeColeta())
            return false;
        registrarDataEnvioDeColeta();
        if (diferencaDevida)
            limparMarca(ChavesAgente::enviaColetaDiff, diffPath, diferenca,
                        QStringLiteral("Diferença de coleta alterada durante o envio da coleta; "
                                       "ela será enviada no próximo ciclo."));
        return true;
    }

    // The full collection (its line once it went), its date, then the owed difference.
    const auto enviarTudo = [this, diferencaDevida](const char *enviada) {
        if (!realizarEnviodeColeta())
            return false;
        if (enviada)
            m_log.escrever(LogTavik::InfoLevel, enviada);
        registrarDataEnvioDeColeta();
        return !diferencaDevida || enviarColetaDiff();
    };
    if (forcada)
        return enviarTudo("Coleta forçada enviada com sucesso.");
    if (ChavesAgente::ler(ChavesAgente::enviaColeta).toBool())
        return enviarTudo(nullptr);
    const QString sent = ChavesAgente::ler(ChavesAgente::dataColetaEnviada).toString();
    if (!sent.isEmpty()) {
        const QDate date = QDate::fromString(sent, QStringLiteral("dd/MM/yyyy"));
        const qint64 days = date.isValid() ? date.daysTo(QDate::currentDate()) : 0;
        if (days <= 6) {
            // The full collection went; only its difference is still owed.
            if (diferencaDevida)
                return enviarColetaDiff();
            m_log.escrever(LogTavik::InfoLevel, "Sem diferença na coleta.");
            return false;
        }
        return enviarTudo(nullptr);
    }
    return enviarTudo("Data da antiga coleta não encontrada, forçando o envio da coleta.");
}

bool EnvioColeta::realizarEnviodeColeta()
{
    const QString path = m_mainFolder + "/coleta.json";
    const QByteArray enviado = conteudo(path);
    QJsonObject document = objeto(enviado);
    if (document.isEmpty()) {
        m_log.escrever(LogTavik::ErrorLevel, "Falha na coleta: Arquivo JSON vazio ou inexistente.");
        return false;
    }
    const QJsonObject computador = TAVIK_Computer().toJsonObject();
    document.insert(QStringLiteral("computador"), computador);

    const bool noNetwork = isMissing(computador.value(QStringLiteral("networkDevices")));
    const QJsonValue os = computador.value(QStringLiteral("operatingSystem"));
    const bool noSystem = isMissing(os) || isMissing(os.toObject().value(QStringLiteral("nomeOs")));
    if (noNetwork || noSystem) {
        m_log.escrever(LogTavik::InfoLevel,
                       "Não foi possível recuperar as informações básicas do computador.");
        if (noNetwork)
            m_log.escrever(LogTavik::ErrorLevel, "Falha ao recuperar os dados de rede.");
        if (noSystem)
            m_log.escrever(LogTavik::ErrorLevel,
                           "Falha ao recuperar os dados do Sistema Operacional.");
        return false;
    }

    if (!enviar("/ws/neo/coleta", document, "Enviando coleta ao gerente.", "Falha na coleta: "))
        return false;
    limparMarca(ChavesAgente::enviaColeta, path, enviado,
                QStringLiteral("Coleta alterada durante o envio; a nova será enviada no próximo "
                               "ciclo."));
    registrarGerente();
    m_log.escrever(LogTavik::InfoLevel, "Coleta enviada com sucesso.");
    return true;
}

bool EnvioColeta::enviarColetaDiff()
{
    const QString path = m_mainFolder + "/coletaDiff.json";
    if (!QFileInfo::exists(path)) {
        // Nothing is left to send: a difference owed without its file is lost, and owed no
        // longer, so later ticks do not fail on it again.
        if (ChavesAgente::ler(ChavesAgente::enviaColetaDiff).toBool()) {
            m_log.escrever(LogTavik::ErrorLevel, "Falha ao ler a diferença de coleta: Arquivo "
                                                 "JSON vazio ou inexistente.");
            limparMarca(ChavesAgente::enviaColetaDiff, path, QByteArray(),
                        QStringLiteral("Diferença de coleta gravada durante o envio; ela será "
                                       "enviada no próximo ciclo."));
        }
        return false;
    }
    const QByteArray enviado = conteudo(path);
    const QJsonObject document = objeto(enviado);
    if (document.isEmpty()) {
        m_log.escrever(LogTavik::ErrorLevel,
                       "Falha ao ler a diferença de coleta: Arquivo JSON vazio ou inexistente.");
        return false;
    }
    if (!enviar("/ws/neo/modifications", document, "Enviando coleta Diff ao gerente.",
                "Falha ao enviar a deferença de coleta: "))
        return false;
    limparMarca(ChavesAgente::enviaColetaDiff, path, enviado,
                QStringLiteral("Diferença de coleta alterada durante o envio; a nova será enviada "
                               "no próximo ciclo."));
    registrarGerente();
    return true;
}

void EnvioColeta::registrarDataEnvioDeColeta()
{
    ChavesAgente::gravar(ChavesAgente::dataColetaEnviada,
                         QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")), &m_log);
}
