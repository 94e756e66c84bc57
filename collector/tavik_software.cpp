#include "tavik_software.h"

#include "consoleobject.h"
#include "ctavik.h"
#include "operatingsystem.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <functional>

namespace {

// Names per batched command: enough that the tool's own start-up (apt-cache builds its cache)
// is paid a few times only, few enough that one command stays far within its 30 seconds.
const int kFewestPerCommand = 40;
const int kMostPerCommand = 200;

// An entry rule: a line that contains the word gives its field value to each of the keys. A
// fallback rule gives a key only when no other rule gave it.
struct EntryRule
{
    const char *word;
    QStringList keys;
    bool fallback = false;
};

bool readByRule(const QVector<EntryRule> &rules, const QString &line)
{
    for (const EntryRule &rule : rules) {
        if (line.contains(QLatin1String(rule.word)))
            return true;
    }
    return false;
}

// The tool that tells the details of a package, and how to split a many-names answer back into
// the records of each name.
struct DetailTool
{
    // The command line up to the names.
    QString command;
    // Text that the first line of every record of the tool begins with; the line's value names
    // the record's package.
    QString recordLabel;
    // The record name that the answer for a listed name carries.
    std::function<QString(const QString &)> recordName;
    // The rules that make a package's entry of the lines of its records.
    QVector<EntryRule> rules;
};

QString joinQuoted(const QStringList &names)
{
    QStringList quoted;
    quoted.reserve(names.size());
    for (const QString &name : names)
        quoted << CTavik::shellQuote(name);
    return quoted.join(QLatin1Char(' '));
}

// Consecutive slices of names, sized so that `parallel` commands share the work.
QList<QStringList> slices(const QStringList &names, int parallel)
{
    const int perCommand =
        qBound(kFewestPerCommand, (names.size() + parallel - 1) / parallel, kMostPerCommand);
    QList<QStringList> result;
    for (int i = 0; i < names.size(); i += perCommand)
        result << names.mid(i, perCommand);
    return result;
}

// Slices in which no two names share a record name (foo:amd64 and foo:i386 both answer as
// "foo"), so every record of an answer belongs to exactly one name of its command.
QList<QStringList> slicesWithDistinctRecords(const DetailTool &tool, const QStringList &names,
                                             int parallel)
{
    QList<QStringList> layers;
    QHash<QString, int> seen;
    for (const QString &name : names) {
        const int layer = seen[tool.recordName(name)]++;
        if (layer >= layers.size())
            layers << QStringList();
        layers[layer] << name;
    }
    QList<QStringList> result;
    for (const QStringList &layer : layers)
        result << slices(layer, parallel);
    return result;
}

// Each name's own command, its whole answer as lines.
QHash<QString, QStringList> detailsOneByOne(const DetailTool &tool, const QStringList &names,
                                            int parallel)
{
    QStringList commands;
    for (const QString &name : names)
        commands << tool.command + CTavik::shellQuote(name);
    const QStringList outputs = ConsoleObject().runAll(commands, parallel);
    QHash<QString, QStringList> details;
    for (int i = 0; i < names.size(); ++i)
        details.insert(names.at(i), outputs.at(i).split(QLatin1Char('\n')));
    return details;
}

// Splits one answer into records (blocks of lines between empty lines) keyed by package. Lines
// outside any record (messages of the tool) are dropped, unless an entry rule would read one:
// then the answer cannot be split faithfully and false is returned.
bool splitRecords(const DetailTool &tool, const QString &output,
                  QHash<QString, QStringList> *records)
{
    QStringList block;
    bool faithful = true;
    auto close = [&]() {
        if (block.isEmpty())
            return;
        if (block.first().startsWith(tool.recordLabel)) {
            // The empty line stays, so that one package's records can still be told apart.
            QStringList &lines = (*records)[CTavik::fieldValue(block.first())];
            lines += block;
            lines << QString();
        } else {
            for (const QString &line : block)
                faithful = faithful && !readByRule(tool.rules, line);
        }
        block.clear();
    };
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty())
            close();
        else
            block << line;
    }
    close();
    return faithful;
}

