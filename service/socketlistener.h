#ifndef SOCKETLISTENER_H
#define SOCKETLISTENER_H

#include "logtavik.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;

// The service's end of the forced-collection request: a local-socket server named "TavikDaemon"
// that answers every connection with a fixed acknowledgement and signals the request. Only the
// listener's own user (root, for the agent service) can reach the socket.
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
    // Where the name lives on the file system: the system's temporary folder, as Qt's local
    // sockets resolve a bare name.
    static QString caminhoSocket();

signals:
    void forcaColeta();

public slots:
    void newConnection();

private:
    bool escutar();

    QLocalServer *m_server;
    LogTavik *m_log;
    QString m_pastaBase;
};

#endif // SOCKETLISTENER_H
