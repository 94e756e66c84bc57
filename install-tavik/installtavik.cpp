#include "installtavik.h"

#include "consoleobject.h"
#include "ctavik.h"
#include "estadoagente.h"
#include "logtavik.h"
#include "qtservice.h"
#include "tavik_comm.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

const QString kServico = QStringLiteral("tavik-service");
const QString kInitStart = QStringLiteral("/etc/init.d/tavik3 start");
const QString kInitStop = QStringLiteral("/etc/init.d/tavik3 stop");
const int kEscritaColetaMs = 3000;
// How long uninstall waits for the watchdog to end after its TERM: longer than the longest step
// of a pass, a command line of 30 seconds and the 5 more that ending it may take.
const int kFimPevrinMs = 40000;
// After the forced end: how long the killed watchdog may take to be gone.
const int kFimForcadoMs = 5000;
// The last look for the agent's processes once the service is down: how long each may take to
// end after its TERM, and how many looks end what is found before uninstall gives up.
const int kFimRestantesMs = 5000;
const int kBuscasRestantes = 3;

// Whether the process at the other end of a connected local socket runs as root.
bool peerIsRoot(qintptr descriptor)
{
    ucred peer;
    socklen_t length = sizeof(peer);
    return descriptor >= 0 &&
           ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) ==
               0 &&
           peer.uid == 0;
}

bool mantidoNaDesinstalacao(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..") ||
           name == QLatin1String("bin") || name.contains(QLatin1String("install-tavik")) ||
           name.contains(QLatin1String("Logs")) || name.contains(QLatin1String("tavik.log"));
}

} // namespace

InstallTavik::InstallTavik(QObject *parent) : QObject(parent)
{
    const bool versaoGravada = CTavik::salvarVersao(QStringLiteral("install-tavik"));
    m_mainFolder = CTavik::mainFolder();
    m_log = new LogTavik(QStringLiteral("Install Tavik"), m_mainFolder + QStringLiteral("/Logs"));
    if (!QFileInfo::exists(m_mainFolder))
        CTavik::createFolder(m_mainFolder);
    if (!versaoGravada)
        m_log->escrever(
            LogTavik::ErrorLevel,
            QStringLiteral("Falha ao gravar a versão do instalador no registro \"") +
                CTavik::registryFileName(ChavesAgente::organizacao, ChavesAgente::aplicacao) +
                QStringLiteral("\"."));
}

InstallTavik::~InstallTavik()
{
    delete m_comm;
    delete m_log;
}

QMap<QString, QString> InstallTavik::validaParametros(QStringList argv, int argc, bool *completo)
{
    QMap<QString, QString> argumentos;
    const int count = qMin(argc, argv.size());
    for (int i = 0; i < count; ++i) {
        const QString &argument = argv.at(i);
        // The value is everything after the first "=": a password may hold "=" itself (base64
        // ones often end so).
        const int equals = argument.indexOf(QLatin1Char('='));
        if (argument.startsWith(QLatin1Char('-')) && equals > 0)
            argumentos.insert(argument.mid(1, equals - 1), argument.mid(equals + 1));
        else if (argument.startsWith(QLatin1Char('-')))
            argumentos.insert(QStringLiteral("default"), argument.mid(1));
    }
    const bool complete = argumentos.contains(QStringLiteral("host")) &&
                          argumentos.contains(QStringLiteral("user")) &&
                          argumentos.contains(QStringLiteral("pass")) &&
                          !argumentos.contains(QStringLiteral("default"));
    if (completo)
        *completo = complete;
    if (complete)
        m_argumentos = argumentos;
    return argumentos;
}

InstallTavik::Comando InstallTavik::escolherComando(const QMap<QString, QString> &argumentos,
                                                    bool completo)
{
    if (completo)
        return Instalar;
    const auto word = argumentos.constFind(QStringLiteral("default"));
    if (word == argumentos.constEnd())
        return Uso;
    if (*word == QLatin1String("uninstall"))
        return Desinstalar;
    if (*word == QLatin1String("configure"))
        return Configurar;
    if (*word == QLatin1String("updateService"))
        return Atualizar;
    if (*word == QLatin1String("forcaColeta"))
        return ForcarColeta;
    return Uso;
}

