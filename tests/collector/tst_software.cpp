#include "tavik_software.h"

#include "testutil.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

// The software inventory against fake dpkg, apt-cache, whereis and pacman programs first on
// PATH, which print the fixture folder that TAVIK_FAKE_SOFTWARE names and record every call
// with its arguments. The fake cat picks the distribution's release files.
class TstSoftware : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void section_data();
    void section();
    void perPackageCommandLines_data();
    void perPackageCommandLines();
    void missingTools_data();
    void missingTools();
    void iniciaColetaKeepsTheResult();

private:
    static QJsonObject expected(const QString &family);
    // The package tools' calls recorded since the last init, in order.
    QStringList toolCalls() const;
    static void useFixtures(const QString &release, const QString &software);

    QTemporaryDir m_scratch;
    QString m_savedCurrent;
};

void TstSoftware::initTestCase()
{
    QVERIFY(m_scratch.isValid());
    const QByteArray fakebin = QByteArray(TAVIK_TESTS_DIR) + "/fakebin";
    qputenv("PATH", fakebin + ':' + qgetenv("PATH"));
    m_savedCurrent = QDir::currentPath();
}

void TstSoftware::init()
{
    // Commands run in an empty folder of their own: whatever a command line would wrongly
    // execute shows there.
    const QString work = m_scratch.filePath(QStringLiteral("work"));
    QVERIFY(QDir(work).removeRecursively());
    QVERIFY(QDir().mkpath(work));
    QVERIFY(QDir::setCurrent(work));
    const QString log = m_scratch.filePath(QStringLiteral("calls.log"));
    QFile::remove(log);
    qputenv("TAVIK_FAKE_LOG", QFile::encodeName(log));
}

void TstSoftware::cleanup()
{
    QVERIFY(QDir(QDir::currentPath())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                .isEmpty());
    QDir::setCurrent(m_savedCurrent);
    qunsetenv("TAVIK_FAKE_SOFTWARE");
    qunsetenv("TAVIK_FAKE_RELEASE");
}

void TstSoftware::useFixtures(const QString &release, const QString &software)
{
    qputenv("TAVIK_FAKE_RELEASE", QFile::encodeName(TAVIK_FIXTURES_DIR "/os/" + release));
    qputenv("TAVIK_FAKE_SOFTWARE", QFile::encodeName(software));
}

QJsonObject TstSoftware::expected(const QString &family)
{
    return QJsonDocument::fromJson(
               TestUtil::readFile(TAVIK_FIXTURES_DIR "/software/" + family + "/expected.json"))
        .object();
}

QStringList TstSoftware::toolCalls() const
{
    QStringList calls;
    const QStringList lines =
        TestUtil::readText(m_scratch.filePath(QStringLiteral("calls.log"))).split('\n');
    for (const QString &line : lines) {
        for (const char *tool : {"dpkg ", "dpkg-query ", "apt-cache ", "whereis ", "pacman "}) {
            if (line.startsWith(QLatin1String(tool)))
                calls << line;
        }
    }
    return calls;
}

// The Debian fixture is a machine where apt lists several versions per package, newest first:
// the entry is the installed version's record, wherever it stands (curl's in the middle, vim's
// first), the description labelled "Description:" where apt has no translations (curl, adduser),
// and a version that no record of apt has (nodejs, ghost) is still the one reported.
//
// The same section whether every package gets its own commands, as the tools were first asked,
// or many names share one command, and however many commands run at a time: the batched forms
// are checked against the per-package form entry by entry.
void TstSoftware::section_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("batched");
    QTest::addColumn<int>("parallel");

    // "debian-8" has no distribution id (-1): the Debian tools serve it too.
    const QList<QPair<QString, QString>> machines = {
        {"ubuntu-14.04", "debian"}, {"debian-8", "debian"}, {"arch", "arch"}};
    for (const auto &machine : machines) {
        for (int parallel : {1, 3}) {
            for (bool batched : {false, true}) {
                QTest::addRow("%s, %s, %d at a time", qPrintable(machine.first),
                              batched ? "batched" : "per package", parallel)
                    << machine.first << machine.second << batched << parallel;
            }
        }
    }
}

