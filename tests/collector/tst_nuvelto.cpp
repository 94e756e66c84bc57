#include "ctavik.h"
#include "identificadores.h"
#include "nuvelto.h"

#include "testutil.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

// The driver in-process: the difference between the previous and the new collection document,
// what it writes and the settings flag it leaves, with the settings store and the main folder on
// temporary folders.
class TstNuvelto : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void mainFolder_data();
    void mainFolder();
    void difference_data();
    void difference();
    void differenceNotWritten();
    void owedDifference_data();
    void owedDifference();
    void owedHardwareLists_data();
    void owedHardwareLists();
    void differenceOfAnOlderCollector();
    void flagNotWritten();

private:
    QString coletaPath() const { return m_main.filePath(QStringLiteral("coleta.json")); }
    QString diffPath() const { return m_main.filePath(QStringLiteral("coletaDiff.json")); }

    QTemporaryDir m_settings;
    QTemporaryDir m_main;
};

namespace {

QJsonObject object(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("fixture document: %s: %s", qPrintable(error.errorString()), json);
    return document.object();
}

// A whole collection document around the given hardware and software sections.
QByteArray collection(const char *hardware, const char *software)
{
    return QByteArray(R"({"computador": {"usuario": "ana"}, "hardware": )") + hardware +
           R"(, "software": )" + software + "}";
}

const char *const kNoHardware = R"({"NetworkAdapterConfiguration": []})";
const char *const kVim1 = R"({"vim": {"name": "vim", "version": "1"}})";

QVariant setting(const char *key)
{
    return CTavik::getValueFromRegistry("Kestralon", "Tavik", QString::fromLatin1(key));
}

} // namespace

void TstNuvelto::initTestCase()
{
    QVERIFY(m_settings.isValid());
    QVERIFY(m_main.isValid());
    TestUtil::redirectSystemSettings(m_settings.path());
    const QByteArray fakebin = QByteArray(TAVIK_TESTS_DIR) + "/fakebin";
    qputenv("PATH", fakebin + ':' + qgetenv("PATH"));
    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
}

void TstNuvelto::init()
{
    QVERIFY(QDir(m_main.path()).removeRecursively());
    QVERIFY(QDir().mkpath(m_main.path()));
    QVERIFY(TestUtil::setAgentSetting(QStringLiteral("mainFolder"), m_main.path()));
    QVERIFY(TestUtil::setAgentSetting(QStringLiteral("enviaColeta"), QVariant()));
    QVERIFY(TestUtil::setAgentSetting(QStringLiteral("enviaColetaDiff"), QVariant()));
}

// No main folder named means the default install folder, as every other program reads it,
// never the file-system root.
void TstNuvelto::mainFolder_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("folder");
    QTest::newRow("absent") << QVariant() << Identificadores::ENDERECO_PATCH_TAVIK;
    QTest::newRow("empty") << QVariant(QString()) << Identificadores::ENDERECO_PATCH_TAVIK;
    QTest::newRow("named, trailing slash kept")
        << QVariant(QStringLiteral("/srv/tavik/")) << QStringLiteral("/srv/tavik/");
}

void TstNuvelto::mainFolder()
{
    QFETCH(QVariant, setting);
    QFETCH(QString, folder);
    QVERIFY(TestUtil::setAgentSetting(QStringLiteral("mainFolder"), setting));
    Nuvelto nuvelto;
    QCOMPARE(nuvelto.getMainFolder(), folder);
    QCOMPARE(CTavik::getValueFromRegistry("Kestralon", "Tavik", "versao_nuvelto").toString(),
             Identificadores::AGENTE_VERSAO);
}

