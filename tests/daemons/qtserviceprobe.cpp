// A small service on the framework for the framework's own tests: it writes every request it
// receives, one per line, into the file named by PROBE_EVENTS. PROBE_SUSPEND=1 declares it
// pausable. Command 1 waits 1500 ms in a local event loop, as a tick waits for a manager answer.
#include "qtservice.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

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
        if (code != 1)
            return;
        QElapsedTimer clock;
        clock.start();
        QEventLoop wait;
        QTimer::singleShot(1500, &wait, &QEventLoop::quit);
        wait.exec();
        note(clock.elapsed() >= 1400 ? "wait ended" : "wait cut short");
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
    return service.exec();
}
