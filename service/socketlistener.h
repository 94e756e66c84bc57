#ifndef SOCKETLISTENER_H
#define SOCKETLISTENER_H

#include "logtavik.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;

// The service's end of the forced-collection request: a local-socket server named "TavikDaemon"
// that answers every connection with a fixed acknowledgement and signals the request. The socket
// lies in the framework's runtime folder (/run/tavik for root), where no other user can create
// or replace anything, whatever TMPDIR says; only the listener's own user can reach it.
class SocketListener : public QObject
{
    Q_OBJECT
public:
    // The local-socket name, as the installer's request uses it.
    static const QString NOME_SERVIDOR;
    // "Pedido para coleta forçada recebido com sucesso." and two line feeds, UTF-8 (51 bytes).
    static const QByteArray RESPOSTA;

    SocketListener(QString pastaBase, QObject *parent = nullptr);
    ~SocketListener() override;

    bool isListening() const;
    // Where the name lives on the file system: the runtime folder + the name; empty when this user
    // has no private runtime folder.
    static QString caminhoSocket();

signals:
    void forcaColeta();

public slots:
    void newConnection();
    // Tries again to listen when an earlier attempt failed (the service calls it at every tick).
    void retomarEscuta();

private:
    bool escutar();

    QLocalServer *m_server;
    LogTavik *m_log;
    QString m_pastaBase;
    // Whether the failure of the last attempt was logged: one line per run of failures.
    bool m_falhaRegistrada = false;
};

#endif // SOCKETLISTENER_H
