/*
 * Checks the tavik log writers from the outside: which file a level goes to, how a line looks,
 * when a file is moved aside and how many old ones remain. A case writes through LogTavik, the
 * QLogger manager or the separate TAVIK_LOGWRITER program, then reads the files back and compares
 * them with patterns built by linePattern. The cases share no files, because init gives each run
 * of a test function, data rows included, a new temporary folder. The QLogger manager is the
 * exception: it is one object for the whole process, so the test that registers destinations also
 * clears them.
 */
#include "QLogger.h"
#include "identificadores.h"
#include "logtavik.h"
#include "namespaces.h"
#include "testutil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Stands for a time like 05-03-2024 10:00:00.123, which is 23 characters long;
// levelFilesAndLineFormat relies on that length when it cuts the stamp out of a line.
const QString kTime = QStringLiteral(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3})");

// The whole of one log line, its text given literally.
QString linePattern(const QString &word, const QString &logger, const QString &text)
{
    // The four values go in through one arg call, which fills them in a single pass. With chained
    // calls a "%1" inside the text would be taken for a placeholder, and textIsWrittenUnchanged
    // logs just such a text. The logger and the text are escaped, so brackets and dots in them
    // match only themselves; the word goes in as it is.
    return QStringLiteral(R"(\[%1\] \[%2\] \{%3\} %4\n)")
        .arg(kTime, word, QRegularExpression::escape(logger), QRegularExpression::escape(text));
}

bool matchesWhole(const QString &pattern, const QString &text)
{
    // Anchoring at both ends makes a stray character or an additional line fail the match.
    // Patterns ending in a line feed can therefore be joined with + to demand exactly those lines
    // in that order.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

bool writeSize(const QString &path, qint64 size)
{
    // Fills the file with 100-byte lines while a whole one fits, then pads with 'w'. For 1048576
    // bytes that is 10485 lines (1048500 bytes) and 76 letters without a line feed, so whatever is
    // appended later starts right at the old size. A size of 1500000 divides evenly and ends with
    // a line feed.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray line(99, 'v');
    while (file.size() + 100 <= size)
        file.write(line + '\n');
    file.write(QByteArray(int(size - file.size()), 'w'));
    return file.size() == size;
}

} // namespace

