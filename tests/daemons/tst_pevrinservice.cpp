// The watchdog's objects in-process: the service object's main folder and operations, and the
// check loop's timer. The settings store is redirected into a temporary folder.
#include "pevrin.h"
#include "pevrintimer.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class TestPevrinService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void mainFolderFromSettings_data();
    void mainFolderFromSettings();
    void startLogsAndStartsCheckLoop();
    void passRestartsTimer();
    void serviceOperations_data();
    void serviceOperations();

private:
    QTemporaryDir m_settingsDir;
    QScopedPointer<QTemporaryDir> m_folder;
    char m_program[8] = "pevrin";
    char *m_argv[2] = {m_program, nullptr};
};

void TestPevrinService::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // Both formats name the same INI file on Linux; keep either from reaching /etc/xdg.
    QVERIFY(
        TestUtil::redirectSystemSettings(m_settingsDir.path()).startsWith(m_settingsDir.path()));
}

void TestPevrinService::init()
{
    QFile::remove(m_settingsDir.filePath("Kestralon/Tavik.conf"));
    m_folder.reset(new QTemporaryDir);
    QVERIFY(m_folder->isValid());
}

void TestPevrinService::mainFolderFromSettings_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("mainFolder");

    QTest::newRow("missing key") << QVariant() << QString("/usr/share/tavik/");
    QTest::newRow("empty text") << QVariant(QString()) << QString("/usr/share/tavik/");
    QTest::newRow("slash appended") << QVariant("/srv/tavik") << QString("/srv/tavik/");
    QTest::newRow("slash kept") << QVariant("/srv/tavik/") << QString("/srv/tavik/");
}

void TestPevrinService::mainFolderFromSettings()
{
    QFETCH(QVariant, setting);
    QFETCH(QString, mainFolder);
    QVERIFY(TestUtil::setAgentSetting("mainFolder", setting));

    QCoreApplication *const application = QCoreApplication::instance();
    pevrin service(1, m_argv);
    QCOMPARE(service.serviceName(), QString("CheckTavik"));
    QCOMPARE(service.m_mainFolder, mainFolder);
    // Plain concatenation: the log folder holds a doubled separator.
    QCOMPARE(service.m_log->resolverEnderecoArquivo(LogTavik::InfoLevel),
             mainFolder + "/Logs/tavik.log");
    // Construction makes no application object of its own and starts nothing.
    QCOMPARE(QCoreApplication::instance(), application);
    QVERIFY(!service.m_checkLoop);
}

void TestPevrinService::startLogsAndStartsCheckLoop()
{
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_folder->path()));
    pevrin service(1, m_argv);
    service.start();

    QVERIFY(service.m_checkLoop);
    QCOMPARE(service.m_checkLoop->m_mainFolder, m_folder->path() + "/");
    QVERIFY(service.m_checkLoop->m_timer->isActive());
    QCOMPARE(service.m_checkLoop->m_timer->interval(), 60000);

    const QString info = TestUtil::readText(m_folder->path() + "//Logs/tavik.log");
    QVERIFY2(
        QRegularExpression("^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[Info\\] "
                           "\\{Check Tavik\\} Check Tavik iniciado\\.\\n$")
            .match(info)
            .hasMatch(),
        qPrintable(info));
    // The watchdog records no version of its own.
    const QSettings settings(QSettings::SystemScope, "Kestralon", "Tavik");
    QVERIFY(!settings.contains("versao_pevrin"));
}

void TestPevrinService::passRestartsTimer()
{
    pevrinTimer loop(m_folder->path() + "/");
    QVERIFY(loop.start(250));
    QCOMPARE(loop.m_timer->interval(), 250);

    // A pass called directly leaves the loop armed with its interval; without a configuration
    // document it only logs that.
    loop.onTimerCheckService();
    QVERIFY(loop.m_timer->isActive());
    QCOMPARE(loop.m_timer->interval(), 250);
    QSignalSpy passes(loop.m_timer, &QTimer::timeout);
    QVERIFY(passes.wait(2000));
    QVERIFY(loop.m_timer->isActive());
    QVERIFY(TestUtil::readText(m_folder->path() + "//Logs/tavik_error.log")
                .endsWith("{Check Tavik} Falha ao localizar arquivo de configuração.\n"));
    QVERIFY(!QFile::exists(m_folder->path() + "//Logs/tavik.log"));
}

void TestPevrinService::serviceOperations_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("quits");

    QTest::newRow("stop") << "stop"
                          << "Serviço parado." << true;
    QTest::newRow("pause") << "pause"
                           << "Serviço pausado." << false;
    QTest::newRow("resume") << "resume"
                            << "Serviço resumido." << false;
}

void TestPevrinService::serviceOperations()
{
    QFETCH(QString, operation);
    QFETCH(QString, line);
    QFETCH(bool, quits);
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_folder->path()));
    pevrin service(1, m_argv);
    service.start();
    const QString log = m_folder->path() + "//Logs/tavik.log";
    const QString before = TestUtil::readText(log);

    const bool quit = TestUtil::quitsEventLoop([&]() {
        if (operation == "stop")
            service.stop();
        else if (operation == "pause")
            service.pause();
        else
            service.resume();
    });
    QCOMPARE(quit, quits);

    const QString added = TestUtil::readText(log).mid(before.size());
    QVERIFY2(added.endsWith("[Info] {Check Tavik} " + line + "\n"), qPrintable(added));
    QCOMPARE(added.count('\n'), 1);
    QVERIFY(service.m_checkLoop->m_timer->isActive());
    QVERIFY(!QFile::exists(m_folder->path() + "//Logs/tavik_error.log"));
}

QTEST_GUILESS_MAIN(TestPevrinService)
#include "tst_pevrinservice.moc"
