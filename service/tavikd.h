#ifndef TAVIKD_H
#define TAVIKD_H

#include "logtavik.h"
#include "qtservice.h"

#include <QCoreApplication>
#include <QString>

class SocketListener;
class TavikTimer;

// The agent service "TavikDaemon": creates the main loop when the framework starts it.
class tavikD : public QtService<QCoreApplication>
{
public:
    tavikD(int argc, char **argv);
    ~tavikD() override;

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;

private:
    friend class TestTavikService;
    friend class TestTick;

    QString m_mainFolder;
    LogTavik *m_log;
    TavikTimer *m_timer = nullptr;
    SocketListener *m_listener = nullptr;
};

#endif // TAVIKD_H
