#include "ctavik.h"
#include "testmodules.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestModules;

namespace {

QStringList names(const QFileInfoList &entries)
{
    QStringList result;
    for (const QFileInfo &info : entries)
        result << info.fileName();
    return result;
}

// Entries of a folder that are not the given ones: temporary files left behind show here.
QStringList othersIn(const QString &folder, const QStringList &expected)
{
    QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                              QDir::NoDotAndDotDot);
    for (const QString &name : expected)
        left.removeAll(name);
    return left;
}

} // namespace

class TstDropFolder : public QObject
{
    Q_OBJECT

private slots:
    void listing()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString temp = dir.path();
        QVERIFY(writeProgram(temp + "/nuvelto", QByteArray(300, 'n')));
        QVERIFY(writeProgram(temp + "/.hidden", QByteArray(10, 'h')));
        QVERIFY(writeProgram(temp + "/pevrin", QByteArray(100, 'p')));
        // Equal sizes keep the order of their names.
        QVERIFY(writeProgram(temp + "/b-same", QByteArray(100, 'b')));
        QVERIFY(writeProgram(temp + "/group-only", QByteArray(5, 'g'),
                             QFileDevice::ReadOwner | QFileDevice::ExeGroup));
        QVERIFY(writeProgram(temp + "/plain.txt", QByteArray(1, 't'),
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(QFile::link(temp + "/pevrin", temp + "/link-to-program"));
        QVERIFY(QFile::link("/bin/sh", temp + "/link-outside"));
        QVERIFY(QDir(temp).mkdir("folder"));
        QVERIFY(QFile::setPermissions(temp + "/folder", kProgram));
        QCOMPARE(::mkfifo(QFile::encodeName(temp + "/fifo").constData(), 0755), 0);

        QCOMPARE(names(CTavik::listDropFolder(temp)),
                 QStringList({"group-only", ".hidden", "b-same", "pevrin", "nuvelto"}));
        QVERIFY(CTavik::listDropFolder(temp + "/missing").isEmpty());
    }

    void moduleHashes()
    {
        const QJsonObject config = QJsonDocument::fromJson(R"({"agentcomputer": {"modulos": {
            "tavik": [
                {"nome": "nuvelto", "hash": "aaa"},
                {"nome": "pevrin"},
                {"nome": "nuvelto", "hash": "bbb"},
                {"nome": 7, "hash": "ccc"},
                {"nome": "mapatavik", "hash": 12},
                "not an object"
            ]}}})")
                                       .object();
        QMap<QString, QString> expected;
        expected.insert("nuvelto", "bbb");
        expected.insert("pevrin", "");
        expected.insert("", "");
        expected.insert("mapatavik", "");
        QCOMPARE(CTavik::moduleHashes(config), expected);

        QVERIFY(CTavik::moduleHashes(QJsonObject()).isEmpty());
        QVERIFY(CTavik::moduleHashes(
                    QJsonDocument::fromJson(R"({"agentcomputer": {"modulos": {"tavik": {}}}})")
                        .object())
                    .isEmpty());
    }

    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("program") << "nuvelto" << true;
        QTest::newRow("hidden") << ".nuvelto" << true;
        QTest::newRow("dots inside") << "a..b" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("parent path") << "../tavik-service" << false;
        QTest::newRow("absolute") << "/usr/bin/nuvelto" << false;
        QTest::newRow("subfolder") << "bin/nuvelto" << false;
    }
    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(CTavik::isSafeModuleName(name), safe);
    }

    void fileMd5()
    {
        QTemporaryDir dir;
        const QByteArray bytes(200000, 'x');
        QVERIFY(TestUtil::writeFile(dir.path() + "/f", bytes));
        QCOMPARE(CTavik::fileMd5(dir.path() + "/f"), md5Of(bytes));
        QVERIFY(TestUtil::writeFile(dir.path() + "/empty", QByteArray()));
        QCOMPARE(CTavik::fileMd5(dir.path() + "/empty"), md5Of(QByteArray()));
        QVERIFY(CTavik::fileMd5(dir.path() + "/missing").isEmpty());
    }

    void replaceInstallsCopyWithPermissions()
    {
        QTemporaryDir dir;
        const QString drop = dir.path() + "/drop";
        const QString target = dir.path() + "/nuvelto";
        const QByteArray bytes("#!/bin/sh\necho new\n");
        QVERIFY(writeProgram(drop, bytes));
        QVERIFY(TestUtil::writeFile(target, "old"));
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner));

        QVERIFY(CTavik::replaceFile(drop, target, md5Of(bytes)));
        QCOMPARE(TestUtil::readFile(target), bytes);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0705));
        // The drop file stays: removing it is the caller's step.
        QCOMPARE(TestUtil::readFile(drop), bytes);
        QCOMPARE(othersIn(dir.path(), {"drop", "nuvelto"}), QStringList());

        // A new module: nothing there before.
        QVERIFY(CTavik::replaceFile(drop, dir.path() + "/mapatavik"));
        QCOMPARE(TestUtil::readFile(dir.path() + "/mapatavik"), bytes);
    }

    void replaceDropsSetIdBits()
    {
        QTemporaryDir dir;
        const QString drop = dir.path() + "/drop";
        QVERIFY(writeProgram(drop, "x"));
        QCOMPARE(::chmod(QFile::encodeName(drop).constData(), 04755), 0);
        QVERIFY(CTavik::replaceFile(drop, dir.path() + "/target"));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(dir.path() + "/target").constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0755));
    }

    void replaceReplacesLinkItself()
    {
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QString elsewhere = outside.path() + "/tavik-service";
        QVERIFY(TestUtil::writeFile(elsewhere, "not ours"));
        QVERIFY(writeProgram(dir.path() + "/drop", "new"));
        QVERIFY(QFile::link(elsewhere, dir.path() + "/tavik-service"));

        QVERIFY(CTavik::replaceFile(dir.path() + "/drop", dir.path() + "/tavik-service"));
        QVERIFY(!QFileInfo(dir.path() + "/tavik-service").isSymLink());
        QCOMPARE(TestUtil::readFile(dir.path() + "/tavik-service"), QByteArray("new"));
        QCOMPARE(TestUtil::readFile(elsewhere), QByteArray("not ours"));
    }

    void replaceFailuresLeaveTargetAlone_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("wrong md5") << "md5";
        QTest::newRow("target is a folder") << "folder";
        QTest::newRow("source missing") << "missing";
        QTest::newRow("source is a link") << "link";
        QTest::newRow("no folder for the target") << "nofolder";
    }
    void replaceFailuresLeaveTargetAlone()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        const QString main = dir.path() + "/main";
        QVERIFY(QDir().mkpath(main));
        QString drop = dir.path() + "/drop";
        const QString target = main + "/nuvelto";
        QVERIFY(writeProgram(drop, "new program"));
        QVERIFY(writeProgram(target, "old program"));
        QString md5;
        QStringList expected({"nuvelto"});

        if (how == "md5") {
            md5 = md5Of("something else");
        } else if (how == "folder") {
            QVERIFY(QFile::remove(target));
            QVERIFY(QDir().mkpath(target + "/inside"));
        } else if (how == "missing") {
            drop = dir.path() + "/nothing";
        } else if (how == "link") {
            QVERIFY(QFile::link(drop, dir.path() + "/link"));
            drop = dir.path() + "/link";
        }

        QVERIFY(
            !CTavik::replaceFile(drop, how == "nofolder" ? main + "/gone/nuvelto" : target, md5));
        if (how == "folder")
            QVERIFY(QFileInfo(target + "/inside").isDir());
        else
            QCOMPARE(TestUtil::readFile(target), QByteArray("old program"));
        QCOMPARE(othersIn(main, expected), QStringList());
    }

    // Two installers taking the same drop file at once (the service and the watchdog) each
    // leave a whole program, never a mixture or a truncated one.
    void concurrentReplacers()
    {
        QTemporaryDir dir;
        const QString target = dir.path() + "/nuvelto";
        const QByteArray a(3 << 20, 'a');
        const QByteArray b(3 << 20, 'b');
        QVERIFY(writeProgram(dir.path() + "/a", a));
        QVERIFY(writeProgram(dir.path() + "/b", b));
        for (int round = 0; round < 5; ++round) {
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0)
                ::_exit(CTavik::replaceFile(dir.path() + "/a", target) ? 0 : 1);
            QVERIFY(CTavik::replaceFile(dir.path() + "/b", target));
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            const QByteArray now = TestUtil::readFile(target);
            QVERIFY(now == a || now == b);
        }
        QCOMPARE(othersIn(dir.path(), {"a", "b", "nuvelto"}), QStringList());
    }
};

QTEST_GUILESS_MAIN(TstDropFolder)
#include "tst_dropfolder.moc"
