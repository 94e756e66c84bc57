#ifndef TAVIKTHREAD_H
#define TAVIKTHREAD_H

#include <QMutex>
#include <QProcess>
#include <QString>
#include <QThread>

class LogTavik;

// The worker thread on which the agent service runs one module program at a time. Each start
// performs one run of the program named by setModuloDirPath: a waited child process, or a
// detached one for the watchdog and the patrimony-map module. The thread runs no event loop.
class TavikThread : public QThread
{
    Q_OBJECT
public:
    explicit TavikThread(QString applicationDirPath);
    ~TavikThread() override;

    void setModuloDirPath(const QString &path) { moduloDirPath = path; }
    void setNomeModulo(const QString &nome) { nomeModulo = nome; }
    void setCMutex(QMutex *mutex) { cMutex = mutex; }

    QProcess::ExitStatus getLastStatus() const { return lastStatus; }
    void setLastStatus(const QProcess::ExitStatus &status) { lastStatus = status; }
    QString getLastError() const { return lastError; }
    void setLastError(const QString &error) { lastError = error; }
    // Time limit of a waited child, in milliseconds; 0 or less means none.
    int getTimeoutSec() const { return timeoutSec; }
    void setTimeoutSec(int milliseconds) { timeoutSec = milliseconds; }

    void iniciarModulo();
    void registraInicioExecucao();
    void registraExecucao(bool sucesso, QString erro);

signals:
    void endExecution();

protected:
    void run() override;

private:
    LogTavik *log;
    QString moduloDirPath;
    QString applicationDirPath;
    // Handed over by the main loop before each run; the runner never takes or releases it.
    QMutex *cMutex = nullptr;
    QString nomeModulo;
    int timeoutSec = 0;
    QProcess::ExitStatus lastStatus = QProcess::NormalExit;
    QString lastError;
};

#endif // TAVIKTHREAD_H