void InstallTavik::run(QStringList argv, int argc)
{
    delete m_comm;
    m_comm = new TavikComm(QStringLiteral("Install Tavik"), m_mainFolder);
    bool completo = false;
    const QMap<QString, QString> argumentos = validaParametros(argv, argc, &completo);
    bool ok = false;
    switch (escolherComando(argumentos, completo)) {
    case Instalar:
        ok = install();
        m_codigoSaida = ok ? Sucesso : Falha;
        break;
    case Desinstalar:
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Desinstalando tavik!"));
        ok = uninstall();
        m_codigoSaida = ok ? Sucesso : Falha;
        break;
    case Configurar:
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Configuração do agente."));
        ok = configurar(argumentos);
        // Without any option configure writes the usage text; otherwise it fails only when the
        // settings store refused the change.
        m_codigoSaida = ok ? Sucesso : argumentos.size() <= 1 ? UsoIncorreto : Falha;
        break;
    case Atualizar:
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Atualizando tavik!"));
        ok = updateService();
        m_codigoSaida = ok ? Sucesso : Falha;
        break;
    case ForcarColeta:
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Forçando coleta!"));
        ok = forcaColeta();
        m_codigoSaida = ok ? Sucesso : Falha;
        break;
    case Uso:
        parametrosIncorretos();
        m_codigoSaida = UsoIncorreto;
        break;
    }
    emit finished();
}

QByteArray InstallTavik::textoDeUso()
{
    return QStringLiteral(
               "\nInstalador do Dodare Tavik.\n\n"
               "Parametros incorretos/incompletos. (<obrigatorios> [opcional])\n\n"
               "Instalação: <-host=url_gerente> <-user=usuario> <-pass=senha>\n"
               "Desinstalar: <-uninstall>\n"
               "Configurar: <-configure> [-user=usuario] [-pass=senha] [-host=url_gerente]\n\n"
               "  -host=url_gerente       url_gerente: Caminho para a aplicação do gerente.\n"
               "  -user=usuario           usuario: usuário de login no gerente.\n"
               "  -pass=senha             senha: senha de login no gerente\n")
        .toUtf8();
}

void InstallTavik::parametrosIncorretos()
{
    imprimir(QString::fromUtf8(textoDeUso()));
}

void InstallTavik::apagarSenha(int argc, char **argv)
{
    static const char kOpcao[] = "-pass=";
    const size_t prefixo = sizeof kOpcao - 1;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strncmp(argv[i], kOpcao, prefixo) == 0)
            std::memset(argv[i] + prefixo, 'x', std::strlen(argv[i] + prefixo));
    }
}

void InstallTavik::registroRecusado(const QString &texto)
{
    const QString text =
        texto + QStringLiteral(" \"") +
        CTavik::registryFileName(ChavesAgente::organizacao, ChavesAgente::aplicacao) +
        QStringLiteral("\".");
    m_log->escrever(LogTavik::ErrorLevel, text);
    imprimir(text + QLatin1Char('\n'));
}