void TstNuvelto::difference_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("next");
    // The difference document without its "computador"; empty when none may be written.
    QTest::addColumn<QByteArray>("difference");
    QTest::addColumn<bool>("envia");

    const QByteArray vim1 = collection(kNoHardware, kVim1);
    const QByteArray vim1git5 = collection(
        kNoHardware,
        R"({"git": {"name": "git", "version": "5"}, "vim": {"name": "vim", "version": "1"}})");

    QTest::newRow("first run") << QByteArray() << vim1 << QByteArray() << true;
    QTest::newRow("previous not a JSON object")
        << QByteArray("[1]") << vim1 << QByteArray() << true;
    QTest::newRow("identical") << vim1 << vim1 << QByteArray() << false;
    QTest::newRow("only the computer description changed")
        << vim1 << QByteArray(vim1).replace("ana", "rui") << QByteArray() << false;
    QTest::newRow("package added")
        << vim1 << vim1git5
        << QByteArray(
               R"({"coletasInseridas": {"software": {"git": {"name": "git", "version": "5"}}}})")
        << true;
    QTest::newRow("package removed")
        << vim1git5 << vim1
        << QByteArray(
               R"({"coletasRetiradas": {"software": {"git": {"name": "git", "version": "5"}}}})")
        << true;
    QTest::newRow("version changed, package added")
        << vim1
        << collection(
               kNoHardware,
               R"({"git": {"name": "git", "version": "5"}, "vim": {"name": "vim", "version": "2"}})")
        << QByteArray(R"({"coletasRetiradas": {"software": {"vim": {"version": "1"}}},
                          "coletasInseridas": {"software": {"git": {"name": "git", "version": "5"},
                                                            "vim": {"version": "2"}}}})")
        << true;
    // Free space, clock speeds and interface addresses change by themselves, at any depth.
    QTest::newRow("ignored names at depth")
        << collection(R"({"NetworkAdapterConfiguration": [{"ipv4": "10.0.0.1", "ipv6": "fe80::1",
                                                           "mac": "aa"}],
                          "Win32_LogicalDisk": [{"FreeSpace": "10G", "Name": "sda1"}],
                          "Win32_Processor": {"CurrentClockSpeed": "1200", "MaxClockSpeed": "3000",
                                              "Cores": {"clock": "33MHz"}}})",
                      kVim1)
        << collection(R"({"NetworkAdapterConfiguration": [{"ipv4": "10.0.0.2", "ipv6": "fe80::2",
                                                           "mac": "aa"}],
                          "Win32_LogicalDisk": [{"FreeSpace": "9G", "Name": "sda1"}],
                          "Win32_Processor": {"CurrentClockSpeed": "2400", "MaxClockSpeed": "3100",
                                              "Cores": {"clock": "66MHz"}}})",
                      kVim1)
        << QByteArray() << false;
    QTest::newRow("names like the ignored ones are compared")
        << collection(R"({"NetworkAdapterConfiguration": [{"ipv4": "10.0.0.1",
                                                           "netmask_ipv4": "255.255.255.0"}],
                          "Win32_PCMCIAController": {"Clock": "33"}})",
                      kVim1)
        << collection(R"({"NetworkAdapterConfiguration": [{"ipv4": "10.0.0.9",
                                                           "netmask_ipv4": "255.255.0.0"}],
                          "Win32_PCMCIAController": {"Clock": "66"}})",
                      kVim1)
        << QByteArray(R"({"coletasRetiradas": {"hardware": {
                              "NetworkAdapterConfiguration": [{"netmask_ipv4": "255.255.255.0"}],
                              "Win32_PCMCIAController": {"Clock": "33"}}},
                          "coletasInseridas": {"hardware": {
                              "NetworkAdapterConfiguration": [{"netmask_ipv4": "255.255.0.0"}],
                              "Win32_PCMCIAController": {"Clock": "66"}}}})")
        << true;
    // Arrays compare by position: removing the first disk shifts the second onto it.
    QTest::newRow("array shifted from the front")
        << collection(R"({"NetworkAdapterConfiguration": [],
                          "Win32_DiskDrive": [{"Model": "A", "Size": "1"},
                                              {"Model": "B", "Size": "2"}]})",
                      kVim1)
        << collection(R"({"NetworkAdapterConfiguration": [],
                          "Win32_DiskDrive": [{"Model": "B", "Size": "2"}]})",
                      kVim1)
        << QByteArray(R"({"coletasRetiradas": {"hardware": {"Win32_DiskDrive": [
                              {"Model": "A", "Size": "1"}, {"Model": "B", "Size": "2"}]}},
                          "coletasInseridas": {"hardware": {"Win32_DiskDrive": [
                              {"Model": "B", "Size": "2"}]}}})")
        << true;
    // A null that gains a value is reported with the new value in both directions.
    QTest::newRow("null against a value")
        << collection(kNoHardware, R"({"vim": {"name": "vim", "version": null}})") << vim1
        << QByteArray(R"({"coletasRetiradas": {"software": {"vim": {"version": "1"}}},
                          "coletasInseridas": {"software": {"vim": {"version": "1"}}}})")
        << true;
    // A null element against nothing at its position is reported as null.
    QTest::newRow("null past the end of the other array")
        << collection(
               R"({"NetworkAdapterConfiguration": [], "Win32_Printer": [{"Name": "p"}, null]})",
               kVim1)
        << collection(R"({"NetworkAdapterConfiguration": [], "Win32_Printer": [{"Name": "p"}]})",
                      kVim1)
        << QByteArray(R"({"coletasRetiradas": {"hardware": {"Win32_Printer": [null]}}})") << true;
    QTest::newRow("section missing in the new document")
        << vim1
        << QByteArray(R"({"computador": {}, "hardware": {"NetworkAdapterConfiguration": []}})")
        << QByteArray() << false;
    QTest::newRow("section missing in the previous document")
        << QByteArray(R"({"computador": {}, "hardware": {"NetworkAdapterConfiguration": []}})")
        << vim1 << QByteArray() << false;
}

