#ifndef ESTADOAGENTE_H
#define ESTADOAGENTE_H

#include <QByteArray>
#include <QString>
#include <QVariant>

// The settings keys that more than one program of the agent reads or writes, under the store's
// own names (organisation "Kestralon", application "Tavik").
class LogTavik;

class ChavesAgente
{
public:
    ChavesAgente() = delete;

    static const QString organizacao;
    static const QString aplicacao;

    // The agent's folder (written at enrolment).
    static const QString mainFolder;
    // The manager's address (enrolment, configure, and every configuration the service gets).
    static const QString applicationUrl;
    // A full collection is owed: set by the collector, cleared by the service once the manager
    // took that very document.
    static const QString enviaColeta;
    // "coletaDiff.json" is owed, likewise.
    static const QString enviaColetaDiff;
    // The local date ("dd/MM/yyyy") of the last full collection the manager took.
    static const QString dataColetaEnviada;
    // The manager (address as the manager client keeps it, without a password) that took the
    // last upload; another address means a manager that has no full collection of this machine.
    static const QString gerenteColetaEnviada;

    // The value of key; *lido is false when the store exists but cannot be read, in which case
    // no value can be trusted (an invalid variant is returned).
    static QVariant ler(const QString &key, bool *lido = nullptr);
    // Writes one key and flushes; false when the store did not take it, which, given a log, is
    // said there as an Error line naming the key and the settings file.
    static bool gravar(const QString &key, const QVariant &value, LogTavik *log = nullptr);

    // Whether "coletaDiff.json" of mainFolder is owed to the manager: the mark when it is stored;
    // without one (a store left by a collector that wrote none), a difference file that stands
    // beside an owed full collection. *lido as for ler.
    static bool diferencaDevida(const QString &mainFolder, bool *lido = nullptr);
};

// The agent's state lock: an exclusive advisory lock (flock) on the main folder itself. The
// collector holds it while it reads the marks and writes the collection documents with them, the
// service while it reads the marks or clears one for the document it sent, configure while it
// changes the manager's address and the service while it records the address of a new
// configuration; so none of them ever acts on a state that another one is halfway through
// changing. The kernel drops it with the descriptor, so a process killed while holding it never
// leaves the others locked out. Only the agent's programs, all root, take it; the folder is root's.
class TravaEstado
{
public:
    // Holding it longer is a fault: none of the work done under it waits for the network.
    static const int ESPERA_PADRAO_MS = 15000;

    explicit TravaEstado(const QString &mainFolder, int esperaMs = ESPERA_PADRAO_MS);
    ~TravaEstado();
    TravaEstado(const TravaEstado &) = delete;
    TravaEstado &operator=(const TravaEstado &) = delete;

    bool tomada() const { return m_fd >= 0; }
    // Why it could not be taken.
    QString erro() const { return m_erro; }

private:
    int m_fd = -1;
    QString m_erro;
};

#endif // ESTADOAGENTE_H