void InstallTavik::imprimir(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

bool InstallTavik::install()
{
    imprimir(QStringLiteral(" - - INSTALL TAVIK - -\n"));
    m_comm->setUrlGerente(m_argumentos.value(QStringLiteral("host")));
    m_comm->setUsuario(m_argumentos.value(QStringLiteral("user")));
    m_comm->setPassword(m_argumentos.value(QStringLiteral("pass")));

    imprimir(QStringLiteral("Realizando login...\n"));
    bool ok = false;
    const QJsonObject login = m_comm->login(&ok);
    if (!ok) {
        const QString error = login.value(QStringLiteral("error")).toString();
        imprimir(QStringLiteral("Nao foi possivel realizar o login.\n"));
        imprimir(QStringLiteral("  Código: ") +
                 login.value(QStringLiteral("codestatus")).toString() + QLatin1Char('\n'));
        imprimir(QStringLiteral("  ") + error + QLatin1Char('\n'));
        m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha no login: ") + error);
        return false;
    }
    imprimir(QStringLiteral("Login realizado com sucesso...\n"));
    m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Login realizado com sucesso!"));

    QJsonObject body;
    body.insert(QStringLiteral("computador"), m_computer.toJsonObject());
    imprimir(QStringLiteral("Pegando informações do gerente...\n"));
    m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Pegando informações do gerente..."));
    const QJsonObject result = m_comm->comm(QStringLiteral("/ws/neo/config"), &ok, body, true, 10);
    if (!ok) {
        const QString text = QStringLiteral("Falha ao pegar configurações: ") +
                             result.value(QStringLiteral("error")).toString();
        imprimir(text + QLatin1Char('\n'));
        m_log->escrever(LogTavik::ErrorLevel, text);
        return false;
    }

    const QJsonObject reply = result.value(QStringLiteral("reply")).toObject();
    const QJsonObject agent = reply.value(QStringLiteral("agentcomputer")).toObject();
    m_comm->setUrlGerente(agent.value(QStringLiteral("applicationUrl")).toString());
    CTavik::createFolder(m_mainFolder);
    QMap<QString, QVariant> settings;
    settings.insert(QStringLiteral("password"), m_comm->getPassword());
    settings.insert(QStringLiteral("usuario"), m_comm->getUsuario());
    settings.insert(ChavesAgente::mainFolder, m_mainFolder);
    settings.insert(ChavesAgente::applicationUrl, m_comm->getUrlGerente());
    // Without its settings the agent would log in with an empty user and password: the
    // enrolment ends here.
    if (!gravarConfiguracoes(settings)) {
        registroRecusado(QStringLiteral("Falha ao salvar as configurações no registro"));
        return false;
    }
    imprimir(QStringLiteral("Sucesso, salvando configurações em arquivo...\n"));
    m_log->escrever(LogTavik::InfoLevel,
                    QStringLiteral("Sucesso! Salvando configurações em arquivo..."));
    CTavik::setJsonToFile(reply, m_mainFolder + QStringLiteral("/getConfig.json"), true);

    const QJsonObject metodo = agent.value(QStringLiteral("metodoDownload")).toObject();
    m_comm->setFtpPass(metodo.value(QStringLiteral("senha")).toString());
    m_comm->setFtpUser(metodo.value(QStringLiteral("usuario")).toString());
    m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Verificando serviço..."));
    imprimir(QStringLiteral("Verificando serviço...\n"));
    QString remotePath = metodo.value(QStringLiteral("path")).toString();
    if (!remotePath.endsWith(QLatin1Char('/')))
        remotePath += QLatin1Char('/');
    remotePath += kServico;

    // The program runs as root: it is installed only when its MD5 is the module list's hash,
    // and it shows under its name only once verified.
    const QString programa = m_mainFolder + QStringLiteral("/") + kServico;
    const QString esperado = CTavik::moduleHashes(reply).value(kServico);
    bool baixado = false;
    if (esperado.isEmpty()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        QStringLiteral("Sem hash de tavik-service na lista de módulos: o serviço "
                                       "não é instalado sem verificação."));
    } else {
        QTemporaryDir staging(TavikComm::stagingTemplate(m_mainFolder));
        if (staging.isValid() &&
            m_comm->fileDownload(metodo.value(QStringLiteral("tipo")).toString(),
                                 metodo.value(QStringLiteral("url")).toString(), remotePath,
                                 staging.path())) {
            const QString baixadoEm = staging.filePath(kServico);
            const QFileInfo arquivo(baixadoEm);
            baixado = arquivo.isFile() && !arquivo.isSymLink() && arquivo.size() > 0 &&
                      CTavik::fileMd5(baixadoEm) == esperado &&
                      std::rename(QFile::encodeName(baixadoEm).constData(),
                                  QFile::encodeName(programa).constData()) == 0;
        }
    }

    if (!baixado) {
        imprimir(QStringLiteral("Falha ao baixar arquivo.\n"));
        m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao baixar o serviço..."));
        uninstall();
        return false;
    }
    imprimir(QStringLiteral("Iniciando serviço...\n"));
    int exitCode = -1;
    imprimir(ConsoleObject()(kInitStart, 30000, &exitCode));
    return exitCode == 0;
}

