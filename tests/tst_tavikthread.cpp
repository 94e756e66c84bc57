// The module runner with real child programs: small shell scripts that the test writes into a
// temporary main folder and that leave their traces in files.
#include "namespaces.h"
#include "tavikthread.h"
#include "testmodules.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

const QString kLogger = QStringLiteral("Tavik Daemon (Thread)");

bool writeScript(const QString &path, const QByteArray &body)
{
    return TestUtil::writeFile(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool processAlive(qint64 pid)
{
    // A zombie has ended: only its entry is left for its parent to collect.
    const QString stat = TestUtil::readText(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    return close > 0 && stat.mid(close + 2, 1) != QLatin1String("Z");
}

} // namespace

class TestTavikThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void outcomes_data();
    void outcomes();
    void alreadyRunningIsSkipped();
    void flaggedModuleStartsDetached();
    void timeLimitKillsTheModuleAndWhatItStarted();

private:
    // One run of the program at path, with the run lock held by this thread as the main loop
    // holds it; the runner must neither take nor release it.
    void runModule(TavikThread &runner, const QString &path);
    QStringList info() const { return TestUtil::logTexts(m_logs + "/tavik.log", kLogger); }
    QStringList errors() const { return TestUtil::logTexts(m_logs + "/tavik_error.log", kLogger); }

    QScopedPointer<QTemporaryDir> m_main;
    QString m_logs;
    QList<qint64> m_leftovers;
};

void TestTavikThread::init()
{
    m_main.reset(new QTemporaryDir);
    QVERIFY(m_main->isValid());
    m_logs = m_main->filePath("Logs");
}

void TestTavikThread::cleanup()
{
    for (qint64 pid : m_leftovers)
        ::kill(pid_t(pid), SIGKILL);
    m_leftovers.clear();
    m_main.reset();
}

void TestTavikThread::runModule(TavikThread &runner, const QString &path)
{
    QMutex lock(QMutex::Recursive);
    lock.lock();
    QSignalSpy ended(&runner, &TavikThread::endExecution);
    runner.setCMutex(&lock);
    runner.setNomeModulo(QFileInfo(path).fileName());
    runner.setModuloDirPath(path);
    runner.start(QThread::NormalPriority);
    QVERIFY(runner.wait(60000));
    QCOMPARE(ended.count(), 1);
    // Still held once by this thread, and by no one else.
    lock.unlock();
    QVERIFY(lock.tryLock());
    lock.unlock();
}

void TestTavikThread::outcomes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QStringList>("infoLines");
    QTest::addColumn<QStringList>("errorLines");
    QTest::addColumn<int>("lastStatus");

    const QString started = QStringLiteral("Thread iniciada em: ");
    QTest::newRow("normal exit, nothing printed")
        << QByteArray("pwd > ran\necho to-stderr >&2\nexit 0\n") << true
        << QStringList{started, "Thread finalizada com SUCESSO"} << QStringList() << 0;
    // The module's own verdict: a non-zero exit code is a failed run.
    QTest::newRow("exit code 3") << QByteArray("pwd > ran\necho to-stderr >&2\nexit 3\n") << true
                                 << QStringList{started, "Thread finalizada com falha."}
                                 << QStringList{"Thread finalizada com erro: código de saída 3"}
                                 << 0;
    QTest::newRow("output left on standard output")
        << QByteArray("pwd > ran\necho unread\n") << true
        << QStringList{started, "Thread finalizada com falha."}
        << QStringList{"Thread finalizada com erro: Unknown error"} << 0;
    QTest::newRow("killed by a signal")
        << QByteArray("pwd > ran\nkill -SEGV $$\n") << true << QStringList{started}
        << QStringList{"Problemas durante execução do módulo \"%1\".", "Erro: Process crashed"}
        << 1;
    // A program that cannot start did not run: logged as a failure, never as a success.
    QTest::newRow("file that cannot be executed")
        << QByteArray("pwd > ran\n") << false
        << QStringList{started, "Thread finalizada com falha."}
        << QStringList{"Thread finalizada com erro: execvp: Permission denied"} << 0;
}

void TestTavikThread::outcomes()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, executable);
    QFETCH(QStringList, infoLines);
    QFETCH(QStringList, errorLines);
    QFETCH(int, lastStatus);
    const QString path = m_main->filePath("modulo-teste");
    QVERIFY(writeScript(path, script));
    if (!executable)
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));

    TavikThread runner(m_main->path());
    runModule(runner, path);

    const QStringList logged = info();
    QCOMPARE(logged.size(), infoLines.size());
    QVERIFY2(logged.first().startsWith(infoLines.first()), qPrintable(logged.first()));
    QCOMPARE(logged.mid(1), infoLines.mid(1));
    for (QString &line : errorLines)
        line.replace(QLatin1String("%1"), path);
    QCOMPARE(errors(), errorLines);
    QCOMPARE(int(runner.getLastStatus()), lastStatus);
    // Run in the main folder, which became the whole process's folder.
    if (executable)
        QCOMPARE(TestUtil::readText(m_main->filePath("ran")).trimmed(), m_main->path());
    QCOMPARE(QDir::currentPath(), m_main->path());
}