void TstNuvelto::difference()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QFETCH(QByteArray, difference);
    QFETCH(bool, envia);

    if (!previous.isEmpty())
        QVERIFY(TestUtil::writeFile(coletaPath(), previous));
    // A difference of an earlier run that the manager took: replaced by a new one, removed by a
    // first collection, else left alone.
    const QByteArray earlier("{\n    \"coletasInseridas\": {\"software\": {}}\n}\n");
    QVERIFY(TestUtil::writeFile(diffPath(), earlier));
    QVERIFY(TestUtil::setAgentSetting(QStringLiteral("enviaColetaDiff"), false));

    Nuvelto nuvelto;
    const QJsonObject document = object(next.constData());
    nuvelto.registraColeta(document);

    QCOMPARE(CTavik::getJsonFromFile(coletaPath()), document);
    QCOMPARE(setting("enviaColeta"), QVariant(envia));
    const bool first = !QJsonDocument::fromJson(previous).isObject();
    QCOMPARE(setting("enviaColetaDiff").toBool(), !difference.isEmpty());
    if (first) {
        QVERIFY(!QFileInfo::exists(diffPath()));
    } else if (difference.isEmpty()) {
        QCOMPARE(TestUtil::readFile(diffPath()), earlier);
    } else {
        QJsonObject written = CTavik::getJsonFromFile(diffPath());
        QVERIFY(written.value(QStringLiteral("computador")).isObject());
        written.remove(QStringLiteral("computador"));
        QCOMPARE(written, object(difference.constData()));
    }
    const QString log = TestUtil::readText(m_main.filePath(QStringLiteral("Logs/tavik.log")));
    const QString line = envia
                             ? QStringLiteral("Novas informações prontas para o envio ao gerente.")
                             : QStringLiteral("Coleta sem alterações.");
    QVERIFY2(log.endsWith(QStringLiteral("] [Info] {Nuvelto} ") + line + '\n'), qPrintable(log));
}

// A difference that cannot be written must not be lost: the previous document stays, so the next
// run finds the change again.
void TstNuvelto::differenceNotWritten()
{
    const QByteArray previous = collection(kNoHardware, kVim1);
    QVERIFY(TestUtil::writeFile(coletaPath(), previous));
    // A folder in the difference's place: neither removed nor replaced by a file.
    QVERIFY(QDir().mkpath(diffPath() + QStringLiteral("/in-the-way")));

    Nuvelto nuvelto;
    nuvelto.registraColeta(
        object(collection(kNoHardware,
                          R"({"git": {"name": "git"}, "vim": {"name": "vim", "version": "1"}})")
                   .constData()));

    QCOMPARE(TestUtil::readFile(coletaPath()), previous);
    QCOMPARE(CTavik::getValueFromRegistry("Kestralon", "Tavik", "enviaColeta"), QVariant(true));
    QCOMPARE(
        TestUtil::logTexts(m_main.filePath(QStringLiteral("Logs/tavik_error.log")),
                           QStringLiteral("Nuvelto")),
        QStringList{QStringLiteral("Falha ao gravar a diferença de coleta em: ") + diffPath()});
}