bool InstallTavik::configurar(const QMap<QString, QString> &argumentos)
{
    if (argumentos.size() <= 1) {
        parametrosIncorretos();
        return false;
    }
    QMap<QString, QVariant> settings;
    const auto host = argumentos.constFind(QStringLiteral("host"));
    if (host != argumentos.constEnd()) {
        settings.insert(ChavesAgente::applicationUrl, *host);
        // The address is stored as typed; a password in it is shown to nobody.
        const QString shown = TavikComm::withoutPassword(*host);
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Host alterado para ") + shown);
        imprimir(QStringLiteral("Url alterada para \"") + shown + QStringLiteral("\"\n"));
    }
    const auto user = argumentos.constFind(QStringLiteral("user"));
    if (user != argumentos.constEnd()) {
        settings.insert(QStringLiteral("usuario"), *user);
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Usuário alterado para ") + *user);
        imprimir(QStringLiteral("Usuário alterado para \"") + *user + QStringLiteral("\"\n"));
    }
    const auto pass = argumentos.constFind(QStringLiteral("pass"));
    if (pass != argumentos.constEnd()) {
        settings.insert(QStringLiteral("password"), *pass);
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Senha alterada."));
        imprimir(QStringLiteral("Senha alterada.\n"));
    }
    if (settings.isEmpty())
        return true;
    if (!gravarConfiguracoes(settings)) {
        imprimir(QStringLiteral("\n"));
        registroRecusado(QStringLiteral("Falha ao atualizar o registro"));
        return false;
    }
    imprimir(QStringLiteral("\nRegistro atualizado.\n\n"));
    return true;
}

bool InstallTavik::gravarConfiguracoes(const QMap<QString, QVariant> &settings)
{
    // Under the agent's state lock: a tick of the running service that is storing the address of
    // the configuration it got sees this change and keeps it. A lock that cannot be had (no main
    // folder yet, another program holding it too long) does not stop the change.
    const TravaEstado trava(m_mainFolder);
    return CTavik::setValueToRegistry(ChavesAgente::organizacao, ChavesAgente::aplicacao, settings);
}

bool InstallTavik::forcaColeta()
{
    // The service listens in the runtime folder, whatever TMPDIR says; a folder that anyone but
    // root could have made is not asked.
    QLocalSocket socket;
    const QString pasta = QtServiceController::runtimeFolder();
    if (!pasta.isEmpty() && QtServiceController::runtimeFolderReady(false, nullptr)) {
        socket.setServerName(pasta + QStringLiteral("TavikDaemon"));
        socket.connectToServer(QIODevice::ReadWrite);
    }
    if (!socket.isOpen()) {
        m_log->escrever(LogTavik::ErrorLevel,
                        QStringLiteral("Não foi possível conectar ao server."));
        return false;
    }
    // Only the agent service, which runs as root, is told to collect.
    if (!peerIsRoot(socket.socketDescriptor())) {
        socket.abort();
        m_log->escrever(LogTavik::ErrorLevel,
                        QStringLiteral("Não foi possível conectar ao server: o server não "
                                       "pertence ao root."));
        return false;
    }
    const QByteArray pedido("Coletar");
    bool enviado = socket.write(pedido) == pedido.size();
    socket.flush();
    // Bytes that the flush handed over already need no wait.
    enviado =
        enviado && (socket.bytesToWrite() == 0 || socket.waitForBytesWritten(kEscritaColetaMs));
    if (!enviado)
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Falha ao enviar sinal de coleta."));
    socket.close();
    m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Sinal para forçar coleta enviado."));
    return enviado;
}

namespace {

// The agent's processes that uninstall ends: those of every program of the main folder but the
// installer's own copies, which stay there.
QMap<qint64, QString> processosDoAgente(const QString &mainFolder)
{
    QMap<qint64, QString> found = CTavik::findAgentProcesses(mainFolder);
    for (auto it = found.begin(); it != found.end();) {
        if (it.value().contains(QLatin1String("install-tavik")))
            it = found.erase(it);
        else
            ++it;
    }
    return found;
}

} // namespace

