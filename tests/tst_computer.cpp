#include "ctavik.h"
#include "tavik_computer.h"
#include "testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QScopedPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

// Every case runs in a network and host-name namespace of its own (made in init()), so the
// interfaces it creates with ip are real kernel interfaces that no other case, and not the
// machine, ever sees. "who", "cat" and "uname" are fake programs printing fixtures.
class TestComputer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void networkDevices_data();
    void networkDevices();
    void descriptionIsCollectedAfresh();
    void user_data();
    void user();
    void userWithoutMainFolder();

private:
    static bool run(const QStringList &commands);
    bool openTunnel(const char *name);
    void setMainFolder(const QString &folder);
    static bool waitRunning(const QStringList &names);

    QTemporaryDir settingsDir;
    QString settingsFile;
    QScopedPointer<QTemporaryDir> mainFolder;
    int tunnelFd = -1;
};

static const char kHostName[] = "tavik-ws-014";

void TestComputer::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("private network namespaces need root");
    QVERIFY(settingsDir.isValid());
    settingsFile = TestUtil::redirectSystemSettings(settingsDir.path());
    // Never write the machine's own settings store.
    QVERIFY2(settingsFile.startsWith(settingsDir.path() + QLatin1Char('/')),
             qPrintable(settingsFile));

    const QByteArray fakebin = QByteArray(TAVIK_TESTS_DIR) + "/fakebin";
    qputenv("PATH", fakebin + ':' + qgetenv("PATH"));
    qputenv("TAVIK_FAKE_RELEASE", TAVIK_FIXTURES_DIR "/os/ubuntu-14.04");
    qputenv("TAVIK_FAKE_UPTIME", TAVIK_FIXTURES_DIR "/os/uptime");
    qputenv("TAVIK_FAKE_UNAME_I", "x86_64");
    qputenv("TAVIK_FAKE_UNAME_M", "x86_64");
    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
}

void TestComputer::init()
{
    // Only this thread moves; the interfaces of the previous case vanish with its namespace.
    QVERIFY2(::unshare(CLONE_NEWNET | CLONE_NEWUTS) == 0, std::strerror(errno));
    QVERIFY2(::sethostname(kHostName, sizeof kHostName - 1) == 0, std::strerror(errno));
    QFile::remove(settingsFile);
    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
    mainFolder.reset(new QTemporaryDir);
    QVERIFY(mainFolder->isValid());
}

void TestComputer::cleanup()
{
    if (tunnelFd >= 0)
        ::close(tunnelFd);
    tunnelFd = -1;
    mainFolder.reset();
}

bool TestComputer::run(const QStringList &commands)
{
    for (const QString &command : commands) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            qWarning("%s: %s", qPrintable(command), process.readAll().constData());
            return false;
        }
    }
    return true;
}