// Runs one after another while the manager takes no difference: each run's difference holds
// every change since the last one the manager took, in the document's own format. An entry of
// the table's runs is a software section; the last column is the document expected after the last
// run (without "computador").
void TstNuvelto::owedDifference_data()
{
    QTest::addColumn<QList<QByteArray>>("runs");
    // After which run (its index) the manager takes the difference; -1 never.
    QTest::addColumn<int>("takenAfter");
    QTest::addColumn<QByteArray>("difference");

    const QByteArray vim1 = kVim1;
    const QByteArray vim1git = R"({"git": {"name": "git", "version": "5"},
                                   "vim": {"name": "vim", "version": "1"}})";
    QTest::newRow("package added, then removed again")
        << QList<QByteArray>{vim1, vim1git, vim1git, vim1} << -1
        << QByteArray(
               R"({"coletasInseridas": {"software": {"git": {"name": "git", "version": "5"}}},
                          "coletasRetiradas": {"software": {"git": {"name": "git", "version": "5"}}}})");
    // What was removed is the value before the first change, what was inserted the last one.
    QTest::newRow("version changed twice")
        << QList<QByteArray>{vim1, vim1, R"({"vim": {"name": "vim", "version": "2"}})",
                             R"({"vim": {"name": "vim", "version": "3"}})"}
        << -1 << QByteArray(R"({"coletasRetiradas": {"software": {"vim": {"version": "1"}}},
                          "coletasInseridas": {"software": {"vim": {"version": "3"}}}})");
    QTest::newRow("package added, version changed")
        << QList<QByteArray>{vim1, vim1git,
                             R"({"git": {"name": "git", "version": "6"},
                                 "vim": {"name": "vim", "version": "1"}})"}
        << -1
        << QByteArray(
               R"({"coletasInseridas": {"software": {"git": {"name": "git", "version": "6"}}},
                          "coletasRetiradas": {"software": {"git": {"version": "5"}}}})");
    QTest::newRow("taken in between: only the newer change")
        << QList<QByteArray>{vim1, vim1git, vim1} << 1
        << QByteArray(
               R"({"coletasRetiradas": {"software": {"git": {"name": "git", "version": "5"}}}})");
}

void TstNuvelto::owedDifference()
{
    QFETCH(QList<QByteArray>, runs);
    QFETCH(int, takenAfter);
    QFETCH(QByteArray, difference);

    for (int run = 0; run < runs.size(); ++run) {
        const QByteArray before = TestUtil::readFile(diffPath());
        Nuvelto nuvelto;
        nuvelto.registraColeta(object(collection(kNoHardware, runs.at(run).constData())));
        // Nothing new: what is owed stays owed, its document untouched.
        if (run > 0 && runs.at(run) == runs.at(run - 1)) {
            QCOMPARE(TestUtil::readFile(diffPath()), before);
            QCOMPARE(setting("enviaColeta").toBool(), true);
        }
        if (run == takenAfter)
            QVERIFY(TestUtil::setAgentSetting(QStringLiteral("enviaColetaDiff"), false));
    }
    QCOMPARE(setting("enviaColetaDiff"), QVariant(true));
    QJsonObject written = CTavik::getJsonFromFile(diffPath());
    QVERIFY(written.value(QStringLiteral("computador")).isObject());
    written.remove(QStringLiteral("computador"));
    QCOMPARE(written, object(difference.constData()));
}