bool InstallTavik::uninstall()
{
    const ConsoleObject console;
    // Only the agent's own processes are ended (the process lookup): neither a process that
    // merely names the agent in its command line (an editor, a grep) nor a namesake of another
    // user or container.
    // The watchdog goes first, and is waited for: left running, or ending a pass it was in, it
    // would start the agent service again through the init script.
    bool ok = finalizarPevrin(console);
    // The service and the modules together: a module that ends lets the service's tick end at
    // once, and a stopping service starts no further module.
    CTavik::signalProcesses(processosDoAgente(m_mainFolder).keys(), SIGTERM);
    imprimir(QStringLiteral("Parando serviço..."));
    imprimir(console(kInitStop));
    for (const qint64 pid : CTavik::findProcIds(kServico.toUtf8(), m_mainFolder)) {
        const QString id = QString::number(pid);
        qDebug() << id;
        console(QStringLiteral("kill -9 ") + CTavik::shellQuote(id));
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Tavik-service interrompido."));
    }
    // Whatever a tick or a pass started meanwhile (a watchdog, a collector) is ended now that
    // nothing is left to start another one: the settings and files go only after it.
    ok = finalizarRestantes() && ok;
    // The files go even when the settings stay: the agent is stopped either way.
    const bool registroLimpo =
        CTavik::removeRegistry(ChavesAgente::organizacao, ChavesAgente::aplicacao);
    if (!registroLimpo) {
        imprimir(QStringLiteral("\n"));
        registroRecusado(QStringLiteral("Falha ao limpar o registro"));
    }
    if (!pastaPodeSerEsvaziada(m_mainFolder)) {
        const QString text = QStringLiteral("Pasta principal recusada, nada foi excluído: \"") +
                             m_mainFolder + QLatin1Char('"');
        m_log->escrever(LogTavik::ErrorLevel, text);
        imprimir(QLatin1Char('\n') + text + QLatin1Char('\n'));
        return false;
    }
    ok = esvaziarPastaPrincipal() && registroLimpo && ok;
    imprimir(ok ? QStringLiteral("\nTavik desinstalado com sucesso.\n")
                : QStringLiteral("\nFalha ao desinstalar o Tavik: veja o log de erros.\n"));
    return ok;
}

bool InstallTavik::finalizarPevrin(const ConsoleObject &console)
{
    const QByteArray pevrin("pevrin");
    CTavik::signalProcesses(CTavik::findProcIds(pevrin, m_mainFolder), SIGTERM);
    // A pass under way ends before the watchdog does; one that does not end within the bound
    // is ended by force.
    QElapsedTimer clock;
    clock.start();
    while (!CTavik::findProcIds(pevrin, m_mainFolder).isEmpty() && clock.elapsed() < kFimPevrinMs)
        QThread::msleep(100);
    const QList<qint64> restantes = CTavik::findProcIds(pevrin, m_mainFolder);
    if (restantes.isEmpty())
        return true;
    for (const qint64 pid : restantes)
        console(QStringLiteral("kill -9 ") + CTavik::shellQuote(QString::number(pid)));
    m_log->escrever(LogTavik::InfoLevel,
                    QStringLiteral("pevrin não terminou a tempo e foi finalizado à força."));
    clock.restart();
    while (!CTavik::findProcIds(pevrin, m_mainFolder).isEmpty() && clock.elapsed() < kFimForcadoMs)
        QThread::msleep(100);
    if (CTavik::findProcIds(pevrin, m_mainFolder).isEmpty())
        return true;
    m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao finalizar pevrin."));
    return false;
}

bool InstallTavik::finalizarRestantes()
{
    QMap<qint64, QString> restantes = processosDoAgente(m_mainFolder);
    for (int busca = 0; busca < kBuscasRestantes && !restantes.isEmpty(); ++busca) {
        for (auto it = restantes.constBegin(); it != restantes.constEnd(); ++it)
            m_log->escrever(LogTavik::InfoLevel,
                            QStringLiteral("Finalizando ") + it.value() +
                                QStringLiteral(" (processo %1).").arg(it.key()));
        CTavik::signalProcesses(restantes.keys(), SIGTERM);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kFimRestantesMs) {
            restantes = processosDoAgente(m_mainFolder);
            if (restantes.isEmpty())
                break;
            QThread::msleep(100);
        }
        CTavik::signalProcesses(restantes.keys(), SIGKILL);
        QThread::msleep(200);
        restantes = processosDoAgente(m_mainFolder);
    }
    if (restantes.isEmpty())
        return true;
    QStringList nomes;
    for (auto it = restantes.constBegin(); it != restantes.constEnd(); ++it)
        nomes << it.value() + QStringLiteral(" (%1)").arg(it.key());
    m_log->escrever(LogTavik::ErrorLevel,
                    QStringLiteral("Processos do agente ainda em execução após a desinstalação: ") +
                        nomes.join(QStringLiteral(", ")));
    return false;
}

