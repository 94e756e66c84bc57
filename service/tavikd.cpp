#include "tavikd.h"

#include "ctavik.h"
#include "identificadores.h"
#include "socketlistener.h"
#include "taviktimer.h"

tavikD::tavikD(int argc, char **argv) : QtService<QCoreApplication>(argc, argv, "TavikDaemon")
{
    m_mainFolder = CTavik::mainFolder();
    m_log = new LogTavik("Tavik Daemon", m_mainFolder + "/Logs");
}

tavikD::~tavikD()
{
    try {
        delete m_listener;
        m_listener = nullptr;
        delete m_timer;
        m_timer = nullptr;
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido no destrutor.");
    }
    delete m_log;
}

void tavikD::start()
{
    try {
        m_timer = new TavikTimer(m_mainFolder);
        QObject::connect(m_timer, &TavikTimer::finalizar, application(), &QCoreApplication::quit);
        m_log->escrever(LogTavik::InfoLevel, "Tavik " + Identificadores::AGENTE_VERSAO + ".");
        m_timer->iniciarTimer();
        // The installer's forced-collection request ("install-tavik -forcaColeta") arrives on
        // the main thread and is logged in the main folder: one tick at once, or right after the
        // running one, that uploads the collection in full.
        m_listener = new SocketListener(m_mainFolder);
        QObject::connect(m_listener, &SocketListener::forcaColeta, m_timer,
                         &TavikTimer::solicitarColetaForcada);
        // A listener that could not listen (its name taken, the folder refused) tries again.
        QObject::connect(m_timer, &TavikTimer::tickIniciado, m_listener,
                         &SocketListener::retomarEscuta);
        // Closed while the event loop's machinery still exists, whatever ends the loop.
        QObject::connect(application(), &QCoreApplication::aboutToQuit, m_listener, [this]() {
            delete m_listener;
            m_listener = nullptr;
        });
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao iniciar o serviço.");
    }
}

void tavikD::stop()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Serviço parado.");
        application()->quit();
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao parar o serviço.");
    }
}

void tavikD::pause()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Serviço pausado.");
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao pausar o serviço.");
    }
}

void tavikD::resume()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Serviço resumido.");
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao resumir o serviço.");
    }
}
