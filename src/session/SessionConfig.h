#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>

namespace session {

using namespace std::chrono_literals;

// A discovery query is padded to this size with zero bytes. A host answers a datagram
// only with as many bytes as it received, so it can never be used to amplify traffic,
// and the largest answer (a room name of 255 three-byte characters, or a password
// room's sealed answer of 865 bytes) still fits.
inline constexpr int kPaddedQueryBytes = 1024;

// Every tunable of the network session service in one place. Tests shrink the
// times and move the ports so that they run fast and side by side.
struct SessionConfig {
    // UDP port every copy on a machine shares for room discovery.
    quint16 discoveryPort = 47810;
    // A hosting copy listens on the first free port of this range, then on any port.
    quint16 firstHostPort = 47811;
    quint16 lastHostPort = 47830;

    // A LAN listing returns this long after the last answer, and never later than
    // listTimeout.
    std::chrono::milliseconds listQuietPeriod = 150ms;
    std::chrono::milliseconds listTimeout = 1000ms;
    // Asking one host over the Internet connection, and connecting to join.
    std::chrono::milliseconds connectTimeout = 3000ms;

    // A silent connection is dropped after heartbeatTimeout; both ends send a
    // heartbeat every heartbeatInterval when they have nothing else to send.
    std::chrono::milliseconds heartbeatInterval = 2000ms;
    std::chrono::milliseconds heartbeatTimeout = 6000ms;
    // A connection that has not proved itself by then is closed.
    std::chrono::milliseconds handshakeTimeout = 2000ms;

    // A member whose connection broke keeps its player for resumeGrace: the host keeps
    // what is addressed to it, and nobody hears of its leave unless it does not come
    // back in time. 0: a broken connection is a leave at once. The member tries again
    // after resumeRetryStart, doubling up to resumeRetryMax between attempts.
    std::chrono::milliseconds resumeGrace = 60000ms;
    // Receivers sign what they took of each sender's lines and send it at most this
    // often (again with every Ack heartbeat for lines of the last receiptTimeout); a
    // line no receiver confirms within receiptTimeout of its sending comes back to its
    // sender as not delivered, even if the host acknowledged it.
    std::chrono::milliseconds receiptInterval = 200ms;
    std::chrono::milliseconds receiptTimeout = 10000ms;
    // A connection the member's side closed or reset without Goodbye (its process was
    // killed, its machine refused it) keeps its player away this long at most: a copy
    // that is still running comes back at once, one that is gone leaves soon. Silence
    // (a cut cable, a stopped copy) keeps the whole resumeGrace.
    std::chrono::milliseconds closedResumeGrace = 8000ms;
    std::chrono::milliseconds resumeRetryStart = 250ms;
    std::chrono::milliseconds resumeRetryMax = 2000ms;
    // A member of a room that outlives its host looks for a new host once resuming at
    // the old one has not worked for successorDelay (at once after the host's
    // Goodbye), and gives each candidate successorTimeout to answer and prove itself:
    // longer than the copies' moments of noticing a silent host can lie apart (a
    // heartbeat interval and the delay), so that a candidate is not passed over only
    // because it noticed later, and two copies end up hosting the room.
    std::chrono::milliseconds successorDelay = 2000ms;
    std::chrono::milliseconds successorTimeout = 5000ms;
    // A member's messages the host has relayed but not every receiver has taken yet.
    // A member with more than this many is not read (as one whose lines a receiver
    // has not taken in bytes) until they are down to resumeUnacknowledgedSends: a
    // flood of short lines is held back by its count, and no receiver is let go for
    // a sender's backlog.
    int maxUnacknowledgedSends = 4096;
    int resumeUnacknowledgedSends = 1024;