// Hardware lists change while the manager takes no difference: the owed difference holds, for
// each element of a list, the value before the first change under "coletasRetiradas" and the
// value after the last under "coletasInseridas", as single values do, never an intermediate one
// (which a manager applying the difference would keep as a phantom adapter or disk). Unless the
// table gives the document expected, that is the difference of the first state against the last.
void TstNuvelto::owedHardwareLists_data()
{
    QTest::addColumn<QList<QByteArray>>("states");
    QTest::addColumn<QByteArray>("difference");

    const auto adapters = [](const char *first, const char *second) {
        return QByteArray(R"({"NetworkAdapterConfiguration": [{"nome": "eth0", "mac": ")") + first +
               R"(", "netmask_ipv4": "255.255.255.0"}, {"nome": "wlan0", "mac": ")" + second +
               R"("}]})";
    };
    QTest::newRow("adapter's MAC changed twice")
        << QList<QByteArray>{adapters("02:00:00:00:00:a0", "02:00:00:00:00:b0"),
                             adapters("02:00:00:00:00:a1", "02:00:00:00:00:b0"),
                             adapters("02:00:00:00:00:a2", "02:00:00:00:00:b0")}
        << QByteArray();
    QTest::newRow("each adapter's MAC changed once, one after the other")
        << QList<QByteArray>{adapters("02:00:00:00:00:a0", "02:00:00:00:00:b0"),
                             adapters("02:00:00:00:00:a0", "02:00:00:00:00:b1"),
                             adapters("02:00:00:00:00:a1", "02:00:00:00:00:b1")}
        << QByteArray();

    const auto disks = [](const char *model, const char *size) {
        return QByteArray(R"({"Win32_DiskDrive": [{"Caption": "ATA Disk", "Model": ")") + model +
               R"(", "Name": "/dev/sda", "Size": ")" + size +
               R"("}, {"Caption": "SCSI Disk", "Model": "Flash Disk", "Name": "/dev/sdb"}]})";
    };
    QTest::newRow("disk replaced twice")
        << QList<QByteArray>{disks("ST500LT012-1DG14", "500107862016"),
                             disks("WDC WD10SPZX-22Z", "1000204886016"),
                             disks("Samsung SSD 870", "2000398934016")}
        << QByteArray();
    QTest::newRow("disk replaced twice, an unchanged run between")
        << QList<QByteArray>{disks("ST500LT012-1DG14", "500107862016"),
                             disks("WDC WD10SPZX-22Z", "1000204886016"),
                             disks("WDC WD10SPZX-22Z", "1000204886016"),
                             disks("Samsung SSD 870", "1000204886016")}
        << QByteArray();

    const auto memory = [](const char *capacity) {
        return QByteArray(
                   R"({"Win32_PhysicalMemory": {"Caption": "System Memory", "Capacity": ")") +
               capacity + R"(", "MemoryType": 22}})";
    };
    QTest::newRow("memory changed twice")
        << QList<QByteArray>{memory("8589934592"), memory("17179869184"), memory("34359738368")}
        << QByteArray();

    // An element that came and went again shows in both directions, as a package does.
    const QByteArray one = R"({"Win32_DiskDrive": [{"Name": "/dev/sda", "Size": "500107862016"}]})";
    const QByteArray two = R"({"Win32_DiskDrive": [{"Name": "/dev/sda", "Size": "500107862016"},
                                                   {"Name": "/dev/sdb", "Size": "8053063680"}]})";
    QTest::newRow("disk plugged in, then out again")
        << QList<QByteArray>{one, two, one}
        << QByteArray(R"({"coletasInseridas": {"hardware": {"Win32_DiskDrive": [
                             {"Name": "/dev/sdb", "Size": "8053063680"}]}},
                          "coletasRetiradas": {"hardware": {"Win32_DiskDrive": [
                             {"Name": "/dev/sdb", "Size": "8053063680"}]}}})");
}

