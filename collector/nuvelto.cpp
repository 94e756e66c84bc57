#include "nuvelto.h"

#include "ctavik.h"
#include "estadoagente.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QVariant>

#include <cstdio>

#include <unistd.h>

namespace {

// Values that change between runs without the machine having changed: free space, clock
// speeds and interface addresses.
bool isIgnored(const QString &name)
{
    return name == QLatin1String("FreeSpace") || name == QLatin1String("clock") ||
           name == QLatin1String("CurrentClockSpeed") || name == QLatin1String("ipv4") ||
           name == QLatin1String("ipv6") || name == QLatin1String("MaxClockSpeed");
}

const QString kColeta = QStringLiteral("/coleta.json");
const QString kDiferenca = QStringLiteral("/coletaDiff.json");
// The owed difference with the positions of its list elements, which the document itself does
// not keep: the join of the next run needs them to tell the same element apart from another.
const QString kPosicoes = QStringLiteral("/coletaDiff.posicoes.json");
// In that form a reported list is an object holding, under this one key, the reported elements
// keyed by their index.
const QString kLista = QStringLiteral("[]");
const char *const kSecoes[] = {"coletasRetiradas", "coletasInseridas"};

QString registro()
{
    return CTavik::registryFileName(ChavesAgente::organizacao, ChavesAgente::aplicacao);
}

// The document form of a value of the positional form: every reported list back to the array of
// its elements in index order.
QJsonValue plano(const QJsonValue &value)
{
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue &element : value.toArray())
            array.append(plano(element));
        return array;
    }
    if (!value.isObject())
        return value;
    const QJsonObject object = value.toObject();
    if (object.size() == 1 && object.contains(kLista) && object.value(kLista).isObject()) {
        const QJsonObject elements = object.value(kLista).toObject();
        QMap<int, QJsonValue> ordered;
        for (auto it = elements.constBegin(); it != elements.constEnd(); ++it)
            ordered.insert(it.key().toInt(), plano(it.value()));
        QJsonArray array;
        for (const QJsonValue &element : ordered)
            array.append(element);
        return array;
    }
    QJsonObject plain;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        plain.insert(it.key(), plano(it.value()));
    return plain;
}

QJsonObject secoesPlanas(const QJsonObject &posicional)
{
    QJsonObject plain;
    for (const char *key : kSecoes) {
        const QString name = QString::fromLatin1(key);
        if (posicional.contains(name))
            plain.insert(name, plano(posicional.value(name)));
    }
    return plain;
}

// The two sections of a difference document, as far as they hold anything.
QJsonObject secoes(const QJsonObject &document)
{
    QJsonObject sections;
    for (const char *key : kSecoes) {
        const QJsonValue value = document.value(QLatin1String(key));
        if (value.isObject() && !value.toObject().isEmpty())
            sections.insert(QLatin1String(key), value);
    }
    return sections;
}

// Removes what writes of the collection documents that were cut off (a collector killed halfway)
// left beside them: temporary files named after the document and six characters.
void removerSobras(const QString &mainFolder, LogTavik &log)
{
    static const QRegularExpression sobra(QStringLiteral(
        "^(coleta\\.json|coletaDiff\\.json|coletaDiff\\.posicoes\\.json)\\.[A-Za-z0-9]{6}$"));
    const QFileInfoList entries =
        QDir(mainFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (!sobra.match(entry.fileName()).hasMatch())
            continue;
        const QString path = mainFolder + QLatin1Char('/') + entry.fileName();
        if (CTavik::deleteFile(path))
            log.escrever(LogTavik::InfoLevel,
                         QStringLiteral("Removido resto de gravação interrompida: ") + path);
    }
}

// A document written whole beside its final name, which it takes only on confirmar(): until
// then the document in place stays as it was, and a document never confirmed leaves nothing.
class DocumentoPreparado
{
public:
    explicit DocumentoPreparado(const QString &destino)
        : m_destino(destino), m_arquivo(destino + QStringLiteral(".XXXXXX"))
    {
        m_arquivo.setAutoRemove(true);
    }

    bool preparar(const QJsonObject &json)
    {
        if (json.isEmpty() || !m_arquivo.open())
            return false;
        const QFileDevice::Permissions permissions =
            QFileInfo::exists(m_destino) ? QFile::permissions(m_destino)
                                         : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther;
        const QByteArray bytes = QJsonDocument(json).toJson(QJsonDocument::Indented);
        m_pronto = m_arquivo.setPermissions(permissions) &&
                   m_arquivo.write(bytes) == bytes.size() && m_arquivo.flush() &&
                   ::fsync(m_arquivo.handle()) == 0;
        return m_pronto;
    }

