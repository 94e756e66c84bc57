#include "ctavik.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

int unixMode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QJsonObject smallDocument()
{
    return QJsonObject{{"b", 1}, {"a", QJsonObject{{"x", "y"}}}};
}

// Qt's indented layout: members sorted, four spaces per level, final line feed.
const QByteArray kSmallText = "{\n    \"a\": {\n        \"x\": \"y\"\n    },\n    \"b\": 1\n}\n";

} // namespace

class TstJsonFiles : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    QString path(const QString &name) const { return m_dir->filePath(name); }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
    }
    void cleanup()
    {
        delete m_dir;
        m_dir = nullptr;
    }

    void writesIndentedDocument()
    {
        QVERIFY(CTavik::setJsonToFile(smallDocument(), path("getTest.json")));
        QCOMPARE(TestUtil::readFile(path("getTest.json")), kSmallText);
        QCOMPARE(CTavik::getJsonFromFile(path("getTest.json")), smallDocument());
    }

    void emptyObjectIsNeverWritten_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("no file") << false;
        QTest::newRow("existing file") << true;
    }
    void emptyObjectIsNeverWritten()
    {
        QFETCH(bool, existing);
        const QString file = path("coleta.json");
        if (existing)
            QVERIFY(TestUtil::writeFile(file, kSmallText));
        QVERIFY(!CTavik::setJsonToFile(QJsonObject(), file));
        QVERIFY(!CTavik::setJsonToFile(QJsonObject(), file, true));
        QCOMPARE(QFile::exists(file), existing);
        if (existing)
            QCOMPARE(TestUtil::readFile(file), kSmallText);
    }

    void overwriteOfLongerFileLeavesOnlyNewDocument()
    {
        const QString file = path("coletaDiff.json");
        QJsonObject big;
        for (int i = 0; i < 200; ++i)
            big.insert(QStringLiteral("chave%1").arg(i), QStringLiteral("valor longo %1").arg(i));
        QVERIFY(CTavik::setJsonToFile(big, file));
        QVERIFY(QFileInfo(file).size() > 4000);
        QVERIFY(CTavik::setJsonToFile(smallDocument(), file));
        QCOMPARE(TestUtil::readFile(file), kSmallText);
    }

    void permissions_data()
    {
        QTest::addColumn<int>("before"); // -1: no file yet
        QTest::addColumn<bool>("ownerOnly");
        QTest::addColumn<int>("after");
        QTest::newRow("new, owner-only") << -1 << true << 0600;
        QTest::newRow("existing 0644, owner-only") << 0644 << true << 0600;
        QTest::newRow("existing 0666, owner-only") << 0666 << true << 0600;
        QTest::newRow("new, ordinary") << -1 << false << 0644;
        QTest::newRow("existing 0600, ordinary keeps its mode") << 0600 << false << 0600;
        QTest::newRow("existing 0640, ordinary keeps its mode") << 0640 << false << 0640;
    }
    void permissions()
    {
        QFETCH(int, before);
        QFETCH(bool, ownerOnly);
        QFETCH(int, after);

        const QString file = path("getConfig.json");
        if (before >= 0) {
            QVERIFY(TestUtil::writeFile(file, "{\"velho\": true}"));
            QCOMPARE(::chmod(QFile::encodeName(file).constData(), before), 0);
        }
        const mode_t old = ::umask(022);
        const bool written = CTavik::setJsonToFile(smallDocument(), file, ownerOnly);
        ::umask(old);
        QVERIFY(written);
        QCOMPARE(unixMode(file), after);
        QCOMPARE(TestUtil::readFile(file), kSmallText);
        // Nothing but the document is left in the folder (no temporary file).
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"getConfig.json"});
    }

    // A write that fails half-way (here: the file-size limit of the process) must leave the
    // previous document whole, since the programs rely on the last good configuration.
    void failedWriteKeepsOldDocument()
    {
        const QString file = path("getConfig.json");
        QVERIFY(TestUtil::writeFile(file, kSmallText));

        QJsonObject big;
        for (int i = 0; i < 100; ++i)
            big.insert(QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i));

        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 64;
        void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = CTavik::setJsonToFile(big, file, true);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);

        QVERIFY(!written);
        QCOMPARE(TestUtil::readFile(file), kSmallText);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"getConfig.json"});
    }

    void targetThatIsAFolderFails()
    {
        const QString folder = path("coleta.json");
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(TestUtil::writeFile(folder + "/dentro", "x"));
        QVERIFY(!CTavik::setJsonToFile(smallDocument(), folder));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(TestUtil::readFile(folder + "/dentro"), QByteArray("x"));
    }

    void missingFolderFails()
    {
        QVERIFY(!CTavik::setJsonToFile(smallDocument(), path("nao/existe.json")));
        QVERIFY(!QFile::exists(path("nao")));
    }

    void readerGivesEmptyObjectForUnusableFiles_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file at all
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("invalid") << QByteArray("{\"reply\": ");
        QTest::newRow("array") << QByteArray("[{\"a\": 1}]");
        QTest::newRow("text value") << QByteArray("\"texto\"");
    }
    void readerGivesEmptyObjectForUnusableFiles()
    {
        QFETCH(QByteArray, content);
        const QString file = path("lshwJson.json");
        if (!content.isNull())
            QVERIFY(TestUtil::writeFile(file, content));
        QCOMPARE(CTavik::getJsonFromFile(file), QJsonObject());
    }

    void folderAndFileHelpers()
    {
        const QString nested = path("a/b/c");
        QVERIFY(CTavik::createFolder(nested));
        QVERIFY(CTavik::createFolder(nested)); // already there
        QVERIFY(QFileInfo(nested).isDir());
        QVERIFY(TestUtil::writeFile(nested + "/f", "x"));

        // A plain file in the way of the folder path.
        QVERIFY(!CTavik::createFolder(nested + "/f/g"));

        QVERIFY(CTavik::deleteFile(nested + "/f"));
        QVERIFY(!QFile::exists(nested + "/f"));
        QVERIFY(CTavik::deleteFile(nested + "/f")); // not there: nothing to do

        // A dangling link is an entry of its own: it goes, and nothing else does.
        QVERIFY(QFile::link(nested + "/sem-alvo", nested + "/link"));
        QVERIFY(CTavik::deleteFile(nested + "/link"));
        QVERIFY(!QFileInfo(nested + "/link").isSymLink());

        QVERIFY(TestUtil::writeFile(nested + "/g", "x"));
        QVERIFY(CTavik::deleteFolder(path("a")));
        QVERIFY(!QFile::exists(path("a")));
        QVERIFY(CTavik::deleteFolder(path("a"))); // not there: nothing to do
    }

    // An empty path must not be read as the current folder and wipe it, nor may a listed "." or
    // ".." entry wipe the listed folder or its parent.
    void deleteFolderOfUnsafePathRemovesNothing_data()
    {
        QTest::addColumn<QString>("target"); // relative to the folder "main" of the test
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << "main/.";
        QTest::newRow("dot with slash") << "main/./";
        QTest::newRow("dot dot") << "main/..";
        QTest::newRow("dot dot with slashes") << "main/..//";
        QTest::newRow("bare dot dot") << "..";
    }
    void deleteFolderOfUnsafePathRemovesNothing()
    {
        QFETCH(QString, target);
        QVERIFY(QDir().mkpath(path("main/Logs")));
        QVERIFY(TestUtil::writeFile(path("fica"), "x"));
        QVERIFY(TestUtil::writeFile(path("main/Logs/tavik.log"), "x"));
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(target.isEmpty() ? m_dir->path() : path("main")));
        const bool removed =
            CTavik::deleteFolder(target.isEmpty() || target == ".." ? target : path(target));
        QDir::setCurrent(saved);
        QVERIFY(!removed);
        QVERIFY(QFile::exists(path("fica")));
        QVERIFY(QFile::exists(path("main/Logs/tavik.log")));
    }
};

QTEST_GUILESS_MAIN(TstJsonFiles)
#include "tst_jsonfiles.moc"
