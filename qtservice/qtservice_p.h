#ifndef QTSERVICE_P_H
#define QTSERVICE_P_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <mutex>
#include <thread>

class QtServiceBase;

// The control socket of a running service, served on a thread of its own so that a main thread
// that is busy in a long tick cannot delay the answer: every request is answered at once and
// then handed to the handler, which passes it on to the main thread. SIGTERM and SIGINT are
// turned into a stop request on the same thread. It lives until the very end of the process,
// just before the instance lock is released, so that a terminate request that arrives while the
// service is ending is still answered.
class QtServiceControlChannel
{
public:
    enum Request { Stop, Pause, Resume, Command };
    using Handler = std::function<void(Request request, int code)>;

    QtServiceControlChannel(const QString &path, bool canBeSuspended);
    ~QtServiceControlChannel();
    QtServiceControlChannel(const QtServiceControlChannel &) = delete;
    QtServiceControlChannel &operator=(const QtServiceControlChannel &) = delete;

    // Called from the main thread; once it returns with no handler, none is called any more.
    void setHandler(Handler handler);
    bool listen(QString *error);

private:
    struct Client
    {
        int fd;
        QByteArray buffer;
        qint64 deadline;
    };

    void run();
    void acceptClients();
    // False when the client is done with (answered or dropped).
    bool readClient(Client &client);
    void deliver(Request request, int code);

    QString m_path;
    bool m_canBeSuspended;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    bool m_signalsInstalled = false;
    bool m_bound = false;
    std::thread m_thread;
    std::mutex m_handlerMutex;
    Handler m_handler;
};

// The main thread's side of the service requests: carries them out on the main thread, a stop
// only once the main loop is back at its own level (a tick that waits in a local event loop
// would otherwise have that wait cut short by the quit).
class QtServiceControlServer : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceControlServer(QtServiceBase *service);
    ~QtServiceControlServer() override = default;

    void handle(int request, int code);

private slots:
    void tryStop();

private:
    QtServiceBase *m_service;
    QTimer m_stopRetry;
    bool m_stopPending = false;
    bool m_stopped = false;
};

#endif // QTSERVICE_P_H