void TstSoftware::section()
{
    QFETCH(QString, release);
    QFETCH(QString, family);
    QFETCH(bool, batched);
    QFETCH(int, parallel);
    useFixtures(release, TAVIK_FIXTURES_DIR "/software/" + family);

    tavik_software software;
    software.setBatched(batched);
    software.setParallel(parallel);
    const QJsonObject section = software.coletaLinux();
    const QJsonObject want = expected(family);
    for (const QString &name : want.keys())
        QCOMPARE(section.value(name).toObject(), want.value(name).toObject());
    QCOMPARE(section.keys(), want.keys());

    // Every argument a tool received is one whole listed name (or its name for whereis): the
    // shell split or ran nothing of a name. The listing of installed versions takes no name.
    QStringList allowed = want.keys();
    for (const QString &name : want.keys())
        allowed << name.section(':', 0, 0);
    for (const QString &call : toolCalls()) {
        if (call.startsWith("dpkg-query "))
            continue;
        const QStringList arguments = call.section(' ', 1).split(QStringLiteral("] ["));
        for (int i = 1; i < arguments.size(); ++i) {
            QString argument = arguments.at(i);
            if (i == arguments.size() - 1)
                argument.chop(1);
            QVERIFY2(allowed.contains(argument), qPrintable(call));
        }
    }
}

// The per-package form runs the very command lines of the first design, one listing and, for
// each listed package, its detail command and its "whereis" (on Debian also one listing of the
// installed versions); the batched form needs fewer.
void TstSoftware::perPackageCommandLines_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QStringList>("calls");

    const QString wild = QStringLiteral("wild$(touch${IFS}pwned)");
    QStringList debian = {"dpkg [--get-selections]"};
    const QStringList names = {"adduser",  "curl",   "gcc-4.8-base:i386",
                               "ghost",    "held",   "linux-image-amd64",
                               "localpkg", "nodejs", "vim",
                               wild};
    for (const QString &name : names)
        debian << "apt-cache [show] [" + name + "]";
    // whereis gets the name without its architecture suffix, but only for the architectures.
    for (const char *name : {"adduser", "curl", "gcc-4.8-base", "ghost", "held",
                             "linux-image-amd64", "localpkg", "nodejs", "vim"})
        debian << QStringLiteral("whereis [%1]").arg(name);
    // One listing of the installed versions for all packages.
    debian << "dpkg-query [-W] [-f=${binary:Package}\\t${Status}\\t${Version}\\n]";
    debian << "whereis [" + wild + "]";
    QTest::newRow("debian") << "ubuntu-14.04"
                            << "debian" << debian;

    QStringList arch = {"pacman [-Qe]"};
    for (const char *name : {"bash", "git", "ghost", "nourl"})
        arch << QStringLiteral("pacman [-Qi] [%1]").arg(name);
    for (const char *name : {"bash", "git", "ghost", "nourl"})
        arch << QStringLiteral("whereis [%1]").arg(name);
    QTest::newRow("arch") << "arch"
                          << "arch" << arch;
}

void TstSoftware::perPackageCommandLines()
{
    QFETCH(QString, release);
    QFETCH(QString, family);
    QFETCH(QStringList, calls);
    useFixtures(release, TAVIK_FIXTURES_DIR "/software/" + family);

    tavik_software perPackage;
    perPackage.setBatched(false);
    perPackage.setParallel(1);
    perPackage.coletaLinux();
    QStringList got = toolCalls();
    // The listing comes first; the detail commands of the packages follow in any order.
    QVERIFY(!got.isEmpty());
    QCOMPARE(got.first(), calls.first());
    std::sort(got.begin() + 1, got.end());
    std::sort(calls.begin() + 1, calls.end());
    QCOMPARE(got, calls);

    init();
    useFixtures(release, TAVIK_FIXTURES_DIR "/software/" + family);
    tavik_software batched;
    batched.setParallel(1);
    batched.coletaLinux();
    QVERIFY2(toolCalls().size() < calls.size(), qPrintable(toolCalls().join('\n')));
}

// Without the package tools there is no package: the shell's complaint names none.
void TstSoftware::missingTools_data()
{
    QTest::addColumn<QString>("release");
    QTest::newRow("dpkg") << "ubuntu-14.04";
    QTest::newRow("pacman") << "arch";
}

void TstSoftware::missingTools()
{
    QFETCH(QString, release);
    useFixtures(release, m_scratch.filePath(QStringLiteral("no-tools")));
    tavik_software software;
    QCOMPARE(software.coletaLinux(), QJsonObject());
}

void TstSoftware::iniciaColetaKeepsTheResult()
{
    useFixtures(QStringLiteral("arch"), TAVIK_FIXTURES_DIR "/software/arch");
    tavik_software software;
    QCOMPARE(software.toJsonObject(), QJsonObject());
    software.iniciaColeta();
    QCOMPARE(software.toJsonObject(), expected(QStringLiteral("arch")));
    // Collected again over a machine without packages: the new, empty result replaces the old.
    useFixtures(QStringLiteral("arch"), m_scratch.filePath(QStringLiteral("no-tools")));
    software.iniciaColeta();
    QCOMPARE(software.toJsonObject(), QJsonObject());
}

QTEST_GUILESS_MAIN(TstSoftware)
#include "tst_software.moc"
