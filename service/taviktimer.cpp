#include "taviktimer.h"

#include "ctavik.h"

namespace {
const int kFirstInterval = 60000;
}

TavikTimer::TavikTimer(QString folder) : QObject(nullptr), m_applicationDirPath(folder)
{
    iniciarInstancias();
    m_log = new LogTavik("Tavik Daemon (Timer)", folder + "/Logs");
    connect(m_timer, &QTimer::timeout, this, &TavikTimer::mslot);
}

TavikTimer::~TavikTimer()
{
    delete m_log;
}

void TavikTimer::iniciarInstancias()
{
    m_mainFolder = m_applicationDirPath;
    m_timer = new QTimer(this);
}

void TavikTimer::iniciarTimer()
{
    CTavik::salvarVersao("tavik-service");
    m_periodicidadeExecucao = kFirstInterval;
    m_timer->start(kFirstInterval);
}

void TavikTimer::mslot()
{
    if (m_tickRunning) {
        // An expiry during a tick is served once, right after it; expiries do not pile up.
        m_tickPending = true;
        return;
    }
    m_tickRunning = true;

    // The stages of the tick (manager exchange, old-agent clean-up, module check, module runs
    // and drop folder, interval) are called here in that order as each of them is built.

    m_tickRunning = false;
    if (m_tickPending) {
        m_tickPending = false;
        QTimer::singleShot(0, this, &TavikTimer::mslot);
    }
}
