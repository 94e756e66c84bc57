// The watchdog's objects in-process: the service object's main folder and operations, and the
// check loop's timer. The settings store is redirected into a temporary folder.
#include "pevrin.h"
#include "pevrintimer.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Stands in for the checks of a pass that take longer than the interval and run the event loop
// meanwhile, as a download does; records each pass.
class SlowPass : public pevrinTimer
{
public:
    struct Pass
    {
        qint64 start;
        qint64 end;
        bool timerActive;
        int depth;
    };

    SlowPass(const QString &mainFolder, int workMs) : pevrinTimer(mainFolder), m_workMs(workMs)
    {
        m_clock.start();
    }

    QList<Pass> passes;

protected:
    void runChecks() override
    {
        const int index = passes.size();
        passes << Pass{m_clock.elapsed(), -1, findChild<QTimer *>()->isActive(), ++m_depth};
        // A pass started inside another only records itself, so a fault ends at once.
        if (m_depth == 1) {
            QEventLoop work;
            QTimer::singleShot(m_workMs, &work, &QEventLoop::quit);
            work.exec();
        }
        --m_depth;
        passes[index].end = m_clock.elapsed();
    }

private:
    const int m_workMs;
    int m_depth = 0;
    QElapsedTimer m_clock;
};

} // namespace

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
    const int interval = 100;
    SlowPass loop(m_folder->path() + "/", 3 * interval);
    QVERIFY(loop.start(interval));
    QCOMPARE(loop.m_timer->interval(), interval);

    // Each pass runs the event loop for three intervals: a timer left running would start a
    // second pass inside it, and one restarted at the pass's start would be seen running.
    QTRY_VERIFY2_WITH_TIMEOUT(loop.passes.size() >= 2 && loop.passes.at(1).end >= 0,
                              "no second pass: the timer was not started again", 10000);
    for (const SlowPass::Pass &pass : qAsConst(loop.passes)) {
        QVERIFY2(!pass.timerActive, "the timer ran during a pass");
        QVERIFY2(pass.depth == 1, "a pass started inside another");
    }
    // The next pass is counted from the end of the previous one (a coarse timer may fire a
    // little early).
    const qint64 gap = loop.passes.at(1).start - loop.passes.at(0).end;
    QVERIFY2(gap >= interval * 9 / 10, qPrintable(QString::number(gap)));
    QVERIFY(loop.m_timer->isActive());
    QCOMPARE(loop.m_timer->interval(), interval);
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
