#include "estadoagente.h"

#include "ctavik.h"
#include "logtavik.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSettings>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

const QString ChavesAgente::organizacao = QStringLiteral("Kestralon");
const QString ChavesAgente::aplicacao = QStringLiteral("Tavik");
const QString ChavesAgente::mainFolder = QStringLiteral("mainFolder");
const QString ChavesAgente::applicationUrl = QStringLiteral("applicationUrl");
const QString ChavesAgente::enviaColeta = QStringLiteral("enviaColeta");
const QString ChavesAgente::enviaColetaDiff = QStringLiteral("enviaColetaDiff");
const QString ChavesAgente::dataColetaEnviada = QStringLiteral("dataColetaEnviada");
const QString ChavesAgente::gerenteColetaEnviada = QStringLiteral("gerenteColetaEnviada");

QVariant ChavesAgente::ler(const QString &key, bool *lido)
{
    const QSettings settings(QSettings::SystemScope, organizacao, aplicacao);
    // The settings library's status also turns to an access error once a write of this process
    // was refused (it keeps that write pending), while every value still reads: whether the
    // store can be read is judged by the file itself and by the parse.
    const QFileInfo info(settings.fileName());
    QFile file(settings.fileName());
    const bool ok = settings.status() != QSettings::FormatError &&
                    (!info.exists() || (info.isFile() && file.open(QIODevice::ReadOnly)));
    if (lido)
        *lido = ok;
    return ok ? settings.value(key) : QVariant();
}

bool ChavesAgente::gravar(const QString &key, const QVariant &value, LogTavik *log)
{
    QMap<QString, QVariant> values;
    values.insert(key, value);
    if (CTavik::setValueToRegistry(organizacao, aplicacao, values))
        return true;
    if (log)
        log->escrever(LogTavik::ErrorLevel,
                      QStringLiteral("Falha ao gravar ") + key + QStringLiteral(" no registro \"") +
                          CTavik::registryFileName(organizacao, aplicacao) + QStringLiteral("\"."));
    return false;
}

bool ChavesAgente::diferencaDevida(const QString &mainFolder, bool *lido)
{
    bool ok = false;
    const QVariant mark = ler(enviaColetaDiff, &ok);
    bool owed = false;
    if (ok && mark.isValid()) {
        owed = mark.toBool();
    } else if (ok) {
        // A collector that kept no mark had its difference sent with every owed full
        // collection: such a file is owed for as long as that collection is.
        owed = ler(enviaColeta, &ok).toBool() &&
               QFileInfo(mainFolder + QStringLiteral("/coletaDiff.json")).isFile();
    }
    if (lido)
        *lido = ok;
    return ok && owed;
}

TravaEstado::TravaEstado(const QString &mainFolder, int esperaMs)
{
    const QByteArray path = QFile::encodeName(mainFolder);
    // The folder itself is locked: no file of its own to create, to leave behind or to plant.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        m_erro = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_erro = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        if (clock.elapsed() >= esperaMs) {
            m_erro = QStringLiteral("outro programa do agente a mantém há mais de %1 segundos")
                         .arg(esperaMs / 1000);
            break;
        }
        QThread::msleep(20);
    }
    ::close(fd);
}

TravaEstado::~TravaEstado()
{
    if (m_fd >= 0)
        ::close(m_fd);
}