// The lines that each name's own command would give, as far as an entry rule reads them, from
// as few commands as possible. The tools answer a list of names with the records of each name in
// turn; an answer that cannot be told apart per name is asked again name by name.
QHash<QString, QStringList> detailsBatched(const DetailTool &tool, const QStringList &names,
                                           int parallel)
{
    QHash<QString, QStringList> details;
    QStringList oneByOne;
    QStringList pending = names;
    for (int round = 0; round < 2 && !pending.isEmpty(); ++round) {
        const QList<QStringList> commandNames = slicesWithDistinctRecords(tool, pending, parallel);
        QStringList commands;
        for (const QStringList &slice : commandNames)
            commands << tool.command + joinQuoted(slice);
        QVector<bool> completed;
        const QStringList outputs = ConsoleObject().runAll(commands, parallel, &completed);
        pending.clear();
        for (int i = 0; i < commandNames.size(); ++i) {
            const QStringList &slice = commandNames.at(i);
            QHash<QString, QStringList> records;
            // An answer cut short by the time limit may end inside a record.
            if (!completed.at(i) || !splitRecords(tool, outputs.at(i), &records)) {
                oneByOne += slice;
                continue;
            }
            QStringList found;
            QStringList missing;
            for (const QString &name : slice)
                (records.contains(tool.recordName(name)) ? found : missing) << name;
            if (records.size() != found.size() && missing.isEmpty()) {
                // Records of a package that no name asked for: nothing to trust here.
                oneByOne += slice;
                continue;
            }
            if (missing.isEmpty()) {
                for (const QString &name : slice)
                    details.insert(name, records.value(tool.recordName(name)));
                continue;
            }
            // A name that the tool does not know as such may be read as a pattern and bring the
            // records of other packages into the answer: each such name alone, the rest again
            // without them.
            oneByOne += missing;
            if (round == 0)
                pending += found;
            else
                oneByOne += found;
        }
    }
    const QHash<QString, QStringList> alone = detailsOneByOne(tool, oneByOne, parallel);
    for (auto it = alone.constBegin(); it != alone.constEnd(); ++it)
        details.insert(it.key(), it.value());
    return details;
}

// The first line that "whereis NAME" prints, for each name.
QHash<QString, QString> whereisFirstLines(const QStringList &names, bool batched, int parallel)
{
    QHash<QString, QString> firstLines;
    QStringList oneByOne = batched ? QStringList() : names;
    if (batched) {
        // One line per name, in the order given, each beginning with the name and a colon.
        const QList<QStringList> commandNames = slices(names, parallel);
        QStringList commands;
        for (const QStringList &slice : commandNames)
            commands << QStringLiteral("whereis ") + joinQuoted(slice);
        QVector<bool> completed;
        const QStringList outputs = ConsoleObject().runAll(commands, parallel, &completed);
        for (int i = 0; i < commandNames.size(); ++i) {
            const QStringList &slice = commandNames.at(i);
            QStringList lines = outputs.at(i).split(QLatin1Char('\n'));
            if (!lines.isEmpty() && lines.last().isEmpty())
                lines.removeLast();
            bool faithful = completed.at(i) && lines.size() == slice.size();
            for (int n = 0; faithful && n < slice.size(); ++n)
                faithful = lines.at(n).startsWith(slice.at(n) + QLatin1Char(':'));
            if (!faithful) {
                oneByOne += slice;
                continue;
            }
            for (int n = 0; n < slice.size(); ++n)
                firstLines.insert(slice.at(n), lines.at(n));
        }
    }
    QStringList commands;
    for (const QString &name : oneByOne)
        commands << QStringLiteral("whereis ") + CTavik::shellQuote(name);
    const QStringList outputs = ConsoleObject().runAll(commands, parallel);
    for (int i = 0; i < oneByOne.size(); ++i)
        firstLines.insert(oneByOne.at(i), outputs.at(i).section(QLatin1Char('\n'), 0, 0));
    return firstLines;
}

