#ifndef PEVRIN_H
#define PEVRIN_H

#include "logtavik.h"
#include "qtservice.h"

#include <QCoreApplication>
#include <QString>

class pevrinTimer;

// The watchdog service "CheckTavik": creates the check loop when the framework starts it.
class pevrin : public QtService<QCoreApplication>
{
public:
    pevrin(int argc, char **argv);
    ~pevrin() override;

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;

private:
    friend class TestPevrinService;

    QString m_mainFolder;
    LogTavik *m_log;
    pevrinTimer *m_checkLoop = nullptr;
};

#endif // PEVRIN_H
