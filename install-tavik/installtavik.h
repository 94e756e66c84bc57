#ifndef INSTALLTAVIK_H
#define INSTALLTAVIK_H

#include "tavik_computer.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class ConsoleObject;
class LogTavik;
class TavikComm;

// The installer: one command per run (install, configure, uninstall, update from the module drop
// folder, forced-collection request), chosen from the command line. Its exit code tells the
// outcome: 0 when the command did what it says, 1 when it failed, 2 when the usage text was
// written.
class InstallTavik : public QObject
{
    Q_OBJECT
public:
    enum Comando { Instalar, Desinstalar, Configurar, Atualizar, ForcarColeta, Uso };
    enum CodigoSaida { Sucesso = 0, Falha = 1, UsoIncorreto = 2 };

    explicit InstallTavik(QObject *parent = nullptr);
    ~InstallTavik() override;

    // The argument map of the first argc elements of argv; *completo tells whether it is a
    // complete install call, whose map is then also kept as the installer's argument map.
    QMap<QString, QString> validaParametros(QStringList argv, int argc, bool *completo);
    // The command a validated command line asks for.
    static Comando escolherComando(const QMap<QString, QString> &argumentos, bool completo);
    static QByteArray textoDeUso();
    // Whether uninstall may empty folder: never an empty path (which names the working folder)
    // nor the root of the file system, directly or through links.
    static bool pastaPodeSerEsvaziada(const QString &folder);
    // Overwrites the value of every "-pass=" argument in the process's own argument memory, so
    // that other users no longer read the password in /proc/<pid>/cmdline; call it first, once
    // the arguments have been read.
    static void apagarSenha(int argc, char **argv);
    void parametrosIncorretos();

    QMap<QString, QString> getArgumentos() const { return m_argumentos; }
    void setArgumentos(QMap<QString, QString> argumentos) { m_argumentos = argumentos; }
    QString getMainFolder() const { return m_mainFolder; }
    int getCodigoSaida() const { return m_codigoSaida; }

    // The commands; each returns whether it did what it says (configure: false when it wrote
    // the usage text instead, or when the settings store refused the change).
    bool install();
    bool configurar(const QMap<QString, QString> &argumentos);
    bool forcaColeta();
    bool uninstall();
    bool updateService();

signals:
    void finished();

public slots:
    void run(QStringList argv, int argc);

private:
    static void imprimir(const QString &text);
    // A settings write or removal the store refused: texto, the settings file, as an Error line
    // and on the console.
    void registroRecusado(const QString &texto);
    bool esvaziarPastaPrincipal();
    // Ends the watchdog and waits until it has: TERM, then by force after a bound. False when
    // it still runs.
    bool finalizarPevrin(const ConsoleObject &console);
    // Looks for the agent's processes again once the service is down and ends them (TERM, then
    // by force); false, with an Error line, when some still run after a few looks.
    bool finalizarRestantes();
    // One write of the connection settings, under the agent's state lock.
    bool gravarConfiguracoes(const QMap<QString, QVariant> &settings);

    LogTavik *m_log = nullptr;
    QMap<QString, QString> m_argumentos;
    TavikComm *m_comm = nullptr;
    TAVIK_Computer m_computer;
    QString m_mainFolder;
    int m_codigoSaida = Sucesso;
};

#endif // INSTALLTAVIK_H