// The paths that whereis printed after "NAME:"; empty when there are none or the line is not
// the answer for the name (a shell error when whereis is missing).
QString installLocation(const QString &name, const QString &firstLine)
{
    const QString label = name + QLatin1Char(':');
    if (!firstLine.startsWith(label))
        return QString();
    return firstLine.mid(label.size() + 1);
}

// A package's entry from the lines of its detail command and the first line of its "whereis". A
// line may pass several rules; a later passing line replaces an earlier value. A line without a
// colon holds no value and leaves the key as it was.
QJsonObject entryFor(const QString &name, const QStringList &lines, const QVector<EntryRule> &rules,
                     const QString &whereisName, const QString &whereisLine)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("name"), name);
    QJsonObject fallbacks;
    for (const QString &line : lines) {
        for (const EntryRule &rule : rules) {
            if (!line.contains(QLatin1String(rule.word)))
                continue;
            const QString value = CTavik::fieldValue(line);
            if (value.isNull())
                continue;
            for (const QString &key : rule.keys)
                (rule.fallback ? fallbacks : entry).insert(key, value);
        }
    }
    for (auto it = fallbacks.constBegin(); it != fallbacks.constEnd(); ++it) {
        if (!entry.contains(it.key()))
            entry.insert(it.key(), it.value());
    }
    const QString location = installLocation(whereisName, whereisLine);
    if (!location.isEmpty())
        entry.insert(QStringLiteral("installLocation"), location);
    return entry;
}

// The version of every package that dpkg has unpacked or installed, by the name its listing of
// selections gives (architecture suffix included where dpkg needs one). Packages of which only
// the configuration files are left, or nothing at all, have no installed version.
QHash<QString, QString> installedVersions()
{
    const QStringList lines =
        ConsoleObject()(
            QStringLiteral("dpkg-query -W -f='${binary:Package}\\t${Status}\\t${Version}\\n'"))
            .split(QLatin1Char('\n'));
    QHash<QString, QString> versions;
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() != 3 || fields.at(0).isEmpty() || fields.at(2).isEmpty())
            continue;
        const QString status = fields.at(1).section(QLatin1Char(' '), 2, 2);
        if (status.isEmpty() || status == QLatin1String("not-installed") ||
            status == QLatin1String("config-files"))
            continue;
        versions.insert(fields.at(0), fields.at(2));
    }
    return versions;
}

// Of the records that "apt-cache show" gave (blocks between empty lines), the lines of the one
// for this package and version: apt lists every version it knows, newest first, and the
// installed one may be any of them. Empty when none is.
QStringList recordOfVersion(const QStringList &lines, const QString &package,
                            const QString &version)
{
    QStringList record;
    bool ofPackage = false;
    bool ofVersion = false;
    for (int i = 0; i <= lines.size(); ++i) {
        if (i == lines.size() || lines.at(i).isEmpty()) {
            if (ofPackage && ofVersion)
                return record;
            record.clear();
            ofPackage = ofVersion = false;
            continue;
        }
        const QString &line = lines.at(i);
        if (line.startsWith(QLatin1String("Package:")))
            ofPackage = CTavik::fieldValue(line) == package;
        else if (line.startsWith(QLatin1String("Version:")))
            ofVersion = CTavik::fieldValue(line) == version;
        record << line;
    }
    return QStringList();
}

QStringList distinct(const QStringList &names)
{
    QStringList result;
    QSet<QString> seen;
    for (const QString &name : names) {
        if (!seen.contains(name)) {
            seen.insert(name);
            result << name;
        }
    }
    return result;
}

} // namespace

tavik_software::tavik_software() : parallel(qBound(1, QThread::idealThreadCount(), 4)) {}

void tavik_software::iniciaColeta()
{
    softwareJson = coletaLinux();
}

QJsonObject tavik_software::coletaLinux()
{
    const OperatingSystem os;
    if (os.getIdOs() == OperatingSystem::IdArch)
        return coletaArch();
    return coletaDebian();
}