    // The rename replaces a link in the document's place, never what it points to.
    bool confirmar()
    {
        if (!m_pronto)
            return false;
        m_arquivo.close();
        const bool done = std::rename(QFile::encodeName(m_arquivo.fileName()).constData(),
                                      QFile::encodeName(m_destino).constData()) == 0;
        if (done)
            m_arquivo.setAutoRemove(false);
        return done;
    }

private:
    QString m_destino;
    QTemporaryFile m_arquivo;
    bool m_pronto = false;
};

// One value of a difference the manager has not taken yet, joined with the same place of this
// run's difference. Objects join member by member; where both hold a single value only one can
// stay: the owed one when keepOwed (what was removed is the value before every change), else this
// run's (what was inserted is the value after them). In the positional form a reported list is an
// object keyed by index, so its elements join place by place like members, and any array is a
// single value. In the document form the positions are gone, and lists keep every element of
// both.
QJsonValue joinValue(const QJsonValue &owed, const QJsonValue &fresh, bool keepOwed,
                     bool posicional)
{
    if (fresh.isUndefined())
        return owed;
    if (owed.isUndefined())
        return fresh;
    if (owed.isObject() && fresh.isObject()) {
        QJsonObject joined = owed.toObject();
        const QJsonObject freshObject = fresh.toObject();
        for (auto it = freshObject.constBegin(); it != freshObject.constEnd(); ++it)
            joined.insert(it.key(),
                          joinValue(joined.value(it.key()), it.value(), keepOwed, posicional));
        return joined;
    }
    if (!posicional && owed.isArray() && fresh.isArray()) {
        QJsonArray joined = owed.toArray();
        for (const QJsonValue &element : fresh.toArray()) {
            if (!joined.contains(element))
                joined.append(element);
        }
        return joined;
    }
    return keepOwed ? owed : fresh;
}

// The difference since the last one the manager took: the owed sections joined with this run's.
QJsonObject joinDifferences(const QJsonObject &owed, const QJsonObject &fresh, bool posicional)
{
    QJsonObject joined;
    for (const char *key : kSecoes) {
        const QString name = QString::fromLatin1(key);
        const QJsonValue value = joinValue(owed.value(name), fresh.value(name),
                                           name == QLatin1String("coletasRetiradas"), posicional);
        if (value.isObject() && !value.toObject().isEmpty())
            joined.insert(name, value);
    }
    return joined;
}

} // namespace

Nuvelto::Nuvelto(QObject *parent) : QObject(nullptr), logNuvelto(nullptr), oColeta(nullptr)
{
    Q_UNUSED(parent)
    oColeta = new CColeta();
    // As every other program: no folder named means the default install folder, never the
    // file-system root.
    mainFolder = CTavik::mainFolder();
    CTavik::salvarVersao(QStringLiteral("nuvelto"));
    connect(this, &Nuvelto::iniciaConfiguracao, oColeta, &CColeta::configuraColetas);
    connect(this, &Nuvelto::iniciaColeta, oColeta, &CColeta::run);
    logNuvelto = new LogTavik(QStringLiteral("Nuvelto"), mainFolder + QStringLiteral("/Logs"));
}

Nuvelto::~Nuvelto()
{
    delete logNuvelto;
    delete oColeta;
}

void Nuvelto::run()
{
    emit iniciaConfiguracao();
    emit iniciaColeta();
    oColeta->waitToCollect();
    // Built once: the document written and the one compared are the same.
    const QJsonObject nova = oColeta->toJsonObject();
    if (nova.isEmpty()) {
        logNuvelto->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao realizar coleta."));
        emit finished();
        return;
    }
    registraColeta(nova);
    emit finished();
}