// A tun device is point-to-point, and running only while a process holds it open.
bool TestComputer::openTunnel(const char *name)
{
    tunnelFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    struct ifreq request = {};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (tunnelFd < 0 || ::ioctl(tunnelFd, TUNSETIFF, &request) != 0) {
        qWarning("tun device %s: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

// The kernel raises the running flag a moment after "ip link set up" returns.
bool TestComputer::waitRunning(const QStringList &names)
{
    const QDeadlineTimer deadline(5000);
    for (;;) {
        bool all = true;
        for (const QString &name : names)
            all = all && QNetworkInterface::interfaceFromName(name).flags().testFlag(
                             QNetworkInterface::IsRunning);
        if (all)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

void TestComputer::setMainFolder(const QString &folder)
{
    QMap<QString, QVariant> values;
    values.insert(QStringLiteral("mainFolder"), folder);
    CTavik::setValueToRegistry(QStringLiteral("Kestralon"), QStringLiteral("Tavik"), values);
}

// A veth pair with fixed hardware addresses and no automatic IPv6 link-local addresses, so every
// address on it is one a case added.
static QStringList vethPair()
{
    return {
        QStringLiteral("ip link set lo up"),
        QStringLiteral("ip link add v0 address 02:00:00:00:00:01 type veth peer name v1 address "
                       "02:00:00:00:00:02"),
        QStringLiteral("ip link set v0 addrgenmode none"),
        QStringLiteral("ip link set v1 addrgenmode none"),
    };
}

static const QStringList kBothUp = {QStringLiteral("ip link set v0 up"),
                                    QStringLiteral("ip link set v1 up")};

void TestComputer::networkDevices_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<bool>("tunnel");
    // Interfaces the library must see running for the case to mean what it says.
    QTest::addColumn<QStringList>("running");
    // The expected "networkDevices"; [] when the whole description must be {}.
    QTest::addColumn<QByteArray>("devices");

    // The kernel lists v1 first: the peer is registered before v0.
    QTest::newRow("running pair, loop-back left out")
        << vethPair() +
               QStringList{QStringLiteral("ip addr add 192.0.2.10/24 dev v0"),
                           QStringLiteral("ip addr add fe80::10/64 dev v0 nodad")} +
               kBothUp
        << false << QStringList{"lo", "v0", "v1"}
        << QByteArray(R"([{"nome":"v1","mac":"02:00:00:00:00:02"},)"
                      R"({"nome":"v0","mac":"02:00:00:00:00:01",)"
                      R"("ipv4":"192.0.2.10","netmask_ipv4":"255.255.255.0",)"
                      R"("ipv6":"fe80::10%v0","netmask_ipv6":"ffff:ffff:ffff:ffff::"}])");

    QTest::newRow("two IPv4 addresses, the last listed wins")
        << vethPair() +
               QStringList{QStringLiteral("ip addr add 192.0.2.10/24 dev v0"),
                           QStringLiteral("ip addr add 198.51.100.7/25 dev v0")} +
               kBothUp
        << false << QStringList{"lo", "v0", "v1"}
        << QByteArray(R"([{"nome":"v1","mac":"02:00:00:00:00:02"},)"
                      R"({"nome":"v0","mac":"02:00:00:00:00:01",)"
                      R"("ipv4":"198.51.100.7","netmask_ipv4":"255.255.255.128"}])");

    // Added link-local first, but the kernel lists an interface's IPv6 addresses by scope, global
    // before link-local, so the link-local address is the one listed last.
    QTest::newRow("IPv4, link-local and global IPv6: the last listed wins")
        << vethPair() +
               QStringList{QStringLiteral("ip addr add 192.0.2.10/24 dev v1"),
                           QStringLiteral("ip addr add fe80::20/64 dev v1 nodad"),
                           QStringLiteral("ip addr add 2001:db8::20/64 dev v1 nodad")} +
               kBothUp
        << false << QStringList{"lo", "v0", "v1"}
        << QByteArray(R"([{"nome":"v1","mac":"02:00:00:00:00:02",)"
                      R"("ipv4":"192.0.2.10","netmask_ipv4":"255.255.255.0",)"
                      R"("ipv6":"fe80::20%v1","netmask_ipv6":"ffff:ffff:ffff:ffff::"},)"
                      R"({"nome":"v0","mac":"02:00:00:00:00:01"}])");

    // v1 is down, so v0 is up without carrier; t0 runs but is point-to-point; lo is loop-back.
    QTest::newRow("nothing qualifies")
        << vethPair() + QStringList{QStringLiteral("ip addr add 192.0.2.10/24 dev v0"),
                                    QStringLiteral("ip addr add 192.0.2.11/24 dev v1"),
                                    QStringLiteral("ip link set v0 up"),
                                    QStringLiteral("ip addr add 10.9.0.1 peer 10.9.0.2 dev t0"),
                                    QStringLiteral("ip link set t0 up")}
        << true << QStringList{"lo", "t0"} << QByteArray("[]");
}

void TestComputer::networkDevices()
{
    QFETCH(QStringList, setup);
    QFETCH(bool, tunnel);
    QFETCH(QStringList, running);
    QFETCH(QByteArray, devices);

    if (tunnel)
        QVERIFY(openTunnel("t0"));
    QVERIFY(run(setup));
    QVERIFY2(waitRunning(running), qPrintable(running.join(QLatin1Char(' '))));

    TAVIK_Computer computer;
    const QJsonObject description = computer.toJsonObject();
    const QJsonArray expected = QJsonDocument::fromJson(devices).array();
    if (expected.isEmpty()) {
        QCOMPARE(description, QJsonObject());
        return;
    }
    QCOMPARE(QJsonDocument(description.value(QStringLiteral("networkDevices")).toArray())
                 .toJson(QJsonDocument::Compact),
             QJsonDocument(expected).toJson(QJsonDocument::Compact));
}

void TestComputer::descriptionIsCollectedAfresh()
{
    setMainFolder(mainFolder->path());
    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/nobody");
    TAVIK_Computer computer;
    QCOMPARE(computer.getUser(), QByteArray());
    QVERIFY(computer.getNetworkInterface().isEmpty());
    QCOMPARE(computer.toJsonObject(), QJsonObject());

    // Someone logs in and the link comes up after the object was built.
    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
    QVERIFY(run(vethPair() + QStringList{QStringLiteral("ip addr add 192.0.2.10/24 dev v0")} +
                kBothUp));
    QVERIFY(waitRunning({QStringLiteral("v0"), QStringLiteral("v1")}));

    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "usuario": "bob",
        "operatingSystem": {"idOs": 2, "nomeOs": "Ubuntu 14.04.1 LTS-x86_64",
                            "tipo": "linux-x86_64", "upTime": 754},
        "networkDevices": [
            {"nome": "v1", "mac": "02:00:00:00:00:02"},
            {"nome": "v0", "mac": "02:00:00:00:00:01",
             "ipv4": "192.0.2.10", "netmask_ipv4": "255.255.255.0"}
        ],
        "nmComputador": "tavik-ws-014",
        "versaoAgente": "3.1.18",
        "versaoNuvelto": null
    })")
                                     .object();
    QCOMPARE(QJsonDocument(computer.toJsonObject()).toJson(), QJsonDocument(expected).toJson());
    QCOMPARE(computer.getUser(), QByteArray("bob"));
    QCOMPARE(computer.getNetworkInterface().size(), 2);

    CTavik::salvarVersao(QStringLiteral("nuvelto"));
    QCOMPARE(computer.toJsonObject().value(QStringLiteral("versaoNuvelto")),
             QJsonValue(QStringLiteral("3.1.18")));
}

void TestComputer::user_data()
{
    QTest::addColumn<QString>("who");
    QTest::addColumn<bool>("lastCollection");
    QTest::addColumn<QByteArray>("user");

    QTest::newRow("first line of who") << "two-users" << true << QByteArray("bob");
    QTest::newRow("nobody logged in: user of the last collection")
        << "nobody" << true << QByteArray("alice");
    QTest::newRow("nobody logged in, no collection") << "nobody" << false << QByteArray();
}

void TestComputer::user()
{
    QFETCH(QString, who);
    QFETCH(bool, lastCollection);
    QFETCH(QByteArray, user);

    // The key holds no trailing "/": the collection file is read as mainFolder + "/coleta.json".
    setMainFolder(mainFolder->path());
    if (lastCollection)
        QVERIFY(QFile::copy(TAVIK_FIXTURES_DIR "/who/coleta.json",
                            mainFolder->filePath(QStringLiteral("coleta.json"))));
    qputenv("TAVIK_FAKE_WHO", QFile::encodeName(TAVIK_FIXTURES_DIR "/who/" + who));

    const TAVIK_Computer computer;
    QCOMPARE(computer.pegarUsu(), user);
    QCOMPARE(computer.getUser(), user);
}

// Takes back, newest first, the mounts a case made in its private mount namespace.
class Mounts
{
public:
    ~Mounts()
    {
        for (int i = points.size() - 1; i >= 0; --i)
            ::umount2(points.at(i).constData(), MNT_DETACH);
    }
    bool mount(const char *source, const QString &target, const char *type, const QByteArray &data)
    {
        const QByteArray path = QFile::encodeName(target);
        if (::mount(source, path.constData(), type, 0,
                    data.isEmpty() ? nullptr : data.constData())) {
            qWarning("mount %s: %s", path.constData(), std::strerror(errno));
            return false;
        }
        points.append(path);
        return true;
    }

private:
    QList<QByteArray> points;
};

void TestComputer::userWithoutMainFolder()
{
    // Without the key the collector writes into the default install folder, and the user
    // fallback reads from there: a collection file put there, shown only to this thread and its
    // children through an overlay.
    QVERIFY2(::unshare(CLONE_NEWNS) == 0, std::strerror(errno));
    QVERIFY2(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
             std::strerror(errno));
    QTemporaryDir layers;
    QVERIFY(layers.isValid());
    Mounts mounts;
    QVERIFY(mounts.mount("tmpfs", layers.path(), "tmpfs", QByteArray()));
    QVERIFY(QDir(layers.path()).mkdir(QStringLiteral("upper")));
    QVERIFY(QDir(layers.path()).mkdir(QStringLiteral("work")));
    QVERIFY(mounts.mount("overlay", QStringLiteral("/usr/share"), "overlay",
                         "lowerdir=/usr/share,upperdir=" + QFile::encodeName(layers.path()) +
                             "/upper,workdir=" + QFile::encodeName(layers.path()) + "/work"));
    QVERIFY(QDir().mkpath(QStringLiteral("/usr/share/tavik")));
    QVERIFY(QFile::copy(TAVIK_FIXTURES_DIR "/who/coleta.json",
                        QStringLiteral("/usr/share/tavik/coleta.json")));

    qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/nobody");
    QCOMPARE(TAVIK_Computer().pegarUsu(), QByteArray("alice"));
}

QTEST_GUILESS_MAIN(TestComputer)
#include "tst_computer.moc"
