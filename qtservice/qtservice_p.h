#ifndef QTSERVICE_P_H
#define QTSERVICE_P_H

#include <QObject>
#include <QString>
#include <QTimer>

class QLocalServer;
class QLocalSocket;
class QSocketNotifier;
class QtServiceBase;

// The running side of a service: listens on the control socket, serves the requests of the
// command line and turns SIGTERM and SIGINT into a stop.
class QtServiceControlServer : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceControlServer(QtServiceBase *service);
    ~QtServiceControlServer() override;

    bool listen(QString *error);

private slots:
    void onNewConnection();
    void onSignal();
    void tryStop();

private:
    void serveRequest(QLocalSocket *socket);
    void requestStop();

    QtServiceBase *m_service;
    QString m_path;
    QLocalServer *m_server;
    QSocketNotifier *m_signalNotifier = nullptr;
    QTimer m_stopRetry;
    bool m_stopPending = false;
    bool m_stopped = false;
};

#endif // QTSERVICE_P_H