void TestTavikThread::alreadyRunningIsSkipped()
{
    // The module's own program already runs, from the main folder; its file was replaced since.
    const QString path = m_main->filePath("coletor");
    QVERIFY(writeScript(path, "touch ran\n"));
    const qint64 running = TestModules::startOwn(m_main->path(), "coletor");
    QVERIFY(running > 0);

    TavikThread runner(m_main->path());
    runModule(runner, path);
    QVERIFY(!QFile::exists(m_main->filePath("ran")));
    QVERIFY(!QFile::exists(m_logs));
    QVERIFY(::kill(pid_t(running), SIGKILL) == 0);
    QVERIFY(TestModules::ends(running));

    // A namesake from another folder, or of another user, is not the module: it runs.
    QTemporaryDir other;
    QVERIFY(other.isValid());
    QList<qint64> namesakes;
    qint64 own = 0;
    QVERIFY(TestModules::startRunning("pidns:coletor nobody:coletor", m_main->path(), other.path(),
                                      &own, &namesakes));
    runModule(runner, path);
    QVERIFY(QFile::exists(m_main->filePath("ran")));
    for (const qint64 namesake : namesakes) {
        QVERIFY(::kill(pid_t(namesake), SIGKILL) == 0);
        QVERIFY(TestModules::ends(namesake));
    }
    QVERIFY(QDir(m_logs).removeRecursively());
    QVERIFY(QFile::remove(m_main->filePath("ran")));

    // A missing program: two lines and no start.
    runModule(runner, m_main->filePath("ausente"));
    QCOMPARE(info(), QStringList{"Módulo inexistente ou já em execucao."});
    QCOMPARE(errors(), QStringList{"Módulo ausente inexistente."});
}

void TestTavikThread::flaggedModuleStartsDetached()
{
    const QString path = m_main->filePath("mapatavik");
    // It outlives the run: the runner does not wait for it.
    QVERIFY(writeScript(path, "pwd > where\necho $PPID > parent\nsleep 3\ntouch finished\n"));

    TavikThread runner(m_main->path());
    runModule(runner, path);
    const QStringList logged = info();
    QCOMPARE(logged.size(), 2);
    QVERIFY(logged.first().startsWith("Thread iniciada em: "));
    QCOMPARE(logged.last(), QString("Thread finalizada com SUCESSO"));
    QVERIFY(!QFile::exists(m_main->filePath("finished")));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_main->filePath("parent")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(TestUtil::readText(m_main->filePath("where")).trimmed(),
                              m_main->path(), 10000);
    // Not a child of the service.
    QTRY_VERIFY_WITH_TIMEOUT(!TestUtil::readText(m_main->filePath("parent")).trimmed().isEmpty(),
                             10000);
    QVERIFY(TestUtil::readText(m_main->filePath("parent")).trimmed().toLongLong() != ::getpid());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_main->filePath("finished")), 10000);
    QVERIFY(!QFile::exists(m_logs + "/tavik_error.log"));
}

void TestTavikThread::timeLimitKillsTheModuleAndWhatItStarted()
{
    // A module that never ends, with a child in its process group and one that left it for a
    // session of its own.
    const QString path = m_main->filePath("travado");
    QVERIFY(writeScript(path, "sleep 300 &\necho $! > child\n"
                              "setsid sleep 300 &\necho $! > session\n"
                              "while :; do sleep 1; done\n"));

    TavikThread runner(m_main->path());
    runner.setTimeoutSec(1500);
    QElapsedTimer clock;
    clock.start();
    runModule(runner, path);
    QVERIFY(clock.elapsed() < 30000);

    const qint64 child = TestUtil::readText(m_main->filePath("child")).trimmed().toLongLong();
    const qint64 session = TestUtil::readText(m_main->filePath("session")).trimmed().toLongLong();
    QVERIFY(child > 0 && session > 0);
    m_leftovers << child << session;
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(child) && !processAlive(session), 10000);

    QCOMPARE(errors(),
             QStringList({"Módulo \"" + path +
                              "\" excedeu o tempo limite de 1 segundos e foi finalizado com os "
                              "processos que iniciou.",
                          "Problemas durante execução do módulo \"" + path + "\".",
                          "Erro: Process crashed"}));
    QCOMPARE(runner.getLastStatus(), QProcess::CrashExit);

    // The runner is ready for the next run.
    const QString next = m_main->filePath("seguinte");
    QVERIFY(writeScript(next, "touch ran\n"));
    runModule(runner, next);
    QVERIFY(QFile::exists(m_main->filePath("ran")));
    QCOMPARE(info().last(), QString("Thread finalizada com SUCESSO"));
}

// A process table of its own: the runner looks modules up by name, and a module of the same name
// that another test (or an earlier run of this one) left running would be skipped.
TAVIK_PID_NAMESPACE_TEST_MAIN(TestTavikThread, "TAVIK_TAVIKTHREAD_NAMESPACE")
#include "tst_tavikthread.moc"