void Nuvelto::registraColeta(const QJsonObject &nova)
{
    const QString coletaPath = mainFolder + kColeta;
    const QString diffPath = mainFolder + kDiferenca;

    // The computer description of a difference runs tools: collected before the lock, which
    // the others wait for.
    m_computador = oColeta->getOComputer().toJsonObject();
    const auto forget = qScopeGuard([this] { m_computador = QJsonValue(QJsonValue::Undefined); });
    // The service reads and clears the marks under the same lock, and a collection run by hand
    // may meet one that the service started: neither ever sees the documents and their marks
    // halfway through a change.
    const TravaEstado trava(mainFolder);
    if (!trava.tomada()) {
        logNuvelto->escrever(LogTavik::ErrorLevel,
                             QStringLiteral("Falha ao obter a trava do estado da coleta em ") +
                                 mainFolder + QStringLiteral(": ") + trava.erro() +
                                 QStringLiteral("; a coleta anterior é mantida."));
        return;
    }
    removerSobras(mainFolder, *logNuvelto);
    // Without the marks nothing tells whether the difference in place is owed: it is neither
    // replaced nor joined blindly, and the previous documents stay.
    bool lido = false;
    ChavesAgente::diferencaDevida(mainFolder, &lido);
    if (!lido) {
        logNuvelto->escrever(LogTavik::ErrorLevel, QStringLiteral("Falha ao ler o registro \"") +
                                                       registro() +
                                                       QStringLiteral("\"; a coleta anterior é "
                                                                      "mantida."));
        return;
    }

    const QJsonObject antiga = CTavik::getJsonFromFile(coletaPath);
    // The previous document is replaced only after the difference and the flags are stored: a
    // run that ends early, or a difference that could not be written, leaves the old document,
    // so the next run finds the change again.
    bool diferencaGravada = true;
    if (antiga.isEmpty()) {
        // A first collection has nothing to differ from: a difference left from an earlier
        // life of the agent describes another machine state and is neither kept nor owed.
        if (!ChavesAgente::gravar(ChavesAgente::enviaColetaDiff, false, logNuvelto))
            return;
        for (const QString &path : {diffPath, mainFolder + kPosicoes}) {
            if (!CTavik::deleteFile(path))
                logNuvelto->escrever(
                    LogTavik::ErrorLevel,
                    QStringLiteral("Falha ao remover a diferença de coleta antiga: ") + path);
        }
    }
    if (antiga.isEmpty() || verificaColeta(antiga, nova, &diferencaGravada)) {
        // Without the flag the service would never send this change, and the new document
        // would hide it from the next run: the previous document stays.
        if (!ChavesAgente::gravar(ChavesAgente::enviaColeta, true, logNuvelto))
            return;
        logNuvelto->escrever(LogTavik::InfoLevel,
                             QStringLiteral("Novas informações prontas para o envio ao gerente."));
        // Nor may a difference that was not written be hidden by the new document.
        if (!diferencaGravada)
            return;
    } else {
        // Nothing new, yet a collection or difference the manager has not taken stays owed.
        logNuvelto->escrever(LogTavik::InfoLevel, QStringLiteral("Coleta sem alterações."));
        if (!ChavesAgente::ler(ChavesAgente::enviaColeta).toBool())
            ChavesAgente::gravar(ChavesAgente::enviaColeta, false);
    }
    if (!CTavik::setJsonToFile(nova, coletaPath))
        logNuvelto->escrever(LogTavik::ErrorLevel,
                             QStringLiteral("Falha ao gravar a coleta em: ") + coletaPath);
}

