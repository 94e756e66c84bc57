#ifndef QTSERVICE_H
#define QTSERVICE_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class QtServiceControlChannel;
class QtServiceControlServer;

// What the framework records for an installed service.
class QtServiceController
{
public:
    enum StartupType { AutoStartup = 0, ManualStartup };

    // Folder of the control socket and of the single-instance lock of every service, ending
    // with "/": one where only the service's user can create entries. For root "/run/tavik/";
    // for another user "tavik/" in that user's $XDG_RUNTIME_DIR when that is a private folder of
    // the user, else empty (no such folder: the service cannot run or be reached). The folder
    // itself is made by the framework with mode 0700 and checked before every use.
    static QString runtimeFolder();
    static QString socketPath(const QString &serviceName);
    // Checks the runtime folder before a socket of the service's own is made or reached there,
    // and with create makes it first. False, with the reason in error when not merely missing,
    // when it cannot be used.
    static bool runtimeFolderReady(bool create, QString *error);
    static QString lockPath(const QString &serviceName);

    // The framework's own settings (system scope), apart from any settings of the service.
    static QString settingsOrganization();
    static QString settingsApplication();
};

// Everything of a service that does not depend on its application class: the command line,
// the daemon start, the single-instance lock and the control socket.
class QtServiceBase
{
public:
    enum ServiceFlag { NoFlags = 0x0, CanBeSuspended = 0x1 };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    // Exit codes of the command line.
    enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();
    Q_DISABLE_COPY(QtServiceBase)

    QString serviceName() const { return m_serviceName; }
    QString serviceDescription() const { return m_serviceDescription; }
    void setServiceDescription(const QString &description) { m_serviceDescription = description; }
    QtServiceController::StartupType startupType() const { return m_startupType; }
    void setStartupType(QtServiceController::StartupType type) { m_startupType = type; }
    ServiceFlags serviceFlags() const { return m_serviceFlags; }
    void setServiceFlags(ServiceFlags flags) { m_serviceFlags = flags; }

    // Interprets the command line and does what it asks; returns the process's exit code.
    int exec();

    // True from the moment the running service process has received a stop (the terminate
    // request of the command line, SIGTERM or SIGINT), false otherwise. Safe to call from any
    // thread.
    static bool stopRequested();

    // How long the terminate request of the command line waits for the service to end before
    // it ends the service and what the service started by force (default 90000 ms).
    static int defaultStopTimeout() { return 90000; }
    int stopTimeout() const { return m_stopTimeoutMs; }
    void setStopTimeout(int ms) { m_stopTimeoutMs = ms; }

protected:
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);
    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class QtServiceControlServer;

    int runService(bool daemon);
    int installService();
    int uninstallService();
    int sendRequest(const QByteArray &request, const QString &doneText, bool terminate);
    int printUsage() const;
    QString programName() const;
    bool takeInstanceLock(QString *error);
    void releaseInstanceLock();

    int m_argc;
    char **m_argv;
    QString m_serviceName;
    QString m_serviceDescription;
    QtServiceController::StartupType m_startupType = QtServiceController::ManualStartup;
    ServiceFlags m_serviceFlags = NoFlags;
    int m_lockFd = -1;
    int m_stopTimeoutMs = defaultStopTimeout();
    QtServiceControlChannel *m_channel = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)

// A service whose process runs one application object of the given class, made by the framework
// before it calls start().
template <typename Application> class QtService : public QtServiceBase
{
public:
    QtService(int argc, char **argv, const QString &name) : QtServiceBase(argc, argv, name) {}
    ~QtService() override = default;

protected:
    Application *application() const
    {
        return static_cast<Application *>(QCoreApplication::instance());
    }

    void createApplication(int &argc, char **argv) override { new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }
};

#endif // QTSERVICE_H
