// mirelune-room: a chat room client for servers, scripts and tests, on the same
// chat core as the program.
#include "ConsoleIo.h"
#include "Doctor.h"
#include "RoomClient.h"
#include "platform/LoginName.h"
#include "session/net/DescriptorTable.h"
#include "transfer/FileName.h"
#include "transfer/FileTransfers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>
#include <unistd.h>

namespace {

constexpr char16_t kDescription[] = uR"(Lists, hosts or joins a Mirelune chat room without a window.

Commands:
  list                      the rooms of the LAN, or of --address on the Internet
  host ROOM                 hosts a new room on this machine
  join ROOM                 joins the LAN room of that name
  join [ROOM] --address HOST[:PORT]
                            joins the room hosted at that address
  list|host ROOM|join ROOM --nats URL[,URL...]
                            the same on a NATS cluster (nats://host:port each);
                            rooms there live on the cluster, not on this machine
  doctor [--address HOST[:PORT]]
                            checks the network for finding and hosting rooms
                            (and whether the room at that address answers)
  doctor --nats URL[,URL...]
                            checks whether rooms work on that NATS cluster for
                            this user (servers, JetStream, permissions)

A NATS user and password go in the URL (nats://user:password@host:port); a
credentials file is given with --nats-creds FILE.

An address without a port tries the room ports 47811 to 47830.

Every room has a key; its fingerprint (four groups of five characters) is printed on
standard error once the room is open, after the line saying where it is, as the line
"mirelune-room: fingerprint XXXXX-XXXXX-XXXXX-XXXXX".
A join remembers the key of each room name; joining a room of that name whose key
differs is refused (exit code 6) unless --expect-fingerprint names the new key. With
--expect-fingerprint, any other key is refused (exit code 6).

Once the room is open, one line on standard error names the room, its address and
its port. A host started with --upnp asks the router to forward the room's port and
prints one more line: the public address and port, or why there is no mapping.
From then on every line of the chat log is printed on standard output (UTF-8, one
line per log line). Every line of standard input is sent to the whole
room; a line "/w NAME text" is sent privately to NAME ("/w "NAME" text" for a name
with spaces). Script commands ("@S2;", "@clear;" ...) work as in the program;
sounds are not played.
Files: "/send PATH" offers a file to the room, "/w NAME /send PATH" to NAME alone.
An offer is printed as a log line ending in its number [N]; "/get N" saves it in the
--downloads folder under a free name ("a (2).zip" when "a.zip" is there), "/no N"
declines it, "/cancel N" stops a transfer either way. Nothing is saved unasked
unless --accept-files is given. While a transfer runs, standard error gets at most
one line a second per transfer opening with "progress ". A line that does not reach the room (at once, or because
the room ended before it got through) is printed on standard error after
"メッセージの送信に失敗しました: ". The room is left on end of input, SIGINT or
SIGTERM. A host keeps its room open as long as its input stays open.

Exit codes:
  0  left the room normally (or listed the rooms, or every check passed)
  1  any other failure (network, cannot host, a check that failed)
  2  wrong usage
  3  room not found (on the LAN a room whose password differs is not listed either)
  4  wrong password (joining by --address)
  5  handle name refused by the room
  6  the room's key is not the one expected, or not the one it had)";

QString defaultName() {
    return platform::loginName().value_or(QStringLiteral("mirelune"));
}

} // namespace

int main(int argc, char** argv) {
    // Before any other thread starts (see DescriptorTable.h).
    session::reserveDescriptorTable(session::kRoomDescriptors);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirelune-room"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MIRELUNE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf16(kDescription));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("list, host, join or doctor"));
    parser.addPositionalArgument(QStringLiteral("room"), QStringLiteral("the room's name"), QStringLiteral("[ROOM]"));
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("use the Internet connection to HOST[:PORT]"),
                                           QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption natsOption(QStringLiteral("nats"),
                                        QStringLiteral("use the NATS connection to the cluster of these servers"),
                                        QStringLiteral("URL[,URL...]"));
    const QCommandLineOption natsCredsOption(QStringLiteral("nats-creds"),
                                             QStringLiteral("the NATS credentials file to connect with"),
                                             QStringLiteral("FILE"));
    const QCommandLineOption nameOption(QStringLiteral("name"), QStringLiteral("handle name (default: login name)"),
                                        QStringLiteral("NAME"));
    const QCommandLineOption passwordOption(QStringLiteral("password"), QStringLiteral("the room's password"),
                                            QStringLiteral("PASSWORD"));
    const QCommandLineOption expectOption(QStringLiteral("expect-fingerprint"),
                                          QStringLiteral("join: refuse a room whose key has another fingerprint"),
                                          QStringLiteral("FP"));
    const QCommandLineOption discoveryPortOption(QStringLiteral("discovery-port"),
                                                 QStringLiteral("UDP port of room discovery on the LAN"),
                                                 QStringLiteral("PORT"));
    const QCommandLineOption hostPortOption(
        QStringLiteral("host-port"), QStringLiteral("TCP port a hosted room tries first"), QStringLiteral("PORT"));
    const QCommandLineOption loopbackOption(QStringLiteral("loopback-only"),
                                            QStringLiteral("look for rooms on this machine only"));
    // Tests cut links and need the silence noticed in well under a second.
    QCommandLineOption heartbeatOption(QStringLiteral("heartbeat-ms"),
                                       QStringLiteral("heartbeat interval; silence for three intervals drops a link"),
                                       QStringLiteral("MS"));
    heartbeatOption.setFlags(QCommandLineOption::HiddenFromHelp);
    // And see a broken link end in a leave without waiting for the resume grace (0: at once).
    QCommandLineOption graceOption(QStringLiteral("grace-ms"),
                                   QStringLiteral("how long a broken link may take to resume"), QStringLiteral("MS"));
    graceOption.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption noHistoryOption(
        QStringLiteral("no-history"), QStringLiteral("host: give newcomers none of what was said before they came"));
    const QCommandLineOption upnpOption(
        QStringLiteral("upnp"),
        QStringLiteral("host: ask the router (UPnP) to forward the room's port, and print the public address"));
    const QCommandLineOption historyDaysOption(
        QStringLiteral("history-days"), QStringLiteral("host --nats: keep the room's lines this many days (default 7)"),
        QStringLiteral("DAYS"));
    const QCommandLineOption historyRecordsOption(
        QStringLiteral("history-records"),
        QStringLiteral("host --nats: keep at most this many of the room's records (default 10000)"),
        QStringLiteral("COUNT"));
    const QCommandLineOption historyMegabytesOption(
        QStringLiteral("history-mb"),
        QStringLiteral("host --nats: keep at most this many MiB of the room's records (default 256)"),
        QStringLiteral("MIB"));
    const QCommandLineOption downloadsOption(
        QStringLiteral("downloads"), QStringLiteral("save accepted files in DIR (default: the download folder)"),
        QStringLiteral("DIR"));
    const QCommandLineOption acceptFilesOption(QStringLiteral("accept-files"),
                                               QStringLiteral("accept every file offered, at once"));
    const QCommandLineOption largestFileOption(
        QStringLiteral("largest-file-mb"),
        QStringLiteral("take no file larger than this many MiB (default 2048); bigger offers are refused"),
        QStringLiteral("MIB"));
    parser.addOptions({downloadsOption, acceptFilesOption, largestFileOption});
    parser.addOptions({noHistoryOption, historyDaysOption, historyRecordsOption, historyMegabytesOption});
    parser.addOptions({addressOption, natsOption, natsCredsOption, nameOption, passwordOption, expectOption,
                       discoveryPortOption, hostPortOption, loopbackOption, heartbeatOption, graceOption, upnpOption});
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    const QString command = arguments.value(0);
    room::Options options;
    options.room = arguments.value(1);
    options.address = parser.value(addressOption);
    options.nats = parser.value(natsOption);
    options.config.natsCredentialsFile = parser.value(natsCredsOption);
    options.name = parser.isSet(nameOption) ? parser.value(nameOption) : defaultName();
    options.password = parser.value(passwordOption);
    options.expectFingerprint = parser.value(expectOption);
    options.downloads =
        parser.isSet(downloadsOption) ? parser.value(downloadsOption) : transfer::defaultDownloadFolder();
    options.acceptFiles = parser.isSet(acceptFilesOption);
    // Four groups of five base32 characters; dashes, spaces and case do not matter.
    static const QRegularExpression kFingerprint(QStringLiteral("^[A-Z2-7]{20}$"));
    const bool fingerprintValid =
        !parser.isSet(expectOption) ||
        (command == u"join" && options.nats.isEmpty() &&
         kFingerprint.match(options.expectFingerprint.toUpper().remove(u'-').remove(u' ')).hasMatch());
    options.config.loopbackDiscoveryOnly = parser.isSet(loopbackOption);
    options.config.serveHistory = !parser.isSet(noHistoryOption);
    // A room hosted from here is on the LAN connection, which never asks the router
    // by itself: a server's script decides.
    options.config.portMapping = parser.isSet(upnpOption) ? session::SessionConfig::PortMappingUse::Always
                                                          : session::SessionConfig::PortMappingUse::Never;
    const auto portValue = [&](const QCommandLineOption& option, quint16& port) {
        if (!parser.isSet(option)) {
            return true;
        }
        bool ok = false;
        const uint value = parser.value(option).toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            return false;
        }
        port = static_cast<quint16>(value);
        return true;
    };
    quint16 hostPort = 0;
    const bool portsValid =
        portValue(discoveryPortOption, options.config.discoveryPort) && portValue(hostPortOption, hostPort);
    if (hostPort != 0) {
        options.config.firstHostPort = hostPort;
        options.config.lastHostPort = hostPort;
    }
    bool heartbeatValid = true;
    if (parser.isSet(heartbeatOption)) {
        const int interval = parser.value(heartbeatOption).toInt(&heartbeatValid);
        heartbeatValid = heartbeatValid && interval > 0 && interval <= 60000;
        options.config.heartbeatInterval = std::chrono::milliseconds(interval);
        options.config.heartbeatTimeout = options.config.heartbeatInterval * 3;
    }
    if (parser.isSet(graceOption)) {
        bool ok = false;
        const int grace = parser.value(graceOption).toInt(&ok);
        heartbeatValid = heartbeatValid && ok && grace >= 0 && grace <= 600000;
        options.config.resumeGrace = std::chrono::milliseconds(grace);
    }

    // The largest file taken, and what a room created on a cluster keeps: whole numbers
    // within sane bounds.
    const auto bounded = [&](const QCommandLineOption& option, qint64 most, qint64& into) {
        if (!parser.isSet(option)) {
            return true;
        }
        bool ok = false;
        const qint64 value = parser.value(option).toLongLong(&ok);
        if (!ok || value < 1 || value > most) {
            return false;
        }
        into = value;
        return true;
    };
    qint64 days = options.config.natsHistoryAge.count() / 24;
    qint64 megabytes = options.config.natsHistoryBytes / (1024 * 1024);
    const bool filesValid = bounded(largestFileOption, transfer::kMostLargestFileMb, options.largestFileMb);
    const bool historyValid = bounded(historyDaysOption, 3650, days) &&
                              bounded(historyRecordsOption, 10'000'000, options.config.natsHistoryRecords) &&
                              bounded(historyMegabytesOption, 1024 * 1024, megabytes);
    options.config.natsHistoryAge = std::chrono::hours(days * 24);
    options.config.natsHistoryBytes = megabytes * 1024 * 1024;

    const bool valid = portsValid && heartbeatValid && fingerprintValid && historyValid && filesValid &&
                       arguments.size() <= 2 && (options.nats.isEmpty() || options.address.isEmpty()) &&
                       (!parser.isSet(natsCredsOption) || !options.nats.isEmpty()) &&
                       (command == u"host" || !parser.isSet(upnpOption)) &&
                       (((command == u"list" || command == u"doctor") && arguments.size() == 1) ||
                        (command == u"host" && !options.room.isEmpty() && options.address.isEmpty()) ||
                        (command == u"join" && (!options.room.isEmpty() || !options.address.isEmpty())));
    if (!fingerprintValid) {
        room::printError(
            QStringLiteral("--expect-fingerprint takes a room's fingerprint, four groups of five characters "
                           "(A-Z, 2-7) such as MZXW6-YTBOI-QGC3T-EEBQW, and only with join: ") +
            options.expectFingerprint);
        return room::kExitUsage;
    }
    if (!valid) {
        room::printError(QStringLiteral("usage: mirelune-room list|host ROOM|join ROOM|doctor [options]; see --help"));
        return room::kExitUsage;
    }
    if (command == u"doctor" && !options.nats.isEmpty()) {
        return room::runNatsDoctor(options.nats, options.config.natsCredentialsFile);
    }
    if (command == u"doctor") {
        return room::runDoctor(options.config, options.address, options.password);
    }

    room::OutputWriter output(STDOUT_FILENO);
    const auto finishOutput = [&output](int code) {
        // A reader that stopped for good must not keep the process alive forever.
        if (const qsizetype unwritten = output.finish(std::chrono::seconds(5)); unwritten > 0) {
            room::printError(QStringLiteral("standard output is not read; %1 bytes were not written").arg(unwritten));
        }
        return code;
    };
    room::RoomClient client(options);
    if (command == u"list") {
        return finishOutput(client.list());
    }
    const int entered = command == u"host" ? client.host() : client.join();
    if (entered != room::kExitOk) {
        return finishOutput(entered);
    }

    room::LineReader input(STDIN_FILENO);
    room::TerminationWatcher termination;
    const auto finish = [&] {
        client.leave();
        QCoreApplication::exit(room::kExitOk);
    };
    QObject::connect(&input, &room::LineReader::lineRead, &client, &room::RoomClient::sendLine);
    QObject::connect(&input, &room::LineReader::finished, &client, finish);
    QObject::connect(&termination, &room::TerminationWatcher::terminationRequested, &client, finish);
    QObject::connect(&client, &room::RoomClient::roomEnded, &client, [&client] {
        client.leave();
        QCoreApplication::exit(room::kExitFailure);
    });
    const int code = QCoreApplication::exec();
    client.leave();
    return finishOutput(code);
}