bool Nuvelto::verificaColeta(const QJsonObject &antiga, const QJsonObject &nova, bool *gravada)
{
    if (gravada)
        *gravada = true;
    // Compared with the positions of list elements kept; the document drops them.
    QJsonObject posicional;
    const struct
    {
        const QJsonObject &a;
        const QJsonObject &b;
        QString key;
    } passes[] = {{antiga, nova, QStringLiteral("coletasRetiradas")},
                  {nova, antiga, QStringLiteral("coletasInseridas")}};
    for (const auto &pass : passes) {
        QJsonObject difference;
        for (auto it = pass.a.constBegin(); it != pass.a.constEnd(); ++it) {
            if (it.key() == QLatin1String("computador"))
                continue;
            // A section that the other document lacks or holds as null is not compared.
            const QJsonValue other = pass.b.value(it.key());
            if (other.isNull() || other.isUndefined())
                continue;
            QJsonValue reported;
            if (compara(it.value(), other, reported, true)) {
                difference.insert(it.key(), reported);
                posicional.insert(pass.key, difference);
            }
        }
    }
    if (posicional.isEmpty())
        return false;

    const QString diffPath = mainFolder + kDiferenca;
    const QString posicoesPath = mainFolder + kPosicoes;
    // A difference the manager has not taken yet is not dropped: this one covers it too. Its
    // positional form joins list elements place by place; without one that matches it (a
    // difference of an older collector) its lists keep every element of both.
    const bool devida = ChavesAgente::diferencaDevida(mainFolder);
    bool comPosicoes = true;
    if (devida) {
        const QJsonObject owed = CTavik::getJsonFromFile(diffPath);
        const QJsonObject owedPosicional = CTavik::getJsonFromFile(posicoesPath);
        comPosicoes = !owedPosicional.isEmpty() && secoesPlanas(owedPosicional) == secoes(owed);
        if (comPosicoes)
            posicional = joinDifferences(owedPosicional, posicional, true);
        else
            posicional = joinDifferences(owed, secoesPlanas(posicional), false);
    }
    QJsonObject result = comPosicoes ? secoesPlanas(posicional) : posicional;
    result.insert(QStringLiteral("computador"), m_computador.isUndefined()
                                                    ? oColeta->getOComputer().toJsonObject()
                                                    : m_computador);

    // The new document takes its place only once its mark is stored, so a difference on disk is
    // never one the service thinks sent; until then the owed one stays whole.
    DocumentoPreparado documento(diffPath);
    DocumentoPreparado posicoes(posicoesPath);
    const bool preparado = documento.preparar(result);
    const bool posicoesPreparadas = preparado && comPosicoes && posicoes.preparar(posicional);
    if (!preparado) {
        logNuvelto->escrever(LogTavik::ErrorLevel,
                             QStringLiteral("Falha ao gravar a diferença de coleta em: ") +
                                 diffPath);
    } else if (ChavesAgente::gravar(ChavesAgente::enviaColetaDiff, true, logNuvelto)) {
        if (documento.confirmar()) {
            // A positional form that does not go with the new document must not stay beside it.
            if (!posicoesPreparadas || !posicoes.confirmar())
                CTavik::deleteFile(posicoesPath);
            return true;
        }
        logNuvelto->escrever(LogTavik::ErrorLevel,
                             QStringLiteral("Falha ao gravar a diferença de coleta em: ") +
                                 diffPath);
        // The document in place is the one before: it is owed only as much as it was.
        if (!devida)
            ChavesAgente::gravar(ChavesAgente::enviaColetaDiff, false, logNuvelto);
    }
    if (gravada)
        *gravada = false;
    return true;
}

bool Nuvelto::percorreColeta(const QJsonValue &a, const QJsonValue &b, QJsonValue &out)
{
    return compara(a, b, out, false);
}

bool Nuvelto::compara(const QJsonValue &a, const QJsonValue &b, QJsonValue &out, bool posicional)
{
    // b is undefined where it is absent: past the end of its array, or not an array at all.
    if (a.isNull() && !b.isNull()) {
        out = b;
        return true;
    }

    if (a.isObject()) {
        const QJsonObject objectA = a.toObject();
        const QJsonObject objectB = b.toObject();
        QJsonObject reported;
        bool differs = false;
        for (auto it = objectA.constBegin(); it != objectA.constEnd(); ++it) {
            if (isIgnored(it.key()))
                continue;
            const QJsonValue memberB =
                objectB.contains(it.key()) ? objectB.value(it.key()) : QJsonValue();
            QJsonValue member;
            if (compara(it.value(), memberB, member, posicional)) {
                differs = true;
                // An absent value is left out, while the object still differs.
                if (!member.isUndefined())
                    reported.insert(it.key(), member);
            }
        }
        if (differs)
            out = reported;
        return differs;
    }

    if (a.isArray()) {
        const QJsonArray arrayA = a.toArray();
        const QJsonArray arrayB = b.toArray();
        const bool bIsArray = b.isArray();
        QJsonArray reported;
        QJsonObject byPosition;
        bool differs = false;
        // Position by position: an element removed from the front shifts every later one.
        for (int i = 0; i < arrayA.size(); ++i) {
            const QJsonValue elementB =
                bIsArray && i < arrayB.size() ? arrayB.at(i) : QJsonValue(QJsonValue::Undefined);
            QJsonValue element;
            if (compara(arrayA.at(i), elementB, element, posicional)) {
                differs = true;
                const QJsonValue value = element.isUndefined() ? QJsonValue() : element;
                reported.append(value);
                byPosition.insert(QString::number(i), value);
            }
        }
        if (differs)
            out = posicional ? QJsonValue(QJsonObject{{kLista, byPosition}}) : QJsonValue(reported);
        return differs;
    }

    if (a.toVariant() == b.toVariant())
        return false;
    out = a;
    return true;
}
