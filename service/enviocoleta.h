#ifndef ENVIOCOLETA_H
#define ENVIOCOLETA_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <functional>

class LogTavik;

// The collection upload of one tick: whether the collection that the collector left in the main
// folder goes to the manager, and how (the full collection to "/ws/neo/coleta", the difference to
// "/ws/neo/modifications"). Every upload of the stage goes to one manager, the address asked
// for once. A mark ("enviaColeta", "enviaColetaDiff") is cleared only when the manager took the
// very document that the file still holds: a collector that replaced it meanwhile (a collection
// run by hand during a slow upload) leaves it owed, and the newer document goes at the next
// tick. A manager other than the one that took the last upload gets the full collection first,
// and no difference owed to the one before.
class EnvioColeta
{
public:
    // log: the main loop's log. endereco gives the manager address, or empty text after logging
    // why there is none.
    EnvioColeta(const QString &mainFolder, LogTavik &log, std::function<QString()> endereco);

    // The upload decision; forcada: a forced collection (the configuration's switch or a
    // request). True when an upload that counts as complete took place.
    bool enviarColeta(bool forcada);
    // One full upload; one difference upload.
    bool realizarEnviodeColeta();
    bool enviarColetaDiff();
    // Stores today's local date under "dataColetaEnviada".
    void registrarDataEnvioDeColeta();

private:
    QString endereco();
    // One upload to the manager of this stage: the enviando line, then true on a 2xx; else the
    // falha line followed by the reason.
    bool enviar(const char *route, const QJsonObject &document, const char *enviando,
                const char *falha);
    // The manager of this stage as the settings record it: the client's form of the address,
    // without a password.
    QString gerente();
    // Under the state lock: clears the mark key when path still holds the bytes that were sent;
    // otherwise logs mudou and leaves it.
    void limparMarca(const QString &key, const QString &path, const QByteArray &enviado,
                     const QString &mudou);
    // Under the state lock: a difference owed by the rule for a store without its mark gets the
    // mark, so that clearing "enviaColeta" does not make it look sent.
    void fixarDiferencaDevida();
    void registrarGerente();

    QString m_mainFolder;
    LogTavik &m_log;
    std::function<QString()> m_fonteEndereco;
    QString m_endereco;
    bool m_enderecoLido = false;
};

#endif // ENVIOCOLETA_H
