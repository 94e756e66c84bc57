#ifndef NUVELTO_H
#define NUVELTO_H

#include "ccoleta.h"
#include "logtavik.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

// The collector's driver: one collection run. It has the orchestrator collect, compares the new
// collection document with the one "coleta.json" held before, writes the difference
// "coletaDiff.json" when anything differs (joined into a difference still owed to the manager,
// "enviaColetaDiff"), tells the agent service through the settings key "enviaColeta" whether an
// upload is due, and replaces "coleta.json".
class Nuvelto : public QObject
{
    Q_OBJECT

public:
    // The parent is not handed to QObject: main owns the driver.
    explicit Nuvelto(QObject *parent = nullptr);
    ~Nuvelto() override;

    // Both passes of the difference; writes "coletaDiff.json" when a difference was found, and
    // tells through gravada whether that write succeeded (true when nothing was to be written).
    bool verificaColeta(const QJsonObject &antiga, const QJsonObject &nova,
                        bool *gravada = nullptr);
    // Whether a holds something that b does not; on true, out holds what is reported.
    bool percorreColeta(const QJsonValue &a, const QJsonValue &b, QJsonValue &out);
    // The same; with posicional, a reported list is an object holding its reported elements
    // under their indexes (under the one key "[]"), so they can later be told apart.
    bool compara(const QJsonValue &a, const QJsonValue &b, QJsonValue &out, bool posicional);
    // Compares the new document with the stored one, then writes the difference,
    // "enviaColeta" and, last, "coleta.json".
    void registraColeta(const QJsonObject &nova);

    QString getMainFolder() const { return mainFolder; }

signals:
    void finished();
    void iniciaConfiguracao();
    void iniciaColeta();
    void fimColeta();

public slots:
    void run();

private:
    LogTavik *logNuvelto;
    CColeta *oColeta;
    QString mainFolder;
    // The computer description for this run's difference while registraColeta runs (it may be
    // the empty object); undefined otherwise, and verificaColeta then collects its own.
    QJsonValue m_computador = QJsonValue(QJsonValue::Undefined);
};

#endif // NUVELTO_H
