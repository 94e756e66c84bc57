#ifndef TAVIKTIMER_H
#define TAVIKTIMER_H

#include "logtavik.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QTimer>

// The main loop of the agent service: one repeating timer on the main thread whose expiry runs
// one tick.
class TavikTimer : public QObject
{
    Q_OBJECT
public:
    explicit TavikTimer(QString folder);
    ~TavikTimer() override;

    void iniciarInstancias();
    void iniciarTimer();

    // Installs what waits in the module drop folder; stops the service for a new agent service
    // program, which the watchdog then puts in place. Always true.
    bool verificarModulos();
    // Deletes every entry of pasta that does not belong to this agent version (the clean-up
    // after an older agent); true when every deletion that was attempted succeeded.
    bool removeArquivosEstrangeiros(const QDir &pasta);

    QString getApplicationDirPath() const { return m_applicationDirPath; }
    void setApplicationDirPath(const QString &path) { m_applicationDirPath = path; }
    QString getDirProgram() const { return m_dirProgram; }
    void setDirProgram(const QString &path) { m_dirProgram = path; }
    qint32 getPeriodicidadeExecucao() const { return m_periodicidadeExecucao; }
    void setPeriodicidadeExecucao(qint32 ms) { m_periodicidadeExecucao = ms; }
    qint32 getPeriodicidadeExecucaoAnterior() const { return m_periodicidadeExecucaoAnterior; }
    void setPeriodicidadeExecucaoAnterior(qint32 ms) { m_periodicidadeExecucaoAnterior = ms; }

signals:
    void finalizar();

private slots:
    void mslot();

private:
    friend class TestTavikService;

    QTimer *m_timer = nullptr;
    QString m_mainFolder;
    QString m_dirProgram;
    QString m_applicationDirPath;
    LogTavik *m_log;
    qint32 m_periodicidadeExecucao = 0;
    qint32 m_periodicidadeExecucaoAnterior = 0;
    // A tick never starts inside another one (a stage may wait in a local event loop).
    bool m_tickRunning = false;
    bool m_tickPending = false;
};

#endif // TAVIKTIMER_H
