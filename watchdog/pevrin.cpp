#include "pevrin.h"

#include "ctavik.h"
#include "pevrintimer.h"

namespace {
const int kCheckInterval = 60000;
}

pevrin::pevrin(int argc, char **argv) : QtService<QCoreApplication>(argc, argv, "CheckTavik")
{
    m_mainFolder = CTavik::mainFolder();
    if (!m_mainFolder.endsWith("/"))
        m_mainFolder += "/";
    m_log = new LogTavik("Check Tavik", m_mainFolder + "/Logs");
}

pevrin::~pevrin()
{
    try {
        delete m_checkLoop;
        m_checkLoop = nullptr;
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido no destrutor.");
    }
    delete m_log;
}

void pevrin::start()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Check Tavik iniciado.");
        m_checkLoop = new pevrinTimer(m_mainFolder);
        m_checkLoop->start(kCheckInterval);
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao iniciar o serviço.");
    }
}

void pevrin::stop()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Serviço parado.");
        application()->quit();
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao parar o serviço.");
    }
}

void pevrin::pause()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Serviço pausado.");
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao pausar o serviço.");
    }
}

void pevrin::resume()
{
    try {
        m_log->escrever(LogTavik::InfoLevel, "Serviço resumido.");
    } catch (...) {
        m_log->escrever(LogTavik::ErrorLevel, "Erro desconhecido ao resumir o serviço.");
    }
}