bool InstallTavik::pastaPodeSerEsvaziada(const QString &folder)
{
    return !folder.isEmpty() && QDir::cleanPath(folder) != QLatin1String("/") &&
           QFileInfo(folder).canonicalFilePath() != QLatin1String("/");
}

// Deletes every entry of the main folder but the kept ones; false when one could not be
// deleted.
bool InstallTavik::esvaziarPastaPrincipal()
{
    bool ok = true;
    const QFileInfoList entries = QDir(m_mainFolder)
                                      .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System,
                                                     QDir::Size | QDir::Reversed);
    for (const QFileInfo &entry : entries) {
        if (mantidoNaDesinstalacao(entry.fileName()))
            continue;
        const QString path = entry.absoluteFilePath();
        // A link is removed as a link: what it points to lies outside the main folder.
        const bool deleted = entry.isDir() && !entry.isSymLink() ? CTavik::deleteFolder(path)
                                                                 : CTavik::deleteFile(path);
        if (!deleted) {
            m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao excluir ") + path);
            ok = false;
        }
    }
    return ok;
}

bool InstallTavik::updateService()
{
    m_log->escrever(LogTavik::InfoLevel,
                    QStringLiteral("Verificando a existência de módulos na pasta temporária."));
    const QMap<QString, QString> hashes = CTavik::moduleHashes(
        CTavik::getJsonFromFile(m_mainFolder + QStringLiteral("/getConfig.json")));
    const QString pastaTemporaria = m_mainFolder + QStringLiteral("/temp");
    const ConsoleObject console;
    bool servicoParado = false;
    bool ok = true;
    for (const QFileInfo &entry : CTavik::listDropFolder(pastaTemporaria)) {
        const QString name = entry.fileName();
        if (name.contains(QLatin1String("install-tavik")))
            continue;
        const QString novo = pastaTemporaria + QLatin1Char('/') + name;
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Módulo \"") + novo +
                                                 QStringLiteral("\" encontrado para atualização."));
        const bool listado = hashes.contains(name);
        if (listado && CTavik::fileMd5(novo) != hashes.value(name)) {
            // A failed download: never installed, and not offered to the next consumer.
            m_log->escrever(LogTavik::ErrorLevel,
                            QStringLiteral("Hash MD5 de ") + name +
                                QStringLiteral(" difere do esperado; arquivo excluído da pasta "
                                               "temporária."));
            CTavik::deleteFile(novo);
            ok = false;
            continue;
        }
        if (name.contains(kServico)) {
            m_log->escrever(LogTavik::InfoLevel,
                            QStringLiteral("Parando serviço para atualização."));
            console(kInitStop);
            servicoParado = true;
        }
        QThread::sleep(3);
        const QString antigo = m_mainFolder + QLatin1Char('/') + name;
        // A new module is never installed by this command: it waits for the other consumers.
        if (!QFileInfo::exists(antigo))
            continue;
        // The old copy goes and the new one arrives in one step, so the main folder never lacks
        // the program and a failed copy leaves the old one in place.
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Excluindo versão antiga de ") + name);
        QThread::sleep(1);
        m_log->escrever(LogTavik::InfoLevel,
                        QStringLiteral("Copiando arquivo para ") + m_mainFolder);
        const bool substituido =
            CTavik::replaceFile(novo, antigo, listado ? hashes.value(name) : QString());
        QThread::sleep(1);
        if (!substituido) {
            m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao copiar ") + name +
                                                      QStringLiteral(" para ") + m_mainFolder);
            ok = false;
            continue;
        }
        if (!CTavik::deleteFile(novo)) {
            m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao excluir ") + name +
                                                      QStringLiteral(" da pasta temporária."));
            ok = false;
        }
    }
    if (servicoParado) {
        m_log->escrever(LogTavik::InfoLevel, QStringLiteral("Iniciando o serviço tavik."));
        int exitCode = -1;
        console(kInitStart, 30000, &exitCode);
        ok = ok && exitCode == 0;
    }
    return ok;
}