    // Protecting the host.
    int maxMembers = 1000;
    // Far more than the silent connections of one subnet's addresses can fill (8 each
    // from 254), so nobody shuts the honest out by opening connections and saying nothing.
    int maxPendingHandshakes = 2048;
    // Per source address (an IPv4 address, or the /64 prefix of an IPv6 address).
    int maxHandshakesPerAddress = 8;
    // New players per source address: joinBurstPerAddress at once, then one more every
    // 1 / joinsPerAddressPerSecond; a CreatePlayer beyond waits for its turn. A player
    // that leaves within churnWindow of its join empties its address's burst, so an
    // address that joins and leaves in a loop is held to the steady rate.
    int joinBurstPerAddress = 16;
    int joinsPerAddressPerSecond = 2;
    std::chrono::milliseconds churnWindow = 1000ms;
    // After this many wrong password proofs from one address, the host checks no
    // proof from there (it refuses at once) for proofBackoffStart, doubling with
    // every further wrong proof up to proofBackoffMax. A right proof forgets them.
    int freeWrongProofs = 3;
    std::chrono::milliseconds proofBackoffStart = 500ms;
    std::chrono::milliseconds proofBackoffMax = 30000ms;
    // Addresses the host remembers wrong proofs of; beyond, expired ones are forgotten.
    int maxRememberedAddresses = 4096;
    // A connection creates its player once; attempts (after a refusal) at least this
    // far apart. Faster, or again after its player was destroyed: the host closes it.
    std::chrono::milliseconds createPlayerInterval = 500ms;
    // A member is not read while a message it sent waits at a receiver that holds
    // more than relayHighWaterBytes not yet taken, until every such receiver is down
    // to relayLowWaterBytes. A receiver is dropped only when it takes nothing for
    // heartbeatTimeout; maxBufferedBytesPerMember is a last guard of the host's
    // memory that the back-pressure keeps honest traffic far below.
    qint64 relayHighWaterBytes = 2 * 1024 * 1024;
    qint64 relayLowWaterBytes = 512 * 1024;
    // It bounds, each on its own: a member's unsent bytes at the host, the events
    // waiting for its acknowledgement (while it is away too), and, at the member, its
    // own messages the host has not acknowledged yet.
    qint64 maxBufferedBytesPerMember = 64 * 1024 * 1024;
    // The whole room's events kept for acknowledgement (each frame counted once, however
    // many members it waits for, and 64 bytes per waiting event). Above it, the member
    // with the most events waiting that has taken nothing for ackSilence leaves, then
    // the next, until the room is below it again; members that acknowledge stay.
    qint64 maxRoomBufferedBytes = 256 * 1024 * 1024;
    std::chrono::milliseconds ackSilence = 1000ms;
    quint32 maxFrameBytes = 1024 * 1024;

    // The largest message payload a member may send: the Deliver the host makes of it
    // carries the sender's id on top of the Send's fields, and must still fit every
    // member's frame limit. Type byte, sender, receiver, seq and the line's signature
    // take 77 bytes.
    qint64 maxPayloadBytes() const { return static_cast<qint64>(maxFrameBytes) - kDeliverOverheadBytes; }
    static constexpr qint64 kDeliverOverheadBytes = 1 + 4 + 4 + 4 + 64;

    // A listing keeps at most this many rooms; later answers are dropped.
    int maxListedRooms = 256;
    // A host answers discovery queries only from loopback and its interfaces'
    // subnets; for a query from elsewhere it looks its interfaces up again, at most
    // this often.
    std::chrono::milliseconds subnetRefresh = 10000ms;

    // A password room seals an answer (a CPace run, about 0.13 ms of one core) for at
    // most sealedAnswerBurst queries at once and sealedAnswersPerSecond after, and for
    // one source address at most sealedAnswerBurstPerAddress at once and
    // sealedAnswersPerAddressPerSecond after; queries beyond get no answer. This keeps a
    // flood of queries from taking more than a few milliseconds of the host's CPU a
    // second, and bounds the one online guess each query gives whoever sends it.
    int sealedAnswerBurst = 32;
    int sealedAnswersPerSecond = 8;
    int sealedAnswerBurstPerAddress = 8;
    int sealedAnswersPerAddressPerSecond = 2;

    // Discovery queries go only to 127.255.255.255 (tests on one machine).
    bool loopbackDiscoveryOnly = false;

    // Whether a hosted room asks the router (UPnP-IGD) to forward its port from the
    // router's public address: by default only on the Internet connection, where
    // friends come from outside. The room range above gives the external ports tried
    // when the room's own is taken on the router.
    enum class PortMappingUse { Never, OnInternet, Always };
    PortMappingUse portMapping = PortMappingUse::OnInternet;
    // How long finding the router may take; routers answer within a second.
    std::chrono::milliseconds routerDiscoveryTime = 2000ms;
    // The mapping's lease, renewed at half of it while the room is open.
    std::chrono::seconds portMappingLease = 3600s;

    // A NATS credentials file (a user JWT and its NKey seed, as the cluster's
    // administrator hands them out) for the NATS connection; empty: none. A user and
    // password go in the server URLs instead (nats://user:password@host:port).
    QString natsCredentialsFile;

    // Whether a room this copy hosts gives a newcomer the room's last public lines, and
    // how many characters of them (the log's cap): the [Custom] key RoomHistory.
    bool serveHistory = true;
    int historyChars = 10000;
    // What a room created on a NATS cluster keeps in its stream (and so gives members
    // who join later): records younger than this, at most this many and this many
    // bytes, the oldest dropped first. The [Custom] keys NatsHistoryDays,
    // NatsHistoryRecords and NatsHistoryMegabytes; set when the room is created.
    std::chrono::hours natsHistoryAge = std::chrono::hours(7 * 24);
    qint64 natsHistoryRecords = 10000;
    qint64 natsHistoryBytes = 256LL * 1024 * 1024;
};

} // namespace session
