#include "ctavik.h"
#include "identificadores.h"
#include "logtavik.h"
#include "namespaces.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TstHelpers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_namespaces = TestNamespaces::mountNamespacesAvailable(&m_noNamespaces);
    }

    void constants()
    {
        QCOMPARE(Identificadores::AGENTE_VERSAO, QString("3.1.18"));
        QCOMPARE(Identificadores::ENDERECO_PATCH_TAVIK, QString("/usr/share/tavik/"));
        // Paths are plain concatenations: the doubled "/" stays.
        const LogTavik log("Nuvelto (hardware)", Identificadores::ENDERECO_PATCH_TAVIK + "/Logs");
        QCOMPARE(log.resolverEnderecoArquivo(LogTavik::InfoLevel),
                 QString("/usr/share/tavik//Logs/tavik.log"));
    }

    void month_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("month");
        const char *table[][3] = {
            {"Jan", nullptr, "01"}, {"Fev", "Feb", "02"},   {"Mar", nullptr, "03"},
            {"Abr", "Apr", "04"},   {"Mai", "May", "05"},   {"Jun", nullptr, "06"},
            {"Jul", nullptr, "07"}, {"Ago", "Aug", "08"},   {"Set", "Sep", "09"},
            {"Out", "Oct", "10"},   {"Nov", nullptr, "11"}, {"Dez", "Dec", "12"}};
        for (const auto &row : table) {
            QTest::newRow(row[0]) << row[0] << row[2];
            if (row[1])
                QTest::newRow(row[1]) << row[1] << row[2];
        }
        QTest::newRow("lower case") << "feb"
                                    << "00";
        QTest::newRow("upper case") << "FEB"
                                    << "00";
        QTest::newRow("full name") << "February"
                                   << "00";
        QTest::newRow("padded") << " Feb"
                                << "00";
        QTest::newRow("empty") << ""
                               << "00";
    }
    void month()
    {
        QFETCH(QString, text);
        QFETCH(QString, month);
        QCOMPARE(CTavik::getMesFromString(text), month);
    }

    void padronizarData_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("date");
        // "tune2fs -l" pads a one-digit day with an extra space.
        QTest::newRow("one-digit day") << "Filesystem created:       Thu Mar  3 10:00:00 2022"
                                       << "3/03/2022";
        QTest::newRow("two-digit day") << "Filesystem created:       Sun Mar 13 08:15:42 2022"
                                       << "13/03/2022";
        QTest::newRow("december") << "Filesystem created:       Wed Dec 25 23:59:59 2019"
                                  << "25/12/2019";
        QTest::newRow("unknown month") << "Filesystem created:       Thu Xyz 13 10:00:00 2022"
                                       << "13/00/2022";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("few parts") << "Filesystem created: Thu Mar 3 10:00:00 2022"
                                   << "//";
        QTest::newRow("exactly ten parts") << "a b c d e f g h i Mar"
                                           << "/03/Mar";
    }
    void padronizarData()
    {
        QFETCH(QString, line);
        QFETCH(QString, date);
        QCOMPARE(CTavik::padronizarData(line), date);
    }

    void convertDouble_data()
    {
        QTest::addColumn<double>("number");
        QTest::addColumn<int>("digits");
        QTest::addColumn<QString>("text");
        QTest::newRow("1.5 with 2") << 1.5 << 2 << "1.50";
        QTest::newRow("2.0 with 0") << 2.0 << 0 << "2";
        QTest::newRow("rounds up") << 7.996 << 2 << "8.00";
        QTest::newRow("third") << 1024.0 / 3 << 3 << "341.333";
        QTest::newRow("negative") << -0.25 << 1 << "-0.2";
        QTest::newRow("large") << 16777216.0 << 1 << "16777216.0";
    }
    void convertDouble()
    {
        QFETCH(double, number);
        QFETCH(int, digits);
        QFETCH(QString, text);
        QCOMPARE(CTavik::convertDouble(number, digits), text);
    }

    // Everything after the label's colon and its blank: later colons belong to the value.
    void fieldValue_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("isNull");
        QTest::newRow("plain") << "Version: 2.4-1"
                               << "2.4-1" << false;
        QTest::newRow("epoch") << "Version: 1:2.30-1"
                               << "1:2.30-1" << false;
        QTest::newRow("address with a port") << "Homepage: http://intranet.example:8080/x"
                                             << "http://intranet.example:8080/x" << false;
        QTest::newRow("padded label, time of day")
            << "Install Date    : Tue 09 Jan 2024 10:11:12 AM UTC"
            << "Tue 09 Jan 2024 10:11:12 AM UTC" << false;
        QTest::newRow("nothing after the colon") << "Homepage:"
                                                 << "" << false;
        QTest::newRow("no blank after the colon") << "Version:9"
                                                  << "9" << false;
        QTest::newRow("only the first blank goes") << "Description:  indented"
                                                   << " indented" << false;
        QTest::newRow("dmidecode detail line") << "\tVersion: 1.2:3"
                                               << "1.2:3" << false;
        QTest::newRow("no colon") << "Version 2.4-1" << QString() << true;
    }
    void fieldValue()
    {
        QFETCH(QString, line);
        QFETCH(QString, value);
        QFETCH(bool, isNull);
        QCOMPARE(CTavik::fieldValue(line), value);
        QCOMPARE(CTavik::fieldValue(line).isNull(), isNull);
    }

    void md5_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<bool>("equal");
        QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e" << true;
        QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72" << true;
        QTest::newRow("upper case never matches")
            << QByteArray("abc") << "900150983CD24FB0D6963F7D28E17F72" << false;
        QTest::newRow("other data")
            << QByteArray("abd") << "900150983cd24fb0d6963f7d28e17f72" << false;
        QTest::newRow("trailing line feed")
            << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72\n"
            << false;
        QTest::newRow("empty hex") << QByteArray("abc") << "" << false;
    }
    void md5()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, hex);
        QFETCH(bool, equal);
        QCOMPARE(CTavik::Md5IsEqual(data, hex), equal);
    }

    void md5OfVariantsAndText()
    {
        QVERIFY(CTavik::Md5IsEqual(QVariant("abc"), QVariant(QByteArray("abc"))));
        QVERIFY(!CTavik::Md5IsEqual(QVariant("abc"), QVariant("abd")));
        QCOMPARE(CTavik::toMD5("abc"), QString("900150983cd24fb0d6963f7d28e17f72"));
        // Latin-1 bytes, not UTF-8.
        QCOMPARE(CTavik::toMD5(QStringLiteral("ção")), QString("c2777da38abf00713d9a1d08f6340a6a"));
    }

    void randomString()
    {
        const QByteArray alphabet =
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        int length = 200;
        const QByteArray first = CTavik::genRandomString(length);
        QCOMPARE(first.size(), 200);
        for (char c : first)
            QVERIFY2(alphabet.contains(c), first.constData());
        QVERIFY(first != CTavik::genRandomString(length));
        int none = 0;
        QVERIFY(CTavik::genRandomString(none).isEmpty());
    }

    // verificarRoot writes into /etc: it only ever runs inside a private mount namespace whose
    // /etc is an overlay with its upper layer on a tmpfs (writable) or a read-only bind of the
    // real one. Once namespaces are known to be here, every step must succeed.
    void verificarRoot_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("answer");
        QTest::newRow("writable /etc")
            << "mount -t tmpfs tmpfs \"$T\"\n"
               "mkdir \"$T/u\" \"$T/w\"\n"
               "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$T/u\",workdir=\"$T/w\" /etc"
            << "root clean";
        QTest::newRow("read-only /etc") << "mount --bind /etc /etc\n"
                                           "mount -o remount,bind,ro /etc /etc"
                                        << "noroot clean";
    }
    void verificarRoot()
    {
        QFETCH(QString, setup);
        QFETCH(QString, answer);
        if (!m_namespaces)
            QSKIP(qPrintable(m_noNamespaces));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const bool probeFileExisted = QFileInfo::exists("/etc/tavik.tmp");

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("T", dir.path());
        process.setProcessEnvironment(env);
        process.start("unshare", {"--mount", "--propagation", "private", "sh", "-ec",
                                  setup + "\nexec \"$0\"", TAVIK_ROOTPROBE});
        QVERIFY(process.waitForFinished(30000));
        QString failure;
        QVERIFY2(TestNamespaces::succeeded(process, &failure), qPrintable(failure));
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).trimmed(), answer);
        QCOMPARE(QFileInfo::exists("/etc/tavik.tmp"), probeFileExisted);
    }

private:
    bool m_namespaces = false;
    QString m_noNamespaces;
};

QTEST_GUILESS_MAIN(TstHelpers)
#include "tst_helpers.moc"
