#include "pevrintimer.h"

pevrinTimer::pevrinTimer(QString mainFolder)
    : QObject(nullptr), m_log(new LogTavik("Check Tavik", mainFolder + "/Logs")),
      m_timer(new QTimer(this)), m_mainFolder(mainFolder)
{
    connect(m_timer, &QTimer::timeout, this, &pevrinTimer::onTimerCheckService);
}

pevrinTimer::~pevrinTimer()
{
    delete m_log;
}

bool pevrinTimer::start(int ms)
{
    m_timer->setInterval(ms);
    m_timer->start();
    return true;
}

void pevrinTimer::onTimerCheckService()
{
    // The timer stands still during a pass, so passes never overlap and the next one comes a
    // full interval after this one ended.
    m_timer->stop();
    runChecks();
    m_timer->start();
}

void pevrinTimer::runChecks()
{
    // The check itself (configuration document, drop folder, agent service) comes here.
}
