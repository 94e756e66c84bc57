#include "consoleobject.h"

#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

QStringList ConsoleObject::runAll(const QStringList &commands, int parallel,
                                  QVector<bool> *completed, int timeoutMs) const
{
    const int count = commands.size();
    QStringList outputs;
    outputs.reserve(count);
    for (int i = 0; i < count; ++i)
        outputs.append(QString());
    QVector<bool> ended(count, false);

    struct Run
    {
        GroupProcess process;
        QTimer limit;
        bool overran = false;
        bool done = false;
    };
    // Every run is kept until the loop is over: a process object must not be deleted from inside
    // one of its own signals.
    std::vector<std::unique_ptr<Run>> runs(static_cast<size_t>(count));
    QEventLoop loop;
    int next = 0;
    int running = 0;

    std::function<void()> startNext;
    auto finish = [&](int index) {
        Run &run = *runs[static_cast<size_t>(index)];
        if (run.done)
            return;
        run.done = true;
        run.limit.stop();
        outputs[index] = output(run.process);
        ended[index] = !run.overran && run.process.error() != QProcess::FailedToStart;
        --running;
        startNext();
    };
    startNext = [&]() {
        while (running < qMax(1, parallel) && next < count) {
            const int index = next++;
            runs[static_cast<size_t>(index)] = std::make_unique<Run>();
            Run &run = *runs[static_cast<size_t>(index)];
            ++running;
            run.limit.setSingleShot(true);
            // Past the limit the group is killed; a process that still does not end within five
            // seconds more is given up, as the single-command form gives it up.
            QObject::connect(&run.limit, &QTimer::timeout, &loop, [&run, &finish, index]() {
                if (run.overran) {
                    finish(index);
                    return;
                }
                run.overran = true;
                endGroup(run.process);
                run.limit.start(5000);
            });
            QObject::connect(&run.process,
                             QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                             [&finish, index]() { finish(index); });
            QObject::connect(&run.process, &QProcess::errorOccurred, &loop,
                             [&finish, &run, index](QProcess::ProcessError error) {
                                 // A shell that never started sends no finished().
                                 if (error == QProcess::FailedToStart &&
                                     run.process.state() == QProcess::NotRunning)
                                     finish(index);
                             });
            start(run.process, commands.at(index));
            if (run.process.state() != QProcess::NotRunning)
                run.limit.start(timeoutMs);
        }
        if (running == 0 && next >= count)
            loop.quit();
    };

    startNext();
    if (running > 0)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (completed)
        *completed = ended;
    return outputs;
}