// Qt Test calls initTestCase once and init before every test function and every data row, so a row
// cannot see files left by the one before it.
class TstLogging : public QObject
{
    Q_OBJECT

private:
    // Owns the folder of the current row; replacing it deletes the previous folder with all it
    // holds.
    std::unique_ptr<QTemporaryDir> m_dir;
    bool m_namespaces = false;
    // Why mount namespaces cannot be used here, filled in by initTestCase and shown as the skip
    // message of defaultFolderInPrivateNamespace.
    QString m_noNamespaces;
    // Only names the folder. Tests that need files in it beforehand create it themselves; the
    // others leave that to the log writer.
    QString logs() const { return m_dir->filePath("Logs"); }

private slots:
    void initTestCase()
    {
        m_namespaces = TestNamespaces::mountNamespacesAvailable(&m_noNamespaces);
    }

    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }

    void levelFilesAndLineFormat_data()
    {
        // The level is a plain int because the last two rows use numbers that no level has. Level
        // 6 has a file of its own but shares the word Info with level 2, and numbers outside 0 to
        // 6 fall back to level 2 in both file and word.
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("word");
        QTest::newRow("trace") << 0 << "tavik_trace.log"
                               << "Trace";
        QTest::newRow("debug") << 1 << "tavik_debug.log"
                               << "Debug";
        QTest::newRow("info") << 2 << "tavik.log"
                              << "Info";
        QTest::newRow("warn") << 3 << "tavik_warn.log"
                              << "Warning";
        QTest::newRow("error") << 4 << "tavik_error.log"
                               << "Error";
        QTest::newRow("fatal") << 5 << "tavik_fatalerror.log"
                               << "Fatal";
        QTest::newRow("messages") << 6 << "tavik_messages.log"
                                  << "Info";
        QTest::newRow("out of range") << 9 << "tavik.log"
                                      << "Info";
        QTest::newRow("negative") << -1 << "tavik.log"
                                  << "Info";
    }
    void levelFilesAndLineFormat()
    {
        QFETCH(int, level);
        QFETCH(QString, file);
        QFETCH(QString, word);

        LogTavik log("Nuvelto", logs());
        const auto tavikLevel = static_cast<LogTavik::TavikLogLevel>(level);
        // Asked before anything is written, so the path has to come from the level alone and not
        // from a file that exists.
        QCOMPARE(log.resolverEnderecoArquivo(tavikLevel), logs() + "/" + file);

        // The bounds reach a millisecond beyond the call on each side, because the stamp read back
        // from the line is no finer than that.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        log.escrever(tavikLevel, "Coleta iniciada");
        const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

        // Compares the whole listing, so a line that also went to another level's file would fail
        // here.
        QCOMPARE(QDir(logs()).entryList(QDir::Files), QStringList{file});
        const QString line = QString::fromUtf8(TestUtil::readFile(logs() + "/" + file));
        QVERIFY2(matchesWhole(linePattern(word, "Nuvelto", "Coleta iniciada"), line),
                 qPrintable(line));
        // Skips the opening bracket and takes the 23 characters of the time. The pattern above
        // only proves the shape; this proves that it is the current local time with day and month
        // in the right places.
        const QDateTime stamp =
            QDateTime::fromString(line.mid(1, 23), QStringLiteral("dd-MM-yyyy hh:mm:ss.zzz"));
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(line));
    }

    // The text is written as it is: no placeholder inside it is filled, line feeds stay.
    void textIsWrittenUnchanged()
    {
        // Holds everything that could be altered on the way: a line feed, arg placeholders, the
        // brackets and braces of the line format itself, and letters outside ASCII. The second
        // entry shows that the first one was closed with its own line feed.
        const QString text = QStringLiteral("linha 1\nlinha 2 %1 %2 {x} [y] ação");
        LogTavik log("Tavik Daemon (Timer)", logs());
        log.escrever(LogTavik::ErrorLevel, text);
        log.escrever(LogTavik::ErrorLevel, "segunda");
        const QString content = QString::fromUtf8(TestUtil::readFile(logs() + "/tavik_error.log"));
        QVERIFY2(matchesWhole(linePattern("Error", "Tavik Daemon (Timer)", text) +
                                  linePattern("Error", "Tavik Daemon (Timer)", "segunda"),
                              content),
                 qPrintable(content));
    }

    void logFolderCreatedOnlyWhenItsParentExists()
    {
        // The parent is the temporary folder, which exists, so the first write may add the missing
        // Logs folder.
        LogTavik log("Install Tavik", logs());
        log.escrever(LogTavik::InfoLevel, "ok");
        QVERIFY(QFile::exists(logs() + "/tavik.log"));

        // Here two levels above Logs are missing. The writer must give up instead of creating the
        // whole path, hence the check that not even "sem" appears.
        const QString base = m_dir->filePath("sem/pasta");
        LogTavik lost("Install Tavik", base + "/Logs");
        // Has to come before the write. It also makes the warning compulsory, since Qt Test fails
        // a function whose announced message never arrives.
        QTest::ignoreMessage(QtWarningMsg, "Não foi possível abrir arquivo de log.");
        lost.escrever(LogTavik::InfoLevel, "perdida");
        QVERIFY(!QFile::exists(m_dir->filePath("sem")));
    }

    void warningGoesToStandardError()
    {
        // A separate process is needed to see the real error stream, as Qt Test takes over the
        // messages of its own process.
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The expected warning has accented letters and is decoded as UTF-8 below, so the child
        // must run in a locale that can write them that way.
        env.insert("LC_ALL", "C.UTF-8");
        writer.setProcessEnvironment(env);
        // The arguments are the folder, the logger name, the number of lines and the tag that
        // starts each text; a fifth one, used in later tests, picks the level. The exit code must
        // still be 0: a log that cannot be opened does not make the program fail.
        writer.start(TAVIK_LOGWRITER, {m_dir->filePath("sem/Logs"), "Check Tavik", "1", "t"});
        QVERIFY(writer.waitForFinished(30000));
        QCOMPARE(writer.exitCode(), 0);
        QVERIFY(writer.readAllStandardOutput().isEmpty());
        QCOMPARE(QString::fromUtf8(writer.readAllStandardError()).trimmed(),
                 QStringLiteral("Não foi possível abrir arquivo de log."));
        QVERIFY(!QFile::exists(m_dir->filePath("sem")));
    }

    // A file is moved aside once it holds 1048576 bytes or more; the folder path keeps its
    // doubled "/" in the rotated name, as the default folder gives it.
    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        // The rows sit on both sides of the limit: one byte below it the file is kept, exactly at
        // it the file is moved.
        QTest::newRow("1048575 bytes") << qint64(1048575) << false;
        QTest::newRow("1048576 bytes") << qint64(1048576) << true;
        QTest::newRow("larger") << qint64(1500000) << true;
    }
    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);

        // The slash after tavik and the one before Logs give the doubled "/" that is checked
        // further down.
        const QString folder = m_dir->filePath("tavik/") + "/Logs";
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + "/tavik_error.log";
        QVERIFY(writeSize(file, size));
        const QByteArray old = TestUtil::readFile(file);

        LogTavik log("CheckModules", folder);
        log.escrever(LogTavik::ErrorLevel, "depois");

        const QString content = QString::fromUtf8(TestUtil::readFile(file));
        const QString line = linePattern("Error", "CheckModules", "depois");
        // Below the limit the old bytes stay in front and the new line follows them directly.
        // Everything written so far is ASCII, so the byte count of the old content is also the
        // right character offset.
        if (!rotated) {
            QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
            QVERIFY(content.startsWith(QString::fromUtf8(old)));
            QVERIFY(matchesWhole(line, content.mid(old.size())));
            return;
        }
        const QStringList entries = QDir(folder).entryList(QDir::Files, QDir::Name);
        QCOMPARE(entries.size(), 2);
        QVERIFY(entries.contains("tavik_error.log"));
        // The list is sorted and has two names, so the rotated one is whichever is not
        // tavik_error.log.
        const QString moved = entries.at(entries.indexOf("tavik_error.log") == 0 ? 1 : 0);
        QVERIFY2(matchesWhole(R"(tavik_error_\d\d_\d\d_\d\d__\d\d_\d\d_\d\d\.log)", moved),
                 qPrintable(moved));
        // The moved file must hold the old content byte for byte, with neither the notice nor the
        // new line added to it.
        QCOMPARE(TestUtil::readFile(folder + "/" + moved), old);
        // The notice opens the new file and carries a time without brackets, unlike a log line.
        // Its wording is matched letter for letter, so a change to it in the logger must be
        // repeated here.
        const QString notice = QStringLiteral(R"(%1 - Previuous log %2\n)")
                                   .arg(kTime, QRegularExpression::escape(folder + "/" + moved));
        QVERIFY(folder.contains("//"));
        QVERIFY2(matchesWhole(notice + line, content), qPrintable(content));
    }

    // When the rotated name is taken, the line goes to the unrotated file without a notice.
    void rotationBlockedByExistingName()
    {
        QVERIFY(QDir().mkpath(logs()));
        const QString file = logs() + "/tavik.log";
        QVERIFY(writeSize(file, 1048576));
        const QByteArray old = TestUtil::readFile(file);
        const QDateTime now = QDateTime::currentDateTime();
        // Rotated names are precise to the second, and the second in which the write happens is
        // not known beforehand. Taking the names of this second and the next four covers it. They
        // are folders so that they cannot be overwritten by a rename and do not show in the list
        // of files below.
        for (int s = 0; s < 5; ++s) {
            const QDateTime t = now.addSecs(s);
            QVERIFY(QDir().mkdir(logs() + "/tavik_" + t.toString("dd_MM_yy") + "__" +
                                 t.toString("hh_mm_ss") + ".log"));
        }
        LogTavik("Tavik Daemon", logs()).escrever(LogTavik::InfoLevel, "sem rodar");
        const QString content = QString::fromUtf8(TestUtil::readFile(file));
        QCOMPARE(QDir(logs()).entryList(QDir::Files), QStringList{"tavik.log"});
        QVERIFY(content.startsWith(QString::fromUtf8(old)));
        // The file was already at the limit, yet the line must begin at offset 1048576 with no
        // notice before it.
        QVERIFY(
            matchesWhole(linePattern("Info", "Tavik Daemon", "sem rodar"), content.mid(1048576)));
    }

    // A log keeps its five newest rotated files, the one just moved aside included; their age is
    // the time in their names (two-digit years), not the order of the names. Rotated files of
    // other logs, folders and other names stay.
    void rotatedFilesBounded_data()
    {
        QTest::addColumn<QStringList>("older"); // rotated names of "tavik.log" already there
        QTest::addColumn<QStringList>("removed");
        // Sorted by name, the file of 01-01-26 would come first and look oldest, while by date
        // that is the one of 05-03-24. An implementation that sorts names would remove the wrong
        // files.
        const QStringList four{"tavik_05_03_24__10_00_00.log", "tavik_31_12_25__23_59_59.log",
                               "tavik_01_01_26__00_00_00.log", "tavik_15_06_26__08_30_00.log"};
        QTest::newRow("fewer than five") << QStringList(four.mid(1)) << QStringList();
        QTest::newRow("four and the new one") << four << QStringList();
        // Seven plus the new file make eight, so three must go: those of 20-11-23, 05-03-24 and
        // 01-12-25. The four later ones stay beside the new file.
        QTest::newRow("seven and the new one")
            << QStringList(four + QStringList{"tavik_20_11_23__12_00_00.log",
                                              "tavik_01_12_25__00_00_01.log",
                                              "tavik_30_11_26__23_00_00.log"})
            << QStringList{"tavik_05_03_24__10_00_00.log", "tavik_20_11_23__12_00_00.log",
                           "tavik_01_12_25__00_00_01.log"};
        // A clock that ran years ahead and was set back: the names of the earlier ones look newer
        // than the file just moved aside, which still stays; the oldest of the others goes.
        QTest::newRow("five dated in the future")
            << QStringList{"tavik_02_01_31__09_00_00.log", "tavik_03_01_31__09_00_00.log",
                           "tavik_04_01_31__09_00_00.log", "tavik_05_01_31__09_00_00.log",
                           "tavik_06_01_31__09_00_00.log"}
            << QStringList{"tavik_02_01_31__09_00_00.log"};
    }
    void rotatedFilesBounded()
    {
        QFETCH(QStringList, older);
        QFETCH(QStringList, removed);
        QVERIFY(QDir().mkpath(logs()));
        // All three are near misses of a rotated name of tavik.log: another log that shares the
        // prefix, a name without a date, and a suffix after ".log". The dated ones are from 2020,
        // older than any row's files, so a loose match would delete them first.
        const QStringList others{"tavik_error_01_01_20__00_00_00.log", "tavik_notas.log",
                                 "tavik_02_02_20__00_00_00.log.bak"};
        // Each file contains its own name, which lets the end of the test show that the files left
        // alone are also unchanged.
        for (const QString &name : older + others)
            QVERIFY(TestUtil::writeFile(logs() + "/" + name, name.toUtf8()));
        // A folder with a perfectly valid rotated name and the earliest date of all. It would be
        // the first to go if folders were considered.
        QVERIFY(QDir().mkdir(logs() + "/tavik_01_01_19__00_00_00.log"));
        QVERIFY(writeSize(logs() + "/tavik.log", 1048576));

        LogTavik("Tavik Daemon", logs()).escrever(LogTavik::InfoLevel, "depois");

        QStringList rotated =
            QDir(logs())
                .entryList(QDir::Files)
                .filter(QRegularExpression(R"(^tavik_\d\d_\d\d_\d\d__\d\d_\d\d_\d\d\.log$)"));
        QStringList kept = older;
        for (const QString &name : removed)
            kept.removeOne(name);
        // The new rotated file is the one not there before.
        QStringList fresh = rotated;
        for (const QString &name : older)
            fresh.removeOne(name);
        // Exactly one new name must appear, and its size of 1048576 bytes shows that it is the
        // former tavik.log.
        QCOMPARE(fresh.size(), 1);
        QCOMPARE(TestUtil::readFile(logs() + "/" + fresh.first()).size(), 1048576);
        kept << fresh.first();
        // Both lists are sorted because one follows the order of the data row and the other that
        // of the directory listing.
        kept.sort();
        rotated.sort();
        QCOMPARE(rotated, kept);
        QVERIFY(rotated.size() <= 5);
        for (const QString &name : others)
            QCOMPARE(TestUtil::readFile(logs() + "/" + name), name.toUtf8());
        QVERIFY(QFileInfo(logs() + "/tavik_01_01_19__00_00_00.log").isDir());
        const QString text = TestUtil::readText(logs() + "/tavik.log");
        // The dot does not match a line feed, so this allows a single notice line followed by the
        // new entry and nothing else.
        QVERIFY(matchesWhole(
            R"(.* - Previuous log .*\n)" + linePattern("Info", "Tavik Daemon", "depois"), text));
        // The notice names the file that holds the lines before it.
        QCOMPARE(text.section(" - Previuous log ", 1).section('\n', 0, 0),
                 logs() + "/" + fresh.first());
    }

    // The default folder gives /usr/share/tavik//Logs. The writer runs inside a private mount
    // namespace: /usr/share is an overlay whose upper layer lies on a tmpfs, and an empty tmpfs
    // lies over /usr/share/tavik, so the machine's folder (or an agent's logs in it) is neither
    // made nor read nor changed. Once namespaces are known to be here, every step must succeed.
    void defaultFolderInPrivateNamespace()
    {
        if (!m_namespaces)
            QSKIP(qPrintable(m_noNamespaces));
        // The constant already ends in a slash and another is added, as the next check spells out.
        const QString folder = Identificadores::ENDERECO_PATCH_TAVIK + "/Logs";
        QCOMPARE(folder, QString("/usr/share/tavik//Logs"));
        const QString machineLog = QStringLiteral("/usr/share/tavik/Logs/tavik_error.log");
        // The state of the real machine is recorded before the run and compared afterwards, which
        // would reveal a mount that leaked out of the namespace.
        const bool existed = QFileInfo::exists("/usr/share/tavik");
        const QByteArray machineBefore = TestUtil::readFile(machineLog);

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("T", m_dir->path());
        process.setProcessEnvironment(env);
        // With -e the script stops at the first command that fails. After the script, the writer
        // program becomes $0 and the folder $1, so neither path is pasted into shell text. The
        // tmpfs on $T comes first because an overlay needs its upper and work folders on one file
        // system. Private propagation keeps the mounts from reaching the machine, and they vanish
        // when the shell ends.
        process.start("unshare", {"--mount", "--propagation", "private", "sh", "-ec",
                                  "mount -t tmpfs tmpfs \"$T\"\n"
                                  "mkdir \"$T/u\" \"$T/w\"\n"
                                  "mount -t overlay overlay -o lowerdir=/usr/share,"
                                  "upperdir=\"$T/u\",workdir=\"$T/w\" /usr/share\n"
                                  "mkdir -p /usr/share/tavik\n"
                                  "mount -t tmpfs tmpfs /usr/share/tavik\n"
                                  "\"$0\" \"$1\" Nuvelto 1 padrao 4\n"
                                  "cat /usr/share/tavik/Logs/tavik_error.log\n",
                                  TAVIK_LOGWRITER, folder});
        QVERIFY(process.waitForFinished(30000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QString failure;
        QVERIFY2(TestNamespaces::succeeded(process, &failure), qPrintable(failure));
        // The script's only output is the log printed by cat. The writer was asked for one line at
        // level 4, so it has number 0 and the usual 150 letters of padding.
        QVERIFY2(
            matchesWhole(linePattern("Error", "Nuvelto", "padrao 0 " + QString(150, 'x')), out),
            qPrintable(out));
        QCOMPARE(QFileInfo::exists("/usr/share/tavik"), existed);
        QCOMPARE(TestUtil::readFile(machineLog), machineBefore);
    }

    void levelHelpers_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("writerLevel");
        // Levels 0 to 5 map to themselves. Level 6, which has its own file, and unknown numbers
        // are handled as InfoLevel, value 2, when it comes to name and writer level.
        QTest::newRow("0") << 0 << "TraceLevel" << 0;
        QTest::newRow("1") << 1 << "DebugLevel" << 1;
        QTest::newRow("2") << 2 << "InfoLevel" << 2;
        QTest::newRow("3") << 3 << "WarnLevel" << 3;
        QTest::newRow("4") << 4 << "ErrorLevel" << 4;
        QTest::newRow("5") << 5 << "FatalLevel" << 5;
        QTest::newRow("6") << 6 << "InfoLevel" << 2;
        QTest::newRow("9") << 9 << "InfoLevel" << 2;
    }
    void levelHelpers()
    {
        QFETCH(int, level);
        QFETCH(QString, name);
        QFETCH(int, writerLevel);
        const LogTavik log("x", "y");
        const auto tavikLevel = static_cast<LogTavik::TavikLogLevel>(level);
        QCOMPARE(log.getLevelEmString(tavikLevel), name);
        QCOMPARE(int(log.resolverLevel(tavikLevel)), writerLevel);
        // The way back from name to number works only up to 5: level 6 is called InfoLevel, and
        // that name gives 2.
        if (level <= 5)
            QCOMPARE(log.levelName2Value(name), level);
    }

    void levelNamesAreExact()
    {
        const LogTavik log("x", "y");
        // Names are compared exactly, with no change of case and no trimming, and anything else
        // gives -1. The word printed in a log line, such as "Error", is not a level name either.
        QCOMPARE(log.levelName2Value("errorlevel"), -1);
        QCOMPARE(log.levelName2Value("Error"), -1);
        QCOMPARE(log.levelName2Value(" ErrorLevel"), -1);
        QCOMPARE(log.levelName2Value(""), -1);
        QCOMPARE(QLogger::QLoggerManager::levelToText(QLogger::WarnLevel), QString("Warning"));
        QCOMPARE(QLogger::QLoggerManager::levelToText(static_cast<QLogger::LogLevel>(6)),
                 QString());
    }

    void registry()
    {
        using namespace QLogger;
        // The manager is shared by the whole process, so the destinations added here would outlive
        // this test and its folder if cleanDestination were not called.
        QLoggerManager *manager = QLoggerManager::getInstance();
        QVERIFY(manager);
        QCOMPARE(QLoggerManager::INSTANCE, manager);
        QVERIFY(manager->isRunning());
        QVERIFY(QDir().mkpath(logs()));
        const QString first = logs() + "/primeiro.log";
        const QString second = logs() + "/segundo.log";

        QVERIFY(manager->addDestination(first, "A", ErrorLevel));
        // A module keeps its first destination; a second one is refused even though file and level
        // differ.
        QVERIFY(!manager->addDestination(second, "A", TraceLevel));
        // The list form passes over A, which is taken, registers B and stops there. C therefore
        // gets no writer and its message below is dropped, while the answer is still true. With no
        // free name, or an empty list, the answer is false.
        QVERIFY(manager->addDestination(second, QStringList{"A", "B", "C"}, InfoLevel));
        QVERIFY(!manager->addDestination(second, QStringList{"A", "B"}, InfoLevel));
        QVERIFY(!manager->addDestination(second, QStringList{}, InfoLevel));

        QLog_Warning("A", "abaixo do nivel"); // writer of A is at Error: nothing
        QLog_Fatal("A", "fatal");             // written with the writer's own word
        QLog_Info("B", "info de B");
        QLog_Info("C", "sem escritor");
        QLog_Error("Z", "sem escritor");
        manager->cleanDestination();
        // After the clean-up A has no writer left, so this must not reach primeiro.log.
        QLog_Fatal("A", "depois de limpar");

        QCOMPARE(QDir(logs()).entryList(QDir::Files), (QStringList{"primeiro.log", "segundo.log"}));
        // The fatal message passes the Error threshold but is labelled "Error", the level of the
        // writer, not of the call.
        QVERIFY(matchesWhole(linePattern("Error", "A", "fatal"),
                             QString::fromUtf8(TestUtil::readFile(first))));
        QVERIFY(matchesWhole(linePattern("Info", "B", "info de B"),
                             QString::fromUtf8(TestUtil::readFile(second))));
    }

    void registryIsCreatedOnceAcrossThreads()
    {
        QList<QThread *> threads;
        // Sized before any thread starts, so each thread fills its own slot and the storage does
        // not move under the others. The index is captured by value because the loop goes on
        // changing it.
        QVector<QLogger::QLoggerManager *> seen(8, nullptr);
        for (int i = 0; i < seen.size(); ++i)
            threads << QThread::create(
                [&seen, i] { seen[i] = QLogger::QLoggerManager::getInstance(); });
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads) {
            // A QThread must have finished before it is deleted, hence the wait first.
            QVERIFY(t->wait(10000));
            delete t;
        }
        for (QLogger::QLoggerManager *m : seen)
            QCOMPARE(m, QLogger::QLoggerManager::getInstance());
    }

    // Two threads and two processes append to the same files at once: every line stays whole,
    // lands in the file of its own level, and none is lost. The threads share one logger name
    // at different levels, so a writer of one thread must never serve the other.
    void concurrentWritersKeepLinesWhole()
    {
        // The longest line here takes 209 bytes, so two writers with 1500 lines each leave at most
        // 627000 bytes in a file. That stays under the rotation limit of 1048576; a count above
        // about 2500 could move lines into a rotated file, where the checks below would not find
        // them.
        const int count = 1500;
        QVERIFY(QDir().mkpath(logs()));

        QProcess p1, p2;
        // Each process is paired with a thread on the same file: p1 and t1 write Info lines, p2
        // and t2 Error lines.
        p1.start(TAVIK_LOGWRITER, {logs(), "Nuvelto", QString::number(count), "p1", "2"});
        p2.start(TAVIK_LOGWRITER, {logs(), "Install Tavik", QString::number(count), "p2", "4"});
        QSemaphore gate; // both threads begin together, so their calls really overlap
        // Each thread builds its own LogTavik, with the same name and folder as the other's. The
        // semaphore is captured by reference and has to outlive both threads.
        auto writeLines = [this, count, &gate](const QString &tag, LogTavik::TavikLogLevel level) {
            gate.acquire();
            LogTavik log("Tavik Daemon", logs());
            const QString padding(150, 'x');
            for (int i = 0; i < count; ++i)
                log.escrever(level, QStringLiteral("%1 %2 %3").arg(tag).arg(i).arg(padding));
        };
        std::unique_ptr<QThread> t1(
            QThread::create(writeLines, QString("t1"), LogTavik::InfoLevel));
        std::unique_ptr<QThread> t2(
            QThread::create(writeLines, QString("t2"), LogTavik::ErrorLevel));
        t1->start();
        t2->start();
        // One permit for each thread; with a single one the other thread would wait forever in
        // acquire.
        gate.release(2);
        QVERIFY(t1->wait(120000) && t2->wait(120000));
        QVERIFY(p1.waitForFinished(120000) && p2.waitForFinished(120000));
        QCOMPARE(p1.exitCode(), 0);
        QCOMPARE(p2.exitCode(), 0);

        struct Expect
        {
            QString file, word;
            // Maps the tag of each writer expected in the file to the logger name its lines must
            // carry.
            QMap<QString, QString> loggerOfTag;
        };
        const QList<Expect> expects = {
            {"tavik.log", "Info", {{"t1", "Tavik Daemon"}, {"p1", "Nuvelto"}}},
            {"tavik_error.log", "Error", {{"t2", "Tavik Daemon"}, {"p2", "Install Tavik"}}}};
        // Captures the word, the logger, the tag and the line number. Exactly 150 letters of
        // padding must follow, so a line cut short or mixed with another does not match.
        const QRegularExpression re(QRegularExpression::anchoredPattern(
            QStringLiteral(R"(\[%1\] \[(\w+)\] \{([^}]+)\} (\w+) (\d+) x{150})").arg(kTime)));
        for (const Expect &expect : expects) {
            const QString content =
                QString::fromUtf8(TestUtil::readFile(logs() + "/" + expect.file));
            QVERIFY(content.endsWith('\n'));
            // The final line feed is removed first, otherwise the split would yield an empty last
            // line that fails the pattern.
            const QStringList lines = content.left(content.size() - 1).split('\n');
            QMap<QString, int> next;
            for (const QString &line : lines) {
                const QRegularExpressionMatch m = re.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(expect.file + ": " + line.left(300)));
                QCOMPARE(m.captured(1), expect.word);
                const QString tag = m.captured(3);
                QVERIFY2(expect.loggerOfTag.contains(tag), qPrintable(line.left(300)));
                QCOMPARE(m.captured(2), expect.loggerOfTag.value(tag));
                // Each writer's lines appear once each, in its own order.
                QCOMPARE(m.captured(4).toInt(), next[tag]++);
            }
            // Lines missing at the end leave no gap to notice, so the final count of each writer
            // is checked as well.
            for (const QString &tag : expect.loggerOfTag.keys())
                QCOMPARE(next.value(tag), count);
        }
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstLogging)
#include "tst_logging.moc"
