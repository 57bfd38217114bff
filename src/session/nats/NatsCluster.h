#pragma once

#include "session/SessionTypes.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The C client's handles, kept out of every header but this folder's sources.
struct __natsConnection;
struct __jsCtx;
struct __kvStore;
struct __natsOptions;

namespace session {

// Names and limits of rooms on a NATS cluster; docs/protocol.md describes them.
namespace natsroom {
// The room registry and the members' names, both key-value buckets.
inline constexpr char kRoomsBucket[] = "mirelune_rooms";
inline constexpr char kMembersBucket[] = "mirelune_members";
// A member says it is there this often, and is taken for gone after this long without.
inline constexpr int kPulseMs = 2000;
inline constexpr int kPresenceTimeoutMs = 8000;
// A line the cluster has not stored after this long goes back as undelivered.
inline constexpr int kStoreDeadlineMs = 30000;
// How long a publish id is remembered for de-duplication, and how long lines are kept.
inline constexpr qint64 kDuplicateWindowMs = 120000;
// A joining member reads this many records before its join for what was said before
// it came: more than a full log's lines, with the joins and leaves between them.
inline constexpr quint64 kHistoryReadRecords = 2000;

QByteArray streamName(const QByteArray& roomId);
QByteArray subject(const QByteArray& roomId, const char* kind); // mirelune.room.<id>.<kind>
QByteArray pulseSubject(const QByteArray& roomId);              // mirelune.alive.<id>
// The members bucket's key for a handle name in a room: <id>.<hex of SHA-256 of the
// name's confusable key>.
QByteArray memberKey(const QByteArray& roomId, const QString& name);
} // namespace natsroom

// "nats://a:4222, b:4223": the server URLs, each given a scheme and port where it has
// none; nothing for an empty or malformed list.
std::optional<QStringList> parseNatsServers(const QString& text);
// The same list with the password of every "nats://user:password@host" taken out, for
// showing and keeping: a password is never written to a file or a log.
QString withoutNatsPasswords(const QString& text);

// One connection to the cluster with its JetStream context and the two buckets. Every
// call blocks and belongs on a worker thread (NatsWorker), never the user's.
class NatsClient {
public:
    NatsClient() = default;
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Connects to the first server that answers and binds (or makes) the buckets;
    // with a credentials file, as the user it names.
    Status connect(const QStringList& servers, const QString& credentialsFile = {});
    __natsConnection* connection() const { return m_connection; }
    __jsCtx* jetStream() const { return m_js; }
    __kvStore* rooms() const { return m_rooms; }
    __kvStore* members() const { return m_members; }
    // Replicas for new streams and buckets: 3 where the cluster has 3 servers, else 1.
    int replicas() const { return m_replicas; }

private:
    Status bindBucket(__kvStore** into, const char* name, int history);

    __natsConnection* m_connection = nullptr;
    __jsCtx* m_js = nullptr;
    __kvStore* m_rooms = nullptr;
    __kvStore* m_members = nullptr;
    int m_replicas = 1;
};

// The client's options for `servers` (as the user of `credentialsFile`, when given),
// under the connection name `name`, going back to a lost server `maxReconnect` times
// (-1: for ever); nothing, and why in `why`, when they cannot be made. The caller
// destroys them.
__natsOptions* natsConnectOptions(const QStringList& servers, const QString& credentialsFile, const char* name,
                                  int maxReconnect, QString& why);

// A new room's id: 16 lower-case hexadecimal digits from the secure random generator.
QByteArray newRoomId();
// What a room's stream keeps: records younger than maxAgeMs, at most maxRecords and
// maxBytes (0: no bound of that kind).
struct RoomStreamLimits {
    qint64 maxAgeMs = 0;
    qint64 maxRecords = 0;
    qint64 maxBytes = 0;
};
// Makes the stream of room `roomId` as docs/protocol.md names it (file storage, the
// client's replicas, the de-duplication window): the C client's status, 0 when it
// was made, with JetStream's error code in `jsCode`.
int addRoomStream(NatsClient& client, const QByteArray& roomId, const RoomStreamLimits& limits, int& jsCode);

// An Error from the C client's status (and JetStream's error code, if any).
Error natsError(quint32 code, const QString& what, int status, int jsCode = 0);

// A thread of its own that runs tasks in order, and a tick (if set) every interval.
class NatsWorker {
public:
    NatsWorker();
    ~NatsWorker(); // finishes the task in progress, drops the rest, ends the thread
    NatsWorker(const NatsWorker&) = delete;
    NatsWorker& operator=(const NatsWorker&) = delete;

    void post(std::function<void()> task);
    void setTick(std::function<void()> tick, int intervalMs);
    // Runs `last` after the tasks already posted, then ends; true when that happened
    // within `waitMs`.
    bool finish(std::function<void()> last, int waitMs);
    // Set once the worker is being destroyed: a task that retries gives up.
    bool cancelled() const { return m_cancelled; }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::function<void()> m_tick;
    int m_tickMs = 0;
    bool m_stopping = false;
    bool m_done = false;
    std::atomic<bool> m_cancelled = false;
    std::thread m_thread;
};

// Carries calls from the client's and the worker's threads to the thread that owns
// `target`, in order. One queued call takes everything waiting, so a busy room costs
// one wake-up per batch. After detach() nothing more is run or posted.
class LinkInbox : public std::enable_shared_from_this<LinkInbox> {
public:
    explicit LinkInbox(QObject* target) : m_target(target) {}

    void push(std::function<void()> call);
    void detach();
    bool attached();

private:
    void drain();

    QMutex m_mutex;
    QObject* m_target;
    std::deque<std::function<void()>> m_calls;
    bool m_detached = false;
};

} // namespace session
