#include "taviktimer.h"

#include "consoleobject.h"
#include "ctavik.h"

#include <algorithm>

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

bool TavikTimer::verificarModulos()
{
    const QString dropFolder = m_mainFolder + "/temp";
    const QFileInfoList entries = CTavik::listDropFolder(dropFolder);
    if (entries.isEmpty())
        return true;
    const QMap<QString, QString> hashes =
        CTavik::moduleHashes(CTavik::getJsonFromFile(m_mainFolder + "/getConfig.json"));
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name.contains("tavik-service")) {
            // The running program cannot replace its own file: stop, and the watchdog installs it.
            m_log->escrever(LogTavik::InfoLevel, "Atualização do serviço necessária.");
            ConsoleObject()("killall -eq tavik-service");
            ConsoleObject()("/etc/init.d/tavik3 stop");
            emit finalizar();
            return true;
        }
        const QString dropFile = dropFolder + "/" + name;
        CTavik::installDropFile(dropFile, m_mainFolder + "/" + name, hashes, "pevrin", *m_log,
                                "Falha ao excluir módulo antigo " + name + " da pasta temporária.");
    }
    return true;
}

bool TavikTimer::removeArquivosEstrangeiros(const QDir &pasta)
{
    static const char *const keep[] = {"tavik-service", "tavik.log",    "install-tavik",
                                       "nuvelto",       "getTest.json", "getConfig.json"};
    // Links are listed as entries of their own and never followed: a link is removed as a file.
    QFileInfoList entries = pasta.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.size() < b.size(); });
    bool result = true;
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        bool kept = false;
        for (const char *word : keep)
            kept = kept || name.contains(QLatin1String(word));
        if (kept)
            continue;
        const QString path = pasta.filePath(name);
        if (entry.isSymLink() || !entry.isDir()) {
            if (result)
                result = CTavik::deleteFile(path);
            m_log->escrever(LogTavik::InfoLevel, "Excluindo arquivo: " + name);
        } else if (name == "Logs" || name == "temp") {
            if (!removeArquivosEstrangeiros(QDir(path)))
                result = false;
        } else if (name != "bin") {
            m_log->escrever(LogTavik::InfoLevel, "Excluindo diretorio: " + name);
            if (result)
                result = CTavik::deleteFolder(path);
        }
    }
    return result;
}