void TstNuvelto::owedHardwareLists()
{
    QFETCH(QList<QByteArray>, states);
    QFETCH(QByteArray, difference);

    for (const QByteArray &hardware : states) {
        Nuvelto nuvelto;
        nuvelto.registraColeta(object(collection(hardware.constData(), kVim1).constData()));
    }
    QCOMPARE(setting("enviaColetaDiff"), QVariant(true));
    QJsonObject joined = CTavik::getJsonFromFile(diffPath());
    QVERIFY(joined.value(QStringLiteral("computador")).isObject());
    joined.remove(QStringLiteral("computador"));

    QJsonObject expected;
    if (!difference.isEmpty()) {
        expected = object(difference.constData());
    } else {
        // The net change: the first state against the last, with nothing owed before it.
        QVERIFY(QFile::remove(diffPath()));
        QVERIFY(TestUtil::setAgentSetting(QStringLiteral("enviaColetaDiff"), false));
        Nuvelto direct;
        QVERIFY(direct.verificaColeta(
            object(collection(states.first().constData(), kVim1).constData()),
            object(collection(states.last().constData(), kVim1).constData())));
        expected = CTavik::getJsonFromFile(diffPath());
        expected.remove(QStringLiteral("computador"));
        QVERIFY(!expected.isEmpty());
    }
    QCOMPARE(joined, expected);
}

// A collector that kept no mark left its difference beside an owed collection: that difference
// is owed, so the next change joins it instead of replacing it.
void TstNuvelto::differenceOfAnOlderCollector()
{
    const QByteArray vim1git = R"({"git": {"name": "git", "version": "5"},
                                   "vim": {"name": "vim", "version": "1"}})";
    QVERIFY(TestUtil::writeFile(coletaPath(), collection(kNoHardware, vim1git)));
    const QByteArray older = R"({"coletasInseridas": {"software": {"git": {"name": "git",
                                   "version": "5"}}}, "computador": {"usuario": "ana"}})";
    QVERIFY(TestUtil::writeFile(diffPath(), older));
    QVERIFY(TestUtil::setAgentSetting(QStringLiteral("enviaColeta"), true));
    QVERIFY(!setting("enviaColetaDiff").isValid());

    Nuvelto nuvelto;
    nuvelto.registraColeta(
        object(collection(kNoHardware, R"({"git": {"name": "git", "version": "5"},
                                    "vim": {"name": "vim", "version": "2"}})")
                   .constData()));

    QCOMPARE(setting("enviaColetaDiff"), QVariant(true));
    QJsonObject written = CTavik::getJsonFromFile(diffPath());
    written.remove(QStringLiteral("computador"));
    QCOMPARE(written, object(R"({"coletasInseridas": {"software": {
                                    "git": {"name": "git", "version": "5"},
                                    "vim": {"version": "2"}}},
                                 "coletasRetiradas": {"software": {"vim": {"version": "1"}}}})"));
}

// Nor may a change whose flag the settings store refused: the service would never send it.
void TstNuvelto::flagNotWritten()
{
    const QByteArray previous = collection(kNoHardware, kVim1);
    QVERIFY(TestUtil::writeFile(coletaPath(), previous));
    Nuvelto nuvelto;
    // A folder in the settings file's place: the store can take no write.
    const QString settingsFile = CTavik::registryFileName("Kestralon", "Tavik");
    const QString aside = settingsFile + QStringLiteral(".aside");
    QFile::remove(aside);
    QVERIFY(QFile::rename(settingsFile, aside));
    QVERIFY(QDir().mkpath(settingsFile + QStringLiteral("/in-the-way")));

    nuvelto.registraColeta(
        object(collection(kNoHardware,
                          R"({"git": {"name": "git"}, "vim": {"name": "vim", "version": "1"}})")
                   .constData()));

    QVERIFY(QDir(settingsFile).removeRecursively());
    QVERIFY(QFile::rename(aside, settingsFile));
    QCOMPARE(TestUtil::readFile(coletaPath()), previous);
    QCOMPARE(TestUtil::logTexts(m_main.filePath(QStringLiteral("Logs/tavik_error.log")),
                                QStringLiteral("Nuvelto")),
             QStringList{QStringLiteral("Falha ao ler o registro \"") + settingsFile +
                         QStringLiteral("\"; a coleta anterior é mantida.")});
    QVERIFY(!TestUtil::readText(m_main.filePath(QStringLiteral("Logs/tavik.log")))
                 .contains(QStringLiteral("Novas informações prontas")));
}

QTEST_GUILESS_MAIN(TstNuvelto)
#include "tst_nuvelto.moc"
