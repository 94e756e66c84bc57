#include "nuvelto.h"

#include "ctavik.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QVariant>

namespace {

// Values that change between runs without the machine having changed: free space, clock
// speeds and interface addresses.
bool isIgnored(const QString &name)
{
    return name == QLatin1String("FreeSpace") || name == QLatin1String("clock") ||
           name == QLatin1String("CurrentClockSpeed") || name == QLatin1String("ipv4") ||
           name == QLatin1String("ipv6") || name == QLatin1String("MaxClockSpeed");
}

const char *const kDiffOwed = "enviaColetaDiff";

bool setFlag(const char *key, bool value)
{
    QMap<QString, QVariant> values;
    values.insert(QString::fromLatin1(key), value);
    return CTavik::setValueToRegistry(QStringLiteral("Kestralon"), QStringLiteral("Tavik"), values);
}

bool flag(const char *key)
{
    return CTavik::getValueFromRegistry(QStringLiteral("Kestralon"), QStringLiteral("Tavik"),
                                        QString::fromLatin1(key))
        .toBool();
}

// One value of a difference the manager has not taken yet, joined with the same place of this
// run's difference. Objects join member by member and arrays keep every element of both (their
// positions were never kept); where both hold a single value only one can stay: the owed one
// when keepOwed (what was removed is the value before every change), else this run's (what was
// inserted is the value after them).
QJsonValue joinValue(const QJsonValue &owed, const QJsonValue &fresh, bool keepOwed)
{
    if (fresh.isUndefined())
        return owed;
    if (owed.isUndefined())
        return fresh;
    if (owed.isObject() && fresh.isObject()) {
        QJsonObject joined = owed.toObject();
        const QJsonObject freshObject = fresh.toObject();
        for (auto it = freshObject.constBegin(); it != freshObject.constEnd(); ++it)
            joined.insert(it.key(), joinValue(joined.value(it.key()), it.value(), keepOwed));
        return joined;
    }
    if (owed.isArray() && fresh.isArray()) {
        QJsonArray joined = owed.toArray();
        for (const QJsonValue &element : fresh.toArray()) {
            if (!joined.contains(element))
                joined.append(element);
        }
        return joined;
    }
    return keepOwed ? owed : fresh;
}

// The difference since the last one the manager took: the owed document joined with this run's.
QJsonObject joinDifferences(const QJsonObject &owed, QJsonObject fresh)
{
    for (const char *key : {"coletasRetiradas", "coletasInseridas"}) {
        const QString name = QString::fromLatin1(key);
        const QJsonValue joined = joinValue(owed.value(name), fresh.value(name),
                                            name == QLatin1String("coletasRetiradas"));
        if (joined.isObject() && !joined.toObject().isEmpty())
            fresh.insert(name, joined);
    }
    return fresh;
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
    const QString coletaPath = mainFolder + QStringLiteral("/coleta.json");
    const QString diffPath = mainFolder + QStringLiteral("/coletaDiff.json");
    const QJsonObject antiga = CTavik::getJsonFromFile(coletaPath);

    // The previous document is replaced only after the difference and the flags are stored: a
    // run that ends early, or a difference that could not be written, leaves the old document,
    // so the next run finds the change again.
    bool diferencaGravada = true;
    if (antiga.isEmpty() || verificaColeta(antiga, nova, &diferencaGravada)) {
        if (antiga.isEmpty()) {
            // A first collection has nothing to differ from: a difference left from an earlier
            // life of the agent describes another machine state and is neither kept nor owed.
            setFlag(kDiffOwed, false);
            if (!CTavik::deleteFile(diffPath))
                logNuvelto->escrever(
                    LogTavik::ErrorLevel,
                    QStringLiteral("Falha ao remover a diferença de coleta antiga: ") + diffPath);
        }
        // Without the flag the service would never send this change, and the new document
        // would hide it from the next run: the previous document stays.
        if (!setFlag("enviaColeta", true)) {
            logNuvelto->escrever(
                LogTavik::ErrorLevel,
                QStringLiteral("Falha ao gravar enviaColeta no registro \"") +
                    CTavik::registryFileName(QStringLiteral("Kestralon"), QStringLiteral("Tavik")) +
                    QStringLiteral("\"."));
            return;
        }
        logNuvelto->escrever(LogTavik::InfoLevel,
                             QStringLiteral("Novas informações prontas para o envio ao gerente."));
    } else {
        // Nothing new, yet a collection or difference the manager has not taken stays owed.
        logNuvelto->escrever(LogTavik::InfoLevel, QStringLiteral("Coleta sem alterações."));
        if (!flag("enviaColeta"))
            setFlag("enviaColeta", false);
    }
    if (!diferencaGravada) {
        logNuvelto->escrever(LogTavik::ErrorLevel,
                             QStringLiteral("Falha ao gravar a diferença de coleta em: ") +
                                 diffPath);
        return;
    }
    if (!CTavik::setJsonToFile(nova, coletaPath))
        logNuvelto->escrever(LogTavik::ErrorLevel,
                             QStringLiteral("Falha ao gravar a coleta em: ") + coletaPath);
}

bool Nuvelto::verificaColeta(const QJsonObject &antiga, const QJsonObject &nova, bool *gravada)
{
    if (gravada)
        *gravada = true;
    QJsonObject result;
    bool found = false;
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
            if (percorreColeta(it.value(), other, reported)) {
                difference.insert(it.key(), reported);
                result.insert(pass.key, difference);
                found = true;
            }
        }
    }

    if (found) {
        const QString diffPath = mainFolder + QStringLiteral("/coletaDiff.json");
        // A difference the manager has not taken yet is not dropped: this one covers it too.
        if (flag(kDiffOwed))
            result = joinDifferences(CTavik::getJsonFromFile(diffPath), result);
        result.insert(QStringLiteral("computador"), oColeta->getOComputer().toJsonObject());
        // The new document replaces the old one in a single rename, so a write that fails keeps
        // the owed one whole; a link in its place is removed, never written through.
        if (QFileInfo(diffPath).isSymLink())
            CTavik::deleteFile(diffPath);
        const bool written = CTavik::setJsonToFile(result, diffPath);
        if (written)
            setFlag(kDiffOwed, true);
        if (gravada)
            *gravada = written;
    }
    return found;
}

bool Nuvelto::percorreColeta(const QJsonValue &a, const QJsonValue &b, QJsonValue &out)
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
            if (percorreColeta(it.value(), memberB, member)) {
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
        bool differs = false;
        // Position by position: an element removed from the front shifts every later one.
        for (int i = 0; i < arrayA.size(); ++i) {
            const QJsonValue elementB =
                bIsArray && i < arrayB.size() ? arrayB.at(i) : QJsonValue(QJsonValue::Undefined);
            QJsonValue element;
            if (percorreColeta(arrayA.at(i), elementB, element)) {
                differs = true;
                reported.append(element.isUndefined() ? QJsonValue() : element);
            }
        }
        if (differs)
            out = reported;
        return differs;
    }

    if (a.toVariant() == b.toVariant())
        return false;
    out = a;
    return true;
}
