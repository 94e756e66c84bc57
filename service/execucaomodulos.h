#ifndef EXECUCAOMODULOS_H
#define EXECUCAOMODULOS_H

#include <QJsonObject>
#include <QString>

#include <functional>

class LogTavik;
class QMutex;
class TavikThread;

// The module runs of one tick: the modules of the configuration document's list, one at a time
// on the main loop's module runner, under its run lock, each with its hash recorded after the
// run. Once a stop of the service is asked, no further module program is started: what it would
// have collected is collected after the next start, and a difference or collection not yet sent
// stays owed through its mark.
class ExecucaoModulos
{
public:
    // log, runner and lock: the main loop's log, module runner and run lock.
    ExecucaoModulos(const QString &mainFolder, LogTavik &log, TavikThread &runner, QMutex &lock);

    // One pass over the module list of document. travaTomada: the run lock as the tick's
    // preparation took it, which covers the first run (and is released when nothing runs).
    // caminho gives the program path of a module name; mapa asks the manager whether the
    // patrimony-map module must run.
    void executar(const QJsonObject &document, bool travaTomada,
                  const std::function<QString(const QString &)> &caminho,
                  const std::function<bool()> &mapa);

private:
    QString m_mainFolder;
    LogTavik &m_log;
    TavikThread &m_runner;
    QMutex &m_lock;
};

#endif // EXECUCAOMODULOS_H
