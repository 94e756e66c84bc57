// A small service on the framework for the framework's own tests: it writes every request it
// receives, one per line, into the file named by PROBE_EVENTS. PROBE_SUSPEND=1 declares it
// pausable; PROBE_STOP_TIMEOUT_MS sets how long its terminate request waits before the forced
// end. Commands:
//   1  waits 1500 ms in a local event loop, as a tick waits for a manager answer;
//   2  holds the main thread busy, with no event loop, for PROBE_BUSY_MS (default 3000) ms, as a
//      long tick does, then notes whether a stop is pending (QtServiceBase::stopRequested);
//   3  starts two processes that run until they are ended: a child, and one left behind by a
//      shell that has ended (in the service's process group and session, parent gone), and
//      notes "started CHILD ORPHAN".
#include "qtservice.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

class ProbeService : public QtService<QCoreApplication>
{
public:
    ProbeService(int argc, char **argv) : QtService<QCoreApplication>(argc, argv, "ProbeService") {}

protected:
    void start() override { note("start"); }
    void stop() override
    {
        note("stop");
        application()->quit();
    }
    void pause() override { note("pause"); }
    void resume() override { note("resume"); }
    void processCommand(int code) override
    {
        note("command " + QByteArray::number(code));
        if (code == 1) {
            QElapsedTimer clock;
            clock.start();
            QEventLoop wait;
            QTimer::singleShot(1500, &wait, &QEventLoop::quit);
            wait.exec();
            note(clock.elapsed() >= 1400 ? "wait ended" : "wait cut short");
        } else if (code == 2) {
            bool ok = false;
            int busyMs = qEnvironmentVariableIntValue("PROBE_BUSY_MS", &ok);
            if (!ok)
                busyMs = 3000;
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < busyMs)
                ::usleep(10000);
            note(stopRequested() ? "busy ended, stop pending" : "busy ended");
        } else if (code == 3) {
            QProcess *child = new QProcess(application());
            child->start(QStringLiteral("sleep"), {QStringLiteral("600")});
            child->waitForStarted(5000);
            QProcess shell;
            shell.start(QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"),
                         QStringLiteral("sleep 600 </dev/null >/dev/null 2>&1 & echo $!")});
            shell.waitForFinished(5000);
            note("started " + QByteArray::number(child->processId()) + ' ' +
                 shell.readAllStandardOutput().trimmed());
        }
    }

private:
    static void note(const QByteArray &line)
    {
        QFile file(qEnvironmentVariable("PROBE_EVENTS"));
        if (file.open(QIODevice::Append))
            file.write(line + '\n');
    }
};

int main(int argc, char **argv)
{
    ProbeService service(argc, argv);
    if (qEnvironmentVariable("PROBE_SUSPEND") == "1")
        service.setServiceFlags(QtServiceBase::CanBeSuspended);
    bool ok = false;
    const int stopTimeout = qEnvironmentVariableIntValue("PROBE_STOP_TIMEOUT_MS", &ok);
    if (ok)
        service.setStopTimeout(stopTimeout);
    return service.exec();
}
