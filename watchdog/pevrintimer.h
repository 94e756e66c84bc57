#ifndef PEVRINTIMER_H
#define PEVRINTIMER_H

#include "logtavik.h"

#include <QObject>
#include <QString>
#include <QTimer>

// The watchdog's check loop: one pass per expiry, the next one counted from the end of the last.
class pevrinTimer : public QObject
{
    Q_OBJECT
public:
    explicit pevrinTimer(QString mainFolder);
    ~pevrinTimer() override;

    bool start(int ms);

    // Installs what waits in the module drop folder. Always true.
    bool verificarModulos();
    // Downloads the agent service program when its file is missing; true when the file is there
    // at the end.
    bool downloadService();

public slots:
    void onTimerCheckService();

protected:
    // The checks of one pass, with the timer standing still. They may take long and run the
    // event loop meanwhile, as a download does.
    virtual void runChecks();

private:
    friend class TestPevrinService;
    friend class TestWatchdogPass;

    LogTavik *m_log;
    QTimer *m_timer;
    QString m_mainFolder;
};

#endif // PEVRINTIMER_H
