#ifndef TAVIKTIMER_H
#define TAVIKTIMER_H

#include "logtavik.h"

#include <QDir>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class EnvioColeta;
class TavikComm;
class TavikThread;

// The main loop of the agent service: one repeating timer on the main thread whose expiry runs
// one tick: the manager exchange, the module runs (ExecucaoModulos) with the collection upload
// (EnvioColeta) and the log upload, and the re-reading of the interval.
class TavikTimer : public QObject
{
    Q_OBJECT
public:
    // How long one module run may take before the module is killed with what it started.
    static const int MODULE_TIME_LIMIT_MS = 60 * 60 * 1000;

    explicit TavikTimer(QString folder);
    ~TavikTimer() override;

    void iniciarInstancias();
    void iniciarTimer();

    // Installs what waits in the module drop folder; stops the service for a new agent service
    // program, which the watchdog then puts in place (only while the watchdog runs; otherwise
    // the new program waits). Always true.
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

    // Manager exchange and configuration document.
    bool comunicarGerente();
    QString getApplicationUrl();
    QJsonObject getTest(TavikComm &comm);
    QJsonObject getConfig(TavikComm &comm);

    // Run interval.
    bool verificarPeriodicidade();
    void reiniciarTimer();

    // Module runs.
    bool verificarEIniciarQMutex();
    void definirDirModulo(QString pasta, QString nome);
    bool getMapa();
    bool verificarseModuloJaFoiExecutado(QString nome, QString hash);
    bool removeTavikAnterior();

    // Collection upload.
    bool enviarColeta();
    bool verificaForcarColeta();
    bool realizarEnviodeColeta();
    bool enviarColetaDiff();
    void registrarDataEnvioDeColeta();

    // Log upload.
    bool enviarLogs();
    bool realizarEnvioDeLogs(const QStringList &niveis);

signals:
    void finalizar();
    // At the start of every tick that runs.
    void tickIniciado();

public slots:
    void iniciarThread();
    // A forced-collection request: one tick at once, or right after the running one (requests
    // coalesce), whose collection upload sends the full collection as a forced one does.
    void solicitarColetaForcada();

private slots:
    void mslot();

private:
    friend class TestTavikService;
    friend class TestTick;
    friend class TestServiceDrop;

    // The self-update stop: the service ends, and the watchdog installs the new program and
    // starts it again.
    void pararParaAtualizacao();
    // A manager client for one exchange, with the address and credentials of the settings
    // store; false when no address is known.
    bool prepararCliente(TavikComm &comm);
    // One tick from the event loop, once, however often it is asked for before it starts.
    void scheduleTick();
    QJsonObject lerConfiguracao() const;
    // The collection upload stage of this tick.
    EnvioColeta envioColeta();
    // Stores the address of a new configuration, unless the settings no longer hold the one
    // this tick started with.
    void guardarEndereco(const QString &address);
    // Writes a document received from the manager; logs a write that failed.
    void saveDocument(const QJsonObject &document, const QString &path, bool ownerOnly);

    QTimer *m_timer = nullptr;
    QMutex *m_mutex = nullptr;
    TavikThread *m_thread = nullptr;
    QString m_mainFolder;
    QString m_dirProgram;
    QString m_applicationDirPath;
    LogTavik *m_log;
    qint32 m_periodicidadeExecucao = 0;
    qint32 m_periodicidadeExecucaoAnterior = 0;
    // A tick never starts inside another one (a stage may wait in a local event loop); one
    // asked for meanwhile runs once, right after it.
    bool m_tickRunning = false;
    bool m_tickPending = false;
    // The run lock as verificarEIniciarQMutex left it for the module pass.
    bool m_travaTomada = false;
    // A forced collection asked for the next tick, and the one the running tick carries out.
    bool m_coletaForcadaPedida = false;
    bool m_coletaForcada = false;
    // The settings' manager address when this tick's exchange began.
    QString m_enderecoDoCiclo;
    bool m_enderecoDoCicloLido = false;
};

#endif // TAVIKTIMER_H
