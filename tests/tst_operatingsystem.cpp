#include "operatingsystem.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

// The command lines run for real through the shell; fake cat and uname programs first on PATH
// print the fixture release files, uptime and architectures that each case names.
class TestOperatingSystem : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void distributions_data();
    void distributions();
    void descriptionLines_data();
    void descriptionLines();
    void versionText_data();
    void versionText();
    void emptyNameGivesEmptyObject();
    void unreadableUpTimeIsZero();

private:
    static void useArchitecture(const QByteArray &unameI, const QByteArray &unameM);
    // Writes the text as the only release file and makes the fake cat print it.
    void useReleaseText(const QByteArray &text);

    QTemporaryDir scratch;
};

void TestOperatingSystem::initTestCase()
{
    QVERIFY(scratch.isValid());
    const QByteArray fakebin = QByteArray(TAVIK_TESTS_DIR) + "/fakebin";
    qputenv("PATH", fakebin + ':' + qgetenv("PATH"));
}

void TestOperatingSystem::init()
{
    qputenv("TAVIK_FAKE_UPTIME", TAVIK_FIXTURES_DIR "/os/uptime");
    qunsetenv("TAVIK_FAKE_LOG");
}

void TestOperatingSystem::useArchitecture(const QByteArray &unameI, const QByteArray &unameM)
{
    qputenv("TAVIK_FAKE_UNAME_I", unameI);
    qputenv("TAVIK_FAKE_UNAME_M", unameM);
}