QJsonObject tavik_software::coletaArch()
{
    const QStringList lines = ConsoleObject()(QStringLiteral("pacman -Qe")).split('\n');
    QStringList names;
    for (const QString &line : lines) {
        // A package line is its name and its version; anything else (the shell's complaint when
        // pacman is missing) names no package.
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() == 2 && !words.first().isEmpty() && !words.last().isEmpty())
            names << words.first();
    }
    names = distinct(names);

    DetailTool pacman;
    pacman.command = QStringLiteral("pacman -Qi ");
    pacman.recordLabel = QStringLiteral("Name ");
    pacman.recordName = [](const QString &name) { return name; };
    pacman.rules = {{"Version", {QStringLiteral("version")}},
                    {"Description", {QStringLiteral("description")}},
                    {"URL", {QStringLiteral("url"), QStringLiteral("publisher")}},
                    {"Install Date", {QStringLiteral("installDate")}}};
    const QHash<QString, QStringList> details = batched ? detailsBatched(pacman, names, parallel)
                                                        : detailsOneByOne(pacman, names, parallel);
    const QHash<QString, QString> whereis = whereisFirstLines(names, batched, parallel);

    QJsonObject result;
    for (const QString &name : names)
        result.insert(name,
                      entryFor(name, details.value(name), pacman.rules, name, whereis.value(name)));
    return result;
}

QJsonObject tavik_software::coletaDebian()
{
    const QStringList lines =
        ConsoleObject()(QStringLiteral("dpkg --get-selections | grep -v '^lib\\|^fonts'"))
            .split('\n');
    QStringList names;
    for (const QString &line : lines) {
        const QString name = line.section(QLatin1Char('\t'), 0, 0);
        // Selected for removal ("deinstall", "purge") is not installed software; a line
        // without a selection state (a shell error when dpkg is missing) is no package.
        const QString state = line.section(QLatin1Char('\t'), -1).trimmed();
        if (!name.isEmpty() &&
            (state == QLatin1String("install") || state == QLatin1String("hold")))
            names << name;
    }
    names = distinct(names);

    DetailTool aptCache;
    aptCache.command = QStringLiteral("apt-cache show ");
    aptCache.recordLabel = QStringLiteral("Package:");
    // "apt-cache show foo:i386" answers with records of the package "foo".
    aptCache.recordName = [](const QString &name) { return name.section(QLatin1Char(':'), 0, 0); };
    // Without translated descriptions apt labels the description "Description:".
    aptCache.rules = {{"Version:", {QStringLiteral("version")}},
                      {"Description-en:", {QStringLiteral("description")}},
                      {"Description:", {QStringLiteral("description")}, true},
                      {"Homepage:", {QStringLiteral("url"), QStringLiteral("publisher")}}};
    const QHash<QString, QStringList> details = batched
                                                    ? detailsBatched(aptCache, names, parallel)
                                                    : detailsOneByOne(aptCache, names, parallel);
    const QHash<QString, QString> installed = installedVersions();

    // whereis gets the name without its architecture suffix.
    QHash<QString, QString> whereisName;
    QStringList lookups;
    for (const QString &name : names) {
        const bool suffixed =
            name.contains(QLatin1String("amd64")) || name.contains(QLatin1String("i386"));
        const QString lookup = suffixed ? name.section(QLatin1Char(':'), 0, 0) : name;
        whereisName.insert(name, lookup);
        lookups << lookup;
    }
    const QHash<QString, QString> whereis = whereisFirstLines(distinct(lookups), batched, parallel);

    QJsonObject result;
    for (const QString &name : names) {
        // The details are those of the installed version; a version that apt does not know
        // (any more) still is the installed one, without details.
        const QString version = installed.value(name);
        const QStringList record =
            version.isEmpty()
                ? QStringList()
                : recordOfVersion(details.value(name), aptCache.recordName(name), version);
        const QString lookup = whereisName.value(name);
        QJsonObject entry = entryFor(name, record, aptCache.rules, lookup, whereis.value(lookup));
        if (!version.isEmpty())
            entry.insert(QStringLiteral("version"), version);
        result.insert(name, entry);
    }
    return result;
}