void TestOperatingSystem::useReleaseText(const QByteArray &text)
{
    QFile file(scratch.filePath(QStringLiteral("os-release")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
    file.close();
    qputenv("TAVIK_FAKE_RELEASE", QFile::encodeName(scratch.path()));
}

void TestOperatingSystem::distributions_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<QByteArray>("unameI");
    QTest::addColumn<QByteArray>("unameM");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("tipo");
    QTest::addColumn<QString>("version");

    // clang-format off
    // "uname -m" is asked only when "uname -i" says unknown: where it must not be, it is empty.
    QTest::newRow("Ubuntu lsb-release and os-release, x86_64")
        << "ubuntu-14.04" << QByteArray("x86_64") << QByteArray()
        << "Ubuntu 14.04.1 LTS-x86_64" << 2 << "linux-x86_64" << "14.04";
    QTest::newRow("Debian os-release only")
        << "debian-8" << QByteArray("x86_64") << QByteArray()
        << "Unknown-x86_64" << -1 << "linux-x86_64" << "8 (jessie)";
    // "LSB_VERSION=1.4" holds "VERSION=" and comes first, so it gives the version text.
    QTest::newRow("Arch, uname -i unknown then x86_64")
        << "arch" << QByteArray("unknown") << QByteArray("x86_64")
        << "Arch Linux-x86_64" << 3 << "linux-x86_64" << "1.4";
    QTest::newRow("elementary, unknown then i686")
        << "elementary-0.3" << QByteArray("unknown") << QByteArray("i686")
        << "elementary OS Freya-x86" << 4 << "linux-x86" << "0.3";
    QTest::newRow("i586 suffixes the name but not tipo")
        << "ubuntu-14.04" << QByteArray("unknown") << QByteArray("i586")
        << "Ubuntu 14.04.1 LTS-x86" << 2 << "linux" << "14.04";
    QTest::newRow("armv7l has no suffix")
        << "ubuntu-14.04" << QByteArray("unknown") << QByteArray("armv7l")
        << "Ubuntu 14.04.1 LTS" << 2 << "linux" << "14.04";
    QTest::newRow("no release files, i386")
        << "missing" << QByteArray("i386") << QByteArray()
        << "Unknown-x86" << -1 << "linux-x86" << "";
    // clang-format on
}

void TestOperatingSystem::distributions()
{
    QFETCH(QString, release);
    QFETCH(QByteArray, unameI);
    QFETCH(QByteArray, unameM);
    QFETCH(QString, name);
    QFETCH(int, id);
    QFETCH(QString, tipo);
    QFETCH(QString, version);

    qputenv("TAVIK_FAKE_RELEASE", QFile::encodeName(TAVIK_FIXTURES_DIR "/os/" + release));
    useArchitecture(unameI, unameM);

    OperatingSystem os;
    QCOMPARE(os.getNomeOs(), name);
    QCOMPARE(os.getIdOs(), id);
    QCOMPARE(os.coletaVersaoOsEmString(), version);

    QJsonObject expected;
    expected.insert(QStringLiteral("idOs"), id);
    expected.insert(QStringLiteral("nomeOs"), name);
    expected.insert(QStringLiteral("tipo"), tipo);
    expected.insert(QStringLiteral("upTime"), 754);

    // The object collects again only a missing id; uptime and architecture are asked afresh.
    const QString log = scratch.filePath(QStringLiteral("commands.log"));
    qputenv("TAVIK_FAKE_LOG", QFile::encodeName(log));
    QCOMPARE(os.toJsonObject(), expected);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray commands = file.readAll();
    QVERIFY(file.remove());
    QVERIFY2(commands.count("cat /etc/") == (id == -1 ? 1 : 0), commands.constData());
    QVERIFY2(commands.count("cat /proc/uptime") == 1, commands.constData());
    QVERIFY2(commands.count("uname -i") == 1, commands.constData());
    QVERIFY2(commands.count("uname -m") == (unameI == "unknown" ? 1 : 0), commands.constData());
}

void TestOperatingSystem::descriptionLines_data()
{
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("id");

    QTest::newRow("ARCH in capitals is not Arch")
        << QByteArray("DISTRIB_DESCRIPTION=\"ARCH Linux\"\n") << "ARCH Linux-x86_64" << -1;
    QTest::newRow("debian in small letters")
        << QByteArray("DISTRIB_DESCRIPTION=\"debian testing\"\n") << "debian testing-x86_64" << 1;
    QTest::newRow("Elementary and Ubuntu: Ubuntu row comes first")
        << QByteArray("DISTRIB_DESCRIPTION=\"Elementary OS on Ubuntu\"\n")
        << "Elementary OS on Ubuntu-x86_64" << 2;
    QTest::newRow("first line names, later line identifies")
        << QByteArray("DISTRIB_DESCRIPTION=\"Foo OS 2\"\nDISTRIB_DESCRIPTION=\"Ubuntu 16.04\"\n")
        << "Foo OS 2-x86_64" << 2;
    QTest::newRow("key in other case is no description line")
        << QByteArray("distrib_description=\"Ubuntu 16.04\"\n") << "Unknown-x86_64" << -1;
    QTest::newRow("unquoted value loses its first character")
        << QByteArray("DISTRIB_DESCRIPTION=Debian\n") << "ebian\n-x86_64" << 1;
    QTest::newRow("unterminated quote runs to the end")
        << QByteArray("DISTRIB_DESCRIPTION=\"Debian 9\n") << "Debian 9\n-x86_64" << 1;
}

void TestOperatingSystem::descriptionLines()
{
    QFETCH(QByteArray, release);
    QFETCH(QString, name);
    QFETCH(int, id);

    useReleaseText(release);
    useArchitecture("x86_64", "x86_64");

    const OperatingSystem os;
    QCOMPARE(os.getNomeOs(), name);
    QCOMPARE(os.getIdOs(), id);
}

void TestOperatingSystem::versionText_data()
{
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<QString>("version");

    QTest::newRow("quoted with comma")
        << QByteArray("VERSION=\"14.04.1 LTS, Trusty Tahr\"\n") << "14.04.1 LTS";
    QTest::newRow("quoted") << QByteArray("VERSION=\"7 (wheezy)\"\n") << "7 (wheezy)";
    QTest::newRow("unquoted") << QByteArray("VERSION=8\n") << "8";
    // Nothing between quotes to cut at the comma: the value is read as an unquoted one.
    QTest::newRow("unquoted with comma")
        << QByteArray("VERSION=14.04.1 LTS, Trusty Tahr\n") << "14.04.1 LTS, Trusty Tahr";
    QTest::newRow("unterminated quote") << QByteArray("VERSION=\"8 (jessie)\n") << "8 (jessie)";
    QTest::newRow("first applicable line wins")
        << QByteArray("NAME=\"Debian GNU/Linux\"\nDISTRIB_RELEASE=9\nVERSION=\"8 (jessie)\"\n")
        << "9";
    QTest::newRow("no applicable line")
        << QByteArray("NAME=\"CentOS Linux\"\nVERSION_ID=\"7\"\n") << "";
}

void TestOperatingSystem::versionText()
{
    QFETCH(QByteArray, release);
    QFETCH(QString, version);

    useReleaseText(release);
    useArchitecture("x86_64", "x86_64");
    QCOMPARE(OperatingSystem().coletaVersaoOsEmString(), version);
}

void TestOperatingSystem::emptyNameGivesEmptyObject()
{
    useReleaseText("DISTRIB_DESCRIPTION=\"\"\n");
    useArchitecture("unknown", "armv7l");

    OperatingSystem os;
    QCOMPARE(os.getNomeOs(), QString());

    // The object tries the name once more and gives up without running its uptime command.
    const QString log = scratch.filePath(QStringLiteral("commands.log"));
    qputenv("TAVIK_FAKE_LOG", QFile::encodeName(log));
    QCOMPARE(os.toJsonObject(), QJsonObject());

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray commands = file.readAll();
    QCOMPARE(commands.count("cat /etc/"), 2); // the name, then the id
    QVERIFY2(!commands.contains("/proc/uptime"), commands.constData());
    QVERIFY(file.remove());
}

void TestOperatingSystem::unreadableUpTimeIsZero()
{
    qputenv("TAVIK_FAKE_RELEASE", TAVIK_FIXTURES_DIR "/os/ubuntu-14.04");
    qputenv("TAVIK_FAKE_UPTIME", TAVIK_FIXTURES_DIR "/os/no-such-uptime");
    useArchitecture("x86_64", "x86_64");
    QCOMPARE(OperatingSystem().toJsonObject().value(QStringLiteral("upTime")).toInt(-1), 0);
}

QTEST_GUILESS_MAIN(TestOperatingSystem)
#include "tst_operatingsystem.moc"
