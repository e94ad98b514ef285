/*
 * Runs one service record per service id: a receiving side, a thread and blocking host calls, all
 * linked by two queues. The channel receive callbacks check each wire message, unmarshal its
 * record into a buffer from the record's own pool, chain any payload behind it and post it to
 * inQueue. The service thread reads inQueue and dispatches by type: requests go through the ops
 * table and are either answered locally or forwarded to the peer, responses go to the one-slot
 * outQueue where SERVICEG_ioctl waits, and link answers drive a keep-alive state machine that a
 * timer also drives. The expected order is SERVICEG_init, SERVICEG_open, any number of ioctls and
 * sends, SERVICEG_close, then SERVICEG_deInit.
 */
#include "host_lib/service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "host_lib/marshal.h"
#include "runtime/context.h"
#include "runtime/logger.h"

namespace {

// --- module state ------------------------------------------------------------------

struct ServiceState {
    // One record per service id. SERVICEG_init and SERVICEG_getHandle index this array directly,
    // so a record's address stays the same across init and deInit.
    SERVICEG_serviceT services[SERVICEG_NUM_SERVICES];
    // Shared by all records; only a record whose link runs touches it.
    std::atomic<int32_t> disconnectCountdown;
    // startLinkTimer reads this at each START, so a new value only affects timers started after it
    // is set.
    std::atomic<uint32_t> linkPeriodMs;    // 0: the standard period
    // SERVICEG_ioctl reads this once per call, and the one deadline it gives covers both the wait
    // for queue room and the wait for the answer.
    std::atomic<uint32_t> ioctlTimeoutMs;  // 0: the standard time-out
};
static_assert(offsetof(SERVICEG_serviceT, sid) == 0, "the sid is the handle's first u32");

// The state is looked up by its fixed slot on every call. The code relies on it starting zeroed,
// which is why 0 in linkPeriodMs and ioctlTimeoutMs means "use the standard value".
ServiceState* state() {
    return PZContext_GetZeroFilledState<ServiceState>(PZContext_FixedKey(PZ_SLOT_SERVICE));
}

// Queue names are a prefix followed by the service name, so a service's two queues always get
// different names.
constexpr char kInFifoPrefix[] = "/InFifo";
constexpr char kOutFifoPrefix[] = "/OutFifo";

using morv::runtime::OsMutexLock;

// Falls back to "" when there is no ops table, no getName, or getName returns null. Every log line
// can therefore pass the result to %s, even for a record that is released (its ops cleared) or was
// never initialised.
const char* nameOf(const SERVICEG_serviceT* service) {
    const SERVICE_opsTable* ops = service->ops.load();
    if (ops == nullptr || ops->getName == nullptr) return "";
    const char* name = ops->getName();
    return name != nullptr ? name : "";
}

// Type and remote flags of word0 with a new length. The reserved bits are
// dropped: whatever the wire put there, and the host-origin mark, which
// never leaves the host.
uint32_t withLength(uint32_t word0, uint32_t length) {
    // Callers pass the length of the whole chain, so the header announces the record plus any
    // chained payload as it actually stands after marshalling.
    return SVC_COMG_word0(SVC_COMG_word0Type(word0), length, SVC_COMG_word0Flags(word0));
}

// Reads stop and closed under the same lock, so the thread always sees a matching pair. stop goes
// back through the pointer.
bool readClosed(SERVICEG_serviceT* service, uint32_t* stop) {
    OsMutexLock lock(&service->stateMutex);
    *stop = service->stop;
    return service->closed != 0;
}

// stop is only ever set to 1 here; SERVICEG_init is the only place that clears it.
void setStop(SERVICEG_serviceT* service) {
    OsMutexLock lock(&service->stateMutex);
    service->stop = 1;
}

// Takes the same lock as readClosed and SERVICEG_isOpen, so the thread and the callers agree on
// the open state.
void setClosed(SERVICEG_serviceT* service, uint32_t closed) {
    OsMutexLock lock(&service->stateMutex);
    service->closed = closed;
}

// "/InFifo" or "/OutFifo" and as much of the service name as fits in 31 characters.
void queueName(char (&out)[SERVICEG_QUEUE_NAME_SIZE], const char* prefix, const char* name) {
    // The precision argument of %.*s leaves room for the prefix and the terminator. With the
    // 7-character "/InFifo" the name gets SERVICEG_QUEUE_NAME_SIZE - 8 characters; with "/OutFifo"
    // it gets one fewer.
    const size_t prefixLength = std::strlen(prefix);
    std::snprintf(out, sizeof(out), "%s%.*s", prefix, static_cast<int>(sizeof(out) - 1 - prefixLength), name);
}

bool createQueue(OS_LYRG_msgQueT* queue, const char* prefix, const char* name, uint16_t count) {
    char text[SERVICEG_QUEUE_NAME_SIZE];
    queueName(text, prefix, name);
    *queue = OS_LYRG_msgQueT{};
    queue->maxMsgs = count;
    queue->msgSize = SERVICEG_QUEUE_MSG_SIZE;
    std::snprintf(queue->name, sizeof(queue->name), "%s", text);
    // Success needs both a success code and a non-null handle; releaseQueue relies on the created
    // flag that the caller sets only when this returns true.
    return OS_LYRG_createMsgQue(queue, 0) == OS_LYRG_SUCCESS && queue->handle != nullptr;
}

bool tryReceive(OS_LYRG_msgQueT* queue, SERVICE_queueMsg* msg, uint32_t timeoutMs) {
    // A message of any other length counts as a failed receive, just like a time-out.
    uint32_t length = sizeof(*msg);
    if (OS_LYRG_recvMsg(queue, msg, &length, timeoutMs) != OS_LYRG_SUCCESS) return false;
    return length == sizeof(*msg);
}

// Empties a queue, releasing every buffer still in it.
void drainQueue(OS_LYRG_msgQueT* queue) {
    // The loop stops at the first failed receive, and each buffer chain it takes out is freed.
    // SERVICEG_ioctl uses this to clear answers left over from earlier calls.
    SERVICE_queueMsg msg{};
    while (tryReceive(queue, &msg, 0)) MEM_POOLG_freeBuff(msg.buffer);
}

void releaseQueue(OS_LYRG_msgQueT* queue, uint32_t* created) {
    // The created flag makes this a no-op on a queue that was never made or is already released,
    // which lets releaseRecord run on a partly built record. The queue is drained before deletion
    // so its buffers go back to their pool.
    if (*created == 0) return;
    drainQueue(queue);
    if (OS_LYRG_deleteMsgQue(queue) != OS_LYRG_SUCCESS)
        LOGG_PRINT(LOG_WARN_E, 0, "warning OS_LYRG_deleteMsgQue failed\n");
    queue->handle = nullptr;
    *created = 0;
}

void releaseMutex(OS_LYRG_mutexT* mutex, uint32_t* created) {
    // Same guard as releaseQueue: a mutex is released at most once, and its handle is cleared.
    if (*created == 0) return;
    if (OS_LYRG_releaseMutex(mutex) != OS_LYRG_SUCCESS)
        LOGG_PRINT(LOG_WARN_E, 0, "warning OS_LYRG_releaseMutex failed\n");
    *mutex = nullptr;
    *created = 0;
}

// Payload view of a chain whose first buffer holds the parameter record.
struct PayloadView {
    // Points at the second buffer's data when the chain has a payload; stays null with length 0
    // when there is none.
    void* data = nullptr;
    uint32_t length = 0;
    // The link from the record buffer to its payload. A handler can reach and change that link
    // through this pointer, the same way SERVICEP_forwardToPeer detaches the payload before
    // freeing the record buffer.
    MEM_POOLG_bufDescT** holder = nullptr;
};

// Only the buffer right after the record is viewed. A payload chained over several buffers shows
// only its first buffer's data and length here.
PayloadView payloadOf(MEM_POOLG_bufDescT* first) {
    PayloadView view;
    if (first != nullptr && first->next != nullptr) {
        view.data = first->next->data;
        view.length = first->next->len;
        view.holder = &first->next;
    }
    return view;
}

void* recordOf(MEM_POOLG_bufDescT* buffer) { return buffer != nullptr ? buffer->data : nullptr; }

// --- sending ---------------------------------------------------------------------

// A buffer of the channel's pool with the header room free in front of its data.
ERRG_codeE allocForSend(SVC_COMG_handleT channel, uint32_t size, MEM_POOLG_bufDescT** buffer) {
    // Takes size + room bytes and starts data after the room. For example, a 40-byte record with
    // 16 bytes of header room takes 56 bytes, puts data at base + 16, and leaves len at 0 until
    // the caller fills it.
    MEM_POOLG_handleT pool = channel != nullptr ? channel->pool.load() : nullptr;
    const uint32_t room = SVC_COMG_getHeaderRoom();
    ERRG_codeE status = MEM_POOLG_alloc(pool, size + room, buffer);
    if (ERRG_FAILED(status)) return status;
    (*buffer)->data = static_cast<uint8_t*>((*buffer)->base) + room;
    (*buffer)->len = 0;
    return status;
}

// Marshals msg's host record into a fresh packet on msg's channel, moves the
// payload behind it and sends it. The host buffer is released in every case.
ERRG_codeE SERVICEP_forwardToPeer(SERVICEG_serviceT* service, const SERVICE_queueMsg& msg) {
    // Called for requests the host could not finish, for answers to the peer's own requests, and
    // for data and link messages carrying remote flags. Example: a 40-byte marshalled record with
    // a 200-byte payload goes out as one chain with a header length of 240.
    MEM_POOLG_bufDescT* host = msg.buffer;
    const uint32_t size = MARSHALG_getMarshalledSize(msg.code);
    MEM_POOLG_bufDescT* out = nullptr;
    ERRG_codeE status = allocForSend(msg.channel, size, &out);
    if (ERRG_FAILED(status)) {
        // The logged size includes the header room, so it matches what MEM_POOLG_alloc was asked
        // for.
        LOGG_PRINT(LOG_DEBUG_E, status, "Alloc failed for %d B on chan %d\n", size + SVC_COMG_getHeaderRoom(),
                   msg.channel != nullptr ? static_cast<int>(SVC_COMG_getChannelNum(msg.channel)) : -1);
        MEM_POOLG_freeBuff(host);
        return status;
    }
    uint32_t written = 0;
    if (!MARSHALG_convert(MARSHALG_MARSHAL_E, msg.code, recordOf(host), out->data, size, &written)) {
        LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_INVALID_ARGS, "%s: cannot marshal msgcode=0x%x\n", nameOf(service),
                   msg.code);
        MEM_POOLG_freeBuff(out);
        MEM_POOLG_freeBuff(host);
        return SERVICE__ERR_INVALID_ARGS;
    }
    out->len = size;
    // The payload is unlinked from the host record before that buffer is freed. Without the
    // unlink, freeing host would free the payload along with it. After this it travels behind the
    // marshalled record instead.
    if (host != nullptr && host->next != nullptr) {
        MEM_POOLG_bufDescT* payload = host->next;
        host->next = nullptr;
        MEM_POOLG_chain(out, payload);
    }
    MEM_POOLG_freeBuff(host);
    const SVC_COMG_hdrT header{withLength(msg.word0, MEM_POOLG_getChainLen(out)), msg.code, msg.status};
    status = SVC_COMG_channelSend(msg.channel, &header, out);
    // Only a failed send is freed here; a successful send does not free the chain.
    if (ERRG_FAILED(status)) MEM_POOLG_freeBuff(out);
    return status;
}

// Hands an answer to the caller waiting in SERVICEG_ioctl; an answer nobody
// waits for (its caller gave up, or it answers something else) is released
// here instead of lying in wait for the next caller.
void postAnswer(SERVICEG_serviceT* service, const SERVICE_queueMsg& msg) {
    // Any awaiting value other than 0 with a matching code is accepted. This includes POSTED,
    // which a request the host answered locally still carries, since its state never moved to
    // FORWARDED.
    if (service->awaiting.load() == 0 || service->awaitedCode.load() != msg.code) {
        service->staleAnswers.fetch_add(1);
        LOGG_PRINT(LOG_WARN_E, 0, "%s: answer 0x%08x with no caller waiting for it dropped\n", nameOf(service),
                   msg.code);
        MEM_POOLG_freeBuff(msg.buffer);
        return;
    }
    // outQueue was made with one slot; when that slot is taken the send fails and this answer's
    // buffer is freed.
    if (OS_LYRG_sendMsg(&service->outQueue, &msg, sizeof(msg)) != OS_LYRG_SUCCESS) MEM_POOLG_freeBuff(msg.buffer);
}

void answerOrForward(SERVICEG_serviceT* service, const SERVICE_queueMsg& msg) {
    // No remote flags means the request came from a host caller, so the answer goes to outQueue. A
    // request from the peer carries remote flags, so its answer goes back over the channel.
    if (SVC_COMG_word0Flags(msg.word0) == 0)
        postAnswer(service, msg);
    else
        SERVICEP_forwardToPeer(service, msg);
}

void SERVICEP_sendKeepAlive(SERVICEG_serviceT* service) {
    // A non-zero keepAliveChannel picks the second channel, otherwise the control channel is used.
    SVC_COMG_handleT channel = service->channels[service->keepAliveChannel != 0 ? 1 : 0];
    MEM_POOLG_bufDescT* buffer = nullptr;
    // A zero-size record: only the header room is allocated and len stays 0. SERVICEP_channelCb
    // skips the length check for link messages for this reason.
    ERRG_codeE status = allocForSend(channel, 0, &buffer);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_DEBUG_E, status, "Alloc failed for %d B on chan %d\n", SVC_COMG_getHeaderRoom(),
                   channel != nullptr ? static_cast<int>(SVC_COMG_getChannelNum(channel)) : -1);
        return;
    }
    // The header announces the keep-alive's record size; no record bytes follow.
    const SVC_COMG_hdrT header{SVC_COMG_word0(SERVICEG_MSG_LINK_E, MARSHALG_getIoctlSize(VPU_CMDG_KEEP_ALIVE_E)),
                               VPU_CMDG_KEEP_ALIVE_E, 0};
    if (ERRG_FAILED(SVC_COMG_channelSend(channel, &header, buffer))) MEM_POOLG_freeBuff(buffer);
}

// --- link ------------------------------------------------------------------------

void notifyLink(SERVICEG_serviceT* service, uint32_t event) {
    // This runs from the state machine with linkMutex held, so the callback must not invoke the
    // link state machine again on the same record.
    if (service->linkNotify != nullptr) service->linkNotify(service->sid, event);
}

void startLinkTimer(SERVICEG_serviceT* service) {
    // Example: a period of 1500 ms gives firstSec 1 and firstNsec 500000000. The first expiry and
    // the repeat period are equal.
    uint32_t periodMs = state()->linkPeriodMs.load();
    if (periodMs == 0) periodMs = SERVICEG_LINK_PERIOD_MS;
    OS_LYRG_timerT& timer = service->linkTimer;
    timer.firstSec = static_cast<uint16_t>(periodMs / 1000);
    timer.firstNsec = (periodMs % 1000) * 1000000u;
    timer.periodSec = timer.firstSec;
    timer.periodNsec = timer.firstNsec;
    OS_LYRG_startTimer(&timer);
}

// Restarting with zero times stops the timer.
void stopLinkTimer(SERVICEG_serviceT* service) {
    // The callback and arg set by the service thread are kept, so a later START reuses them.
    OS_LYRG_timerT& timer = service->linkTimer;
    timer.firstSec = 0;
    timer.firstNsec = 0;
    timer.periodSec = 0;
    timer.periodNsec = 0;
    OS_LYRG_startTimer(&timer);
}

// A keep-alive answer, applied from the service thread whatever the
// link-enabled flag says. Called with linkMutex held.
void linkRxLocked(SERVICEG_serviceT* service) {
    // DISCONNECT to CONNECT reports CONNECTED. DEAD_LINK goes back to CONNECT without a report,
    // since only its next expiry would have reported anything. In INIT an answer changes nothing,
    // so nothing connects before START.
    switch (service->linkState.load()) {
        case SERVICEG_LINK_DISCONNECT_E:
            service->linkState = SERVICEG_LINK_CONNECT_E;
            LOGG_PRINT(LOG_INFO_E, 0, "Service %s Connected\n", nameOf(service));
            notifyLink(service, VPUG_CONN_STATE_CONNECTED_E);
            break;
        case SERVICEG_LINK_DEAD_LINK_E:
            service->linkState = SERVICEG_LINK_CONNECT_E;
            break;
        case SERVICEG_LINK_INIT_E:
        case SERVICEG_LINK_CONNECT_E:
            break;
        default:
            LOGG_PRINT(LOG_ERROR_E, 0, "unknown state! service %s state %s\n", nameOf(service),
                       SERVICEP_stateName(service->linkState.load()));
            break;
    }
}

// The stop transition out of CONNECT and DEAD_LINK.
void stopConnected(SERVICEG_serviceT* service) {
    // Only CONNECT and DEAD_LINK report DISCONNECTED on a stop. A stop in DISCONNECT moves to INIT
    // without a report.
    stopLinkTimer(service);
    service->linkState = SERVICEG_LINK_INIT_E;
    LOGG_PRINT(LOG_INFO_E, 0, "Service %s Disconnected (stopped)\n", nameOf(service));
    notifyLink(service, VPUG_CONN_STATE_DISCONNECTED_E);
}

ERRG_codeE illegalEvent(SERVICEG_serviceT* service, uint32_t event) {
    LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_ILLEGAL_STATE, "Link state machine: service %s event %s, state %s\n",
               nameOf(service), SERVICEP_eventName(event), SERVICEP_stateName(service->linkState.load()));
    return SERVICE__ERR_ILLEGAL_STATE;
}

// As long as each period brings an answer, a connected link alternates CONNECT -> DEAD_LINK on the
// expiry -> CONNECT on the answer. Two expiries without an answer, the one that enters DEAD_LINK
// and the one after, report DISCONNECT_PENDING, set the countdown and move to DISCONNECT.
// Keep-alives go out at every expiry in every started state.
ERRG_codeE linkInvokeLocked(SERVICEG_serviceT* service, uint32_t event) {
    std::atomic<int32_t>& countdown = state()->disconnectCountdown;
    switch (service->linkState.load()) {
        case SERVICEG_LINK_INIT_E:
            // Only INIT refuses an event without a log line; the other states log it through
            // illegalEvent.
            if (event != SERVICEG_LINK_EVENT_START_E) return SERVICE__ERR_ILLEGAL_STATE;
            startLinkTimer(service);
            service->linkState = SERVICEG_LINK_DISCONNECT_E;
            return SERVICE__RET_SUCCESS;
        case SERVICEG_LINK_DISCONNECT_E:
            switch (event) {
                case SERVICEG_LINK_EVENT_TIMER_EXPIRED_E:
                    // Each expiry counts down by one while the count is above 0, and only the step
                    // from 1 to 0 reports DISCONNECTED. With a countdown of 3, the third expiry
                    // after the pending notice reports it, and later expiries leave the count at
                    // 0.
                    if (countdown.load() > 0 && countdown.fetch_sub(1) - 1 == 0) {
                        LOGG_PRINT(LOG_WARN_E, 0, "Service %s disconnect (timeout)\n", nameOf(service));
                        notifyLink(service, VPUG_CONN_STATE_DISCONNECTED_E);
                    }
                    SERVICEP_sendKeepAlive(service);
                    return SERVICE__RET_SUCCESS;
                case SERVICEG_LINK_EVENT_RX_E:
                    linkRxLocked(service);
                    return SERVICE__RET_SUCCESS;
                case SERVICEG_LINK_EVENT_STOP_E:
                    stopLinkTimer(service);
                    service->linkState = SERVICEG_LINK_INIT_E;
                    return SERVICE__RET_SUCCESS;
                default:
                    return illegalEvent(service, event);
            }
        case SERVICEG_LINK_CONNECT_E:
            switch (event) {
                case SERVICEG_LINK_EVENT_TIMER_EXPIRED_E:
                    SERVICEP_sendKeepAlive(service);
                    service->linkState = SERVICEG_LINK_DEAD_LINK_E;
                    return SERVICE__RET_SUCCESS;
                case SERVICEG_LINK_EVENT_RX_E:
                    return SERVICE__RET_SUCCESS;
                case SERVICEG_LINK_EVENT_STOP_E:
                    stopConnected(service);
                    return SERVICE__RET_SUCCESS;
                default:
                    return illegalEvent(service, event);
            }
        case SERVICEG_LINK_DEAD_LINK_E:
            switch (event) {
                case SERVICEG_LINK_EVENT_TIMER_EXPIRED_E:
                    SERVICEP_sendKeepAlive(service);
                    LOGG_PRINT(LOG_WARN_E, 0, "Service %s disconnect pending (timeout)\n", nameOf(service));
                    notifyLink(service, VPUG_CONN_STATE_DISCONNECT_PENDING_E);
                    countdown = SERVICEG_DISCONNECT_COUNTDOWN;
                    service->linkState = SERVICEG_LINK_DISCONNECT_E;
                    return SERVICE__RET_SUCCESS;
                case SERVICEG_LINK_EVENT_RX_E:
                    service->linkState = SERVICEG_LINK_CONNECT_E;
                    return SERVICE__RET_SUCCESS;
                case SERVICEG_LINK_EVENT_STOP_E:
                    stopConnected(service);
                    return SERVICE__RET_SUCCESS;
                default:
                    return illegalEvent(service, event);
            }
        default:
            LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_ILLEGAL_STATE, "unknown state! service %s state %s\n",
                       nameOf(service), SERVICEP_stateName(service->linkState.load()));
            return SERVICE__ERR_ILLEGAL_STATE;
    }
}

// --- service thread ----------------------------------------------------------------

void SERVICEP_handleMsg(SERVICEG_serviceT* service, SERVICE_queueMsg& msg) {
    // Called only from the service thread. Every path either frees msg.buffer, forwards it, or
    // hands it to outQueue.
    const SERVICE_opsTable* ops = service->ops.load();
    switch (SVC_COMG_word0Type(msg.word0)) {
        // With no ops table or no hostIoctl, the result stays INCOMPLETE, so every request is
        // forwarded to the peer.
        case SERVICEG_MSG_REQUEST_E: {
            ERRG_codeE result = SERVICE__INCOMPLETE;
            if (ops != nullptr && ops->hostIoctl != nullptr) {
                SERVICEG_requestT request{nullptr, SERVICEG_PHASE_START_E, msg.code, recordOf(msg.buffer)};
                result = ops->hostIoctl(&request);
            }
            if (result == SERVICE__INCOMPLETE) {
                // From here on the peer's response to the caller's code is due.
                uint32_t posted = SERVICEG_AWAIT_POSTED_E;
                // Only a request marked by SERVICEG_ioctl, whose code is the one awaited, moves
                // the wait from POSTED to FORWARDED. The response case accepts a peer response
                // only from FORWARDED.
                if ((msg.word0 & SERVICEG_HOST_ORIGIN) != 0 && service->awaitedCode.load() == msg.code)
                    service->awaiting.compare_exchange_strong(posted, SERVICEG_AWAIT_FORWARDED_E);
                SERVICEP_forwardToPeer(service, msg);
                return;
            }
            msg.status = result;
            // Clears the two low bits of word0 and sets RESPONSE there, keeping the length and the
            // flags. The flags then choose the destination in answerOrForward.
            msg.word0 = (msg.word0 & ~0x3u) | SERVICEG_MSG_RESPONSE_E;
            answerOrForward(service, msg);
            return;
        }
        case SERVICEG_MSG_RESPONSE_E: {
            // Phase 1 acts on what the peer says it did (a stream start adds
            // a sink), so it runs only for the response a caller waits for:
            // its request went to the peer and the codes match. A response
            // for the peer itself (remote flags) answers no host caller, and
            // only the first response to a request counts.
            uint32_t forwarded = SERVICEG_AWAIT_FORWARDED_E;
            if (SVC_COMG_word0Flags(msg.word0) != 0 || service->awaitedCode.load() != msg.code ||
                !service->awaiting.compare_exchange_strong(forwarded, SERVICEG_AWAIT_ANSWERED_E)) {
                service->staleAnswers.fetch_add(1);
                LOGG_PRINT(LOG_WARN_E, 0, "%s: unsolicited answer 0x%08x dropped\n", nameOf(service), msg.code);
                MEM_POOLG_freeBuff(msg.buffer);
                return;
            }
            if (ops != nullptr && ops->hostIoctl != nullptr) {
                // Phase 1 learns the peer's status; when the peer succeeded but
                // the host cannot finish its half, the caller hears of it.
                service->peerStatus = msg.status;
                SERVICEG_requestT request{nullptr, SERVICEG_PHASE_DONE_E, msg.code, recordOf(msg.buffer)};
                const ERRG_codeE result = ops->hostIoctl(&request);
                // A peer failure is kept as it is. Only a peer success that the host half could
                // not finish turns into the host's failure code.
                if (ERRG_SUCCEEDED(msg.status) && ERRG_FAILED(result) && result != SERVICE__INCOMPLETE)
                    msg.status = result;
            }
            postAnswer(service, msg);
            return;
        }
        case SERVICEG_MSG_DATA_E: {
            // Any result other than INCOMPLETE means the handler consumed the message and its
            // buffer is freed. INCOMPLETE, or a missing handler, sends the message on to the peer.
            if (ops != nullptr && ops->handleMsg != nullptr) {
                const PayloadView payload = payloadOf(msg.buffer);
                const ERRG_codeE result =
                    ops->handleMsg(msg.code, recordOf(msg.buffer), payload.data, payload.length, payload.holder);
                if (result != SERVICE__INCOMPLETE) {
                    MEM_POOLG_freeBuff(msg.buffer);
                    return;
                }
            }
            SERVICEP_forwardToPeer(service, msg);
            return;
        }
        case SERVICEG_MSG_LINK_E:
        default:
            // A link message with remote flags is the peer's keep-alive, and it goes back to the
            // peer.
            if (SVC_COMG_word0Flags(msg.word0) != 0) {
                SERVICEP_forwardToPeer(service, msg);
                return;
            }
            // Taken from the queue: the next answer is queued again.
            service->linkRxQueued = 0;
            {
                // linkShutdown is read under linkMutex, the lock releaseRecord takes to set it, so
                // no answer reaches the state machine once de-initialisation has begun.
                std::lock_guard<std::mutex> lock(service->linkMutex);
                if (service->linkShutdown == 0) linkRxLocked(service);
            }
            MEM_POOLG_freeBuff(msg.buffer);
            return;
    }
}

// The thread owns inQueue's reading side for the whole life of the record, and returns once
// releaseRecord or SERVICEP_stopLink sets stop.
uint32_t SERVICEP_thread(void* param) {
    auto* service = static_cast<SERVICEG_serviceT*>(param);
    if (service->linkEnabled != 0) {
        {
            // The callback is installed under linkMutex before START, so the timer that START
            // begins already has it when it first expires.
            std::lock_guard<std::mutex> lock(service->linkMutex);
            service->linkTimer.callback = &SERVICEP_timerExpiredCb;
            service->linkTimer.arg = service;
        }
        SERVICEP_linkStateMachineInvoke(service, SERVICEG_LINK_EVENT_START_E);
    }
    for (;;) {
        uint32_t stop = 0;
        // A closed record leaves inQueue alone and only sleeps. Messages pile up in the queue
        // until SERVICEG_open clears closed.
        if (readClosed(service, &stop)) {
            if (stop != 0) break;
            OS_LYRG_sleepMs(service->loopPeriodMs);
        } else {
            SERVICE_queueMsg msg{};
            // Waits at most loopPeriodMs for one message. periodic then runs after every wait,
            // whether or not a message came.
            if (tryReceive(&service->inQueue, &msg, service->loopPeriodMs)) SERVICEP_handleMsg(service, msg);
            const SERVICE_opsTable* ops = service->ops.load();
            if (ops != nullptr && ops->periodic != nullptr) ops->periodic();
        }
        // Checking again after handling ends the loop at once when stop was set meanwhile, without
        // one more wait.
        readClosed(service, &stop);
        if (stop != 0) break;
    }
    // The timer is stopped under linkMutex, like every other change to it.
    if (service->linkEnabled != 0) {
        std::lock_guard<std::mutex> lock(service->linkMutex);
        stopLinkTimer(service);
    }
    return SERVICE__RET_SUCCESS;
}

// --- receiving ------------------------------------------------------------------------

ERRG_codeE SERVICEP_channelCb(SERVICEG_serviceT* service, const SVC_COMG_hdrT* header, MEM_POOLG_bufDescT* received,
                              uint32_t index) {
    // Runs in the channel layer's receive callback and owns `received` on every path: the buffer
    // is freed, or chained into a host buffer that is then freed or queued.
    const uint32_t code = header->code;
    const uint32_t type = SVC_COMG_word0Type(header->word0);
    // The code and the length come from the wire: size nothing by a code the
    // table does not know, and unmarshal nothing from fewer bytes than the
    // code's wire record. Link messages need no record: a keep-alive carries
    // none, whatever its header announces.
    if (!MARSHALG_isKnownCode(code)) {
        service->rejected.fetch_add(1);
        LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_INVALID_ARGS, "%s: unknown msgcode=0x%x dropped\n", nameOf(service),
                   code);
        MEM_POOLG_freeBuff(received);
        return SERVICE__ERR_INVALID_ARGS;
    }
    // A request from the peer is answered back to the peer (remote flags);
    // one without them would have its answer handed to whichever host caller
    // waits for that code: a forged answer.
    if (type == SERVICEG_MSG_REQUEST_E && SVC_COMG_word0Flags(header->word0) == 0) {
        service->rejected.fetch_add(1);
        LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_INVALID_ARGS, "%s: request msgcode=0x%x answering the host dropped\n",
                   nameOf(service), code);
        MEM_POOLG_freeBuff(received);
        return SERVICE__ERR_INVALID_ARGS;
    }
    // The wire form and the host form of a record can differ in size. The wire size bounds the
    // input, and the host size sets the buffer that is allocated.
    const uint32_t wireSize = MARSHALG_getMarshalledSize(code);
    const uint32_t hostSize = MARSHALG_getIoctlSize(code);
    if (received->len < wireSize && type != SERVICEG_MSG_LINK_E) {
        service->rejected.fetch_add(1);
        LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_INVALID_ARGS, "%s: msgcode=0x%x too short (%u < %u B) dropped\n",
                   nameOf(service), code, received->len, wireSize);
        MEM_POOLG_freeBuff(received);
        return SERVICE__ERR_INVALID_ARGS;
    }

    MEM_POOLG_bufDescT* host = nullptr;
    // Host buffers come from the record's own pool, whose buffer size SERVICEG_init took from
    // MARSHALG_getMaxSize for this service id.
    ERRG_codeE status = MEM_POOLG_alloc(service->pool, hostSize, &host);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "out of mem msgcode=0x%x size=%d pool size=%d num bufs=%d\n", code, hostSize,
                   MEM_POOLG_getBuffSize(service->pool), MEM_POOLG_getNumBuffs(service->pool));
        MEM_POOLG_freeBuff(received);
        return SERVICE__ERR_OUT_OF_MEM;
    }
    host->len = hostSize;
    // A link message shorter than its wire record, such as a keep-alive with no bytes, gets a
    // zeroed host record instead of an unmarshalled one.
    if (received->len >= wireSize)
        MARSHALG_convert(MARSHALG_UNMARSHAL_E, code, host->data, received->data, received->len, nullptr);
    else if (hostSize > 0)
        std::memset(host->data, 0, hostSize);
    // Whatever follows the wire record is payload.
    if (received->len > wireSize) {
        received->data = static_cast<uint8_t*>(received->data) + wireSize;
        received->len -= wireSize;
        MEM_POOLG_chain(host, received);
    } else {
        MEM_POOLG_freeBuff(received);
    }

    const SERVICE_opsTable* ops = service->ops.load();
    SERVICE_msgOpT fastPath = nullptr;
    // The fast path is chosen by the channel the message came in on, and is only tried for DATA
    // messages. Only a success consumes the message; a failure falls through to the queue as
    // usual.
    if (ops != nullptr) fastPath = index == SERVICEG_CTRL_CHANNEL_E ? ops->ctrlFastPath : ops->dataFastPath;
    if (type == SERVICEG_MSG_DATA_E && fastPath != nullptr) {
        const PayloadView payload = payloadOf(host);
        if (ERRG_SUCCEEDED(fastPath(code, host->data, payload.data, payload.length, payload.holder))) {
            MEM_POOLG_freeBuff(host);
            return SERVICE__RET_SUCCESS;
        }
    }

    // A keep-alive answer for this host while another still waits in the
    // queue adds nothing: it is released here rather than taking a place
    // that an ioctl's answer may need.
    const bool linkRx = type == SERVICEG_MSG_LINK_E && SVC_COMG_word0Flags(header->word0) == 0;
    // exchange sets the flag and returns its old value, so exactly one unread answer sits in the
    // queue at a time. The service thread clears the flag when it takes that answer.
    if (linkRx && service->linkRxQueued.exchange(1) != 0) {
        service->linkRxMerged.fetch_add(1);
        MEM_POOLG_freeBuff(host);
        return SERVICE__RET_SUCCESS;
    }
    // The message keeps the channel it arrived on, so a forward goes back out the same channel.
    // withLength also clears the reserved bits, so a peer cannot set the host-origin mark that
    // SERVICEP_handleMsg checks.
    const SERVICE_queueMsg msg{withLength(header->word0, MEM_POOLG_getChainLen(host)), code, header->status, host,
                               service->channels[index]};
    if (OS_LYRG_sendMsg(&service->inQueue, &msg, sizeof(msg)) != OS_LYRG_SUCCESS) {
        // Clearing the flag lets the next keep-alive answer be queued, since this one never
        // reached the queue.
        if (linkRx) service->linkRxQueued = 0;
        MEM_POOLG_freeBuff(host);
        return SERVICE__ERR_OUT_OF_RSRCS;
    }
    return SERVICE__RET_SUCCESS;
}

// A code whose record is a host address (a buffer to free, a read function to
// fill in) means something only between a host caller and its service: from
// the device it would have the host free, or send out, an address of the
// device's choosing. Such a message is dropped here, before any service or
// queue sees it, with one WARN line. True when it was dropped.
bool dropHostOnly(SERVICEG_serviceT* service, const SVC_COMG_hdrT* header, MEM_POOLG_bufDescT* received) {
    // Both channel callbacks call this before SERVICEP_channelCb, so neither a fast path nor the
    // queue ever sees such a code.
    if (!MARSHALG_isHostOnlyCode(header->code)) return false;
    service->hostOnlyDrops.fetch_add(1);
    LOGG_PRINT(LOG_WARN_E, SERVICE__ERR_INVALID_ARGS, "%s: host-only msgcode=0x%x (type %u) from the device dropped\n",
               nameOf(service), header->code, SVC_COMG_word0Type(header->word0));
    MEM_POOLG_freeBuff(received);
    return true;
}

// Always reports 0 to the channel layer; failures show up only in ctrlDrops and in the log lines
// of the steps that failed.
ERRG_codeE SERVICEP_ctrlChannelCb(void* user, const SVC_COMG_hdrT* header, MEM_POOLG_bufDescT* buffer) {
    auto* service = static_cast<SERVICEG_serviceT*>(user);
    service->ctrlCount.fetch_add(1);
    if (dropHostOnly(service, header, buffer) ||
        ERRG_FAILED(SERVICEP_channelCb(service, header, buffer, SERVICEG_CTRL_CHANNEL_E)))
        service->ctrlDrops.fetch_add(1);
    return 0;
}

// Same pattern as the control callback, plus one "pkt drop" line for each failure past the
// host-only check.
ERRG_codeE SERVICEP_dataChannelCb(void* user, const SVC_COMG_hdrT* header, MEM_POOLG_bufDescT* buffer) {
    auto* service = static_cast<SERVICEG_serviceT*>(user);
    service->dataCount.fetch_add(1);
    if (dropHostOnly(service, header, buffer)) {
        service->dataDrops.fetch_add(1);
        return 0;
    }
    const ERRG_codeE status = SERVICEP_channelCb(service, header, buffer, SERVICEG_DATA_CHANNEL_E);
    if (ERRG_FAILED(status)) {
        service->dataDrops.fetch_add(1);
        LOGG_PRINT(LOG_ERROR_E, status, "pkt drop\n");
    }
    return 0;
}

void setCallbacks(SERVICEG_serviceT* service, bool on) {
    // Channel 0 gets the control callback and channel 1 the data callback. Turning them off passes
    // null for both the function and the user pointer.
    SVC_COMG_setRxCallback(service->channels[0], on ? &SERVICEP_ctrlChannelCb : nullptr, on ? service : nullptr);
    SVC_COMG_setRxCallback(service->channels[1], on ? &SERVICEP_dataChannelCb : nullptr, on ? service : nullptr);
    // releaseRecord uses this flag to unregister only callbacks that were set.
    service->callbacksSet = on ? 1 : 0;
}

// Releases what a record holds, in the order that keeps every other thread
// off it: the link first, then the channels' receive callbacks (the channel
// layer runs a callback under the lock that unregistering takes, so none is
// running once they are gone), then the thread, and only then the queues
// those three post to.
void releaseRecord(SERVICEG_serviceT* service) {
    {
        // Setting linkShutdown under linkMutex makes every later SERVICEP_linkStateMachineInvoke
        // return ILLEGAL_STATE, including a timer callback that is already running.
        std::lock_guard<std::mutex> lock(service->linkMutex);
        service->linkShutdown = 1;
        OS_LYRG_stopTimer(&service->linkTimer);
    }
    // Each step below checks its own flag, handle or pointer, so this function also works on a
    // record that SERVICEG_init only partly built.
    if (service->callbacksSet != 0) setCallbacks(service, false);
    if (service->thread.handle != nullptr) {
        // The thread is told to stop and waited for up to SERVICEG_THREAD_TIMEOUT_MS. Its handle
        // is cleared even when the wait fails.
        setStop(service);
        if (OS_LYRG_waitForThread(service->thread.handle, SERVICEG_THREAD_TIMEOUT_MS) != OS_LYRG_SUCCESS)
            LOGG_PRINT(LOG_ERROR_E, 0, "OS_LYRG_waitForThread failed\n");
        service->thread.handle = nullptr;
    }
    // Holding ioctlMutex means a SERVICEG_ioctl in progress finishes before the queues are drained
    // and deleted.
    if (service->ioctlMutexCreated != 0) {
        // A caller still waiting for its answer finishes before the queues go.
        OsMutexLock lock(&service->ioctlMutex);
        releaseQueue(&service->inQueue, &service->inQueueCreated);
        releaseQueue(&service->outQueue, &service->outQueueCreated);
    } else {
        releaseQueue(&service->inQueue, &service->inQueueCreated);
        releaseQueue(&service->outQueue, &service->outQueueCreated);
    }
    releaseMutex(&service->ioctlMutex, &service->ioctlMutexCreated);
    // The pool is closed only after the queues are drained, so the host buffers those queues held
    // have already been freed.
    if (service->pool != nullptr) {
        MEM_POOLG_closePool(service->pool);
        service->pool = nullptr;
    }
    // closed is set under stateMutex while that mutex still exists, so SERVICEG_isOpen and
    // SERVICEG_showStats never see a half-released state.
    if (service->stateMutexCreated != 0) {
        OsMutexLock lock(&service->stateMutex);
        service->closed = 1;
    }
    // Clearing ops makes nameOf return "" and stops every later ops lookup from reaching the old
    // table.
    service->ops = nullptr;
    releaseMutex(&service->stateMutex, &service->stateMutexCreated);
}

}  // namespace

// --- public operations --------------------------------------------------------------

ERRG_codeE SERVICEG_init(SERVICEG_serviceT** out, const SERVICEG_initParamsT* params) {
    // out is cleared first, so every failing call leaves *out null.
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || params == nullptr || params->sid >= SERVICEG_NUM_SERVICES || params->ops == nullptr ||
        params->channels == nullptr)
        return SERVICE__ERR_INVALID_ARGS;
    // The record for a service id is reinitialised in place, and all its counters and flags are
    // reset below.
    SERVICEG_serviceT* service = &state()->services[params->sid];
    service->sid = params->sid;
    service->ops = params->ops;
    service->loopPeriodMs = params->loopPeriodMs;
    // The record starts closed, so its thread does not read inQueue until SERVICEG_open.
    service->closed = 1;
    service->stop = 0;
    service->stateMutexCreated = 0;
    service->ioctlMutexCreated = 0;
    service->inQueueCreated = 0;
    service->outQueueCreated = 0;
    service->callbacksSet = 0;
    service->pool = nullptr;
    service->thread = OS_LYRG_threadParamsT{};
    service->ctrlCount = 0;
    service->dataCount = 0;
    service->ctrlDrops = 0;
    service->dataDrops = 0;
    service->rejected = 0;
    service->staleAnswers = 0;
    service->hostOnlyDrops = 0;
    service->linkRxQueued = 0;
    service->linkRxMerged = 0;
    service->peerStatus = SERVICE__RET_SUCCESS;
    service->awaiting = 0;
    service->awaitedCode = 0;
    {
        // A record de-initialised without a STOP would otherwise refuse its next START.
        std::lock_guard<std::mutex> lock(service->linkMutex);
        service->linkShutdown = 0;
        service->linkState = SERVICEG_LINK_INIT_E;
        service->linkTimer = OS_LYRG_timerT{};
    }
    // The name is read only after ops is set, because nameOf asks the ops table for it.
    const char* name = nameOf(service);

    ERRG_codeE status = SERVICE__RET_SUCCESS;
    if (!createQueue(&service->inQueue, kInFifoPrefix, name, params->queueLength)) {
        status = SERVICE__ERR_OUT_OF_RSRCS;
    } else {
        service->inQueueCreated = 1;
        // outQueue holds one message, since each SERVICEG_ioctl waits for exactly one answer at a
        // time.
        if (!createQueue(&service->outQueue, kOutFifoPrefix, name, 1)) status = SERVICE__ERR_OUT_OF_RSRCS;
        else service->outQueueCreated = 1;
    }
    if (ERRG_SUCCEEDED(status)) {
        if (OS_LYRG_createMutex(&service->ioctlMutex) != OS_LYRG_SUCCESS) status = SERVICE__ERR_OUT_OF_RSRCS;
        else service->ioctlMutexCreated = 1;
    }
    if (ERRG_SUCCEEDED(status)) {
        if (OS_LYRG_createMutex(&service->stateMutex) != OS_LYRG_SUCCESS) status = SERVICE__ERR_OUT_OF_RSRCS;
        else service->stateMutexCreated = 1;
    }
    if (ERRG_SUCCEEDED(status)) {
        service->channels[0] = params->channels[0];
        service->channels[1] = params->channels[1];
        const auto poolOf = [](SVC_COMG_handleT channel) {
            return channel != nullptr ? channel->pool.load() : nullptr;
        };
        MEM_POOLG_cfgT cfg{};
        // Example: with 8 buffers in the control channel's pool and 32 in the data channel's, the
        // record's pool gets 32 buffers of the service's largest host record size.
        cfg.bufSize = MARSHALG_getMaxSize(params->sid);
        cfg.count = std::max(MEM_POOLG_getNumBuffs(poolOf(service->channels[0])),
                             MEM_POOLG_getNumBuffs(poolOf(service->channels[1])));
        MEM_POOLG_newPool(&service->pool, MEM_POOLG_BUF_TYPE_HEAP_E, &cfg);
        if (service->pool == nullptr) {
            status = SERVICE__ERR_OUT_OF_RSRCS;
        } else {
            LOGG_PRINT(LOG_DEBUG_E, 0, "%s service init internal mempool %p (%dB x %d)\n", name,
                       static_cast<void*>(service->pool), cfg.bufSize, cfg.count);
        }
    }
    if (ERRG_SUCCEEDED(status)) {
        // Callbacks are registered before the thread starts, and anything that arrives meanwhile
        // waits in inQueue.
        setCallbacks(service, true);
        service->linkEnabled = params->linkEnabled;
        service->keepAliveChannel = params->keepAliveChannel;
        service->linkNotify = params->linkNotify;
        service->thread.func = &SERVICEP_thread;
        service->thread.param = service;
        service->thread.id = params->threadId;
        service->thread.name = nullptr;
        // A throw from thread creation is treated the same as a null handle.
        try {
            service->thread.handle = OS_LYRG_createThread(&service->thread);
        } catch (const std::exception&) {
            service->thread.handle = nullptr;
        }
        if (service->thread.handle == nullptr) {
            LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_OUT_OF_RSRCS, "%s thread launch timeout/err %d msec \n", name,
                       SERVICEG_THREAD_TIMEOUT_MS);
            status = SERVICE__ERR_OUT_OF_RSRCS;
        }
    }
    // A record that is not whole gets no thread: release what was made.
    if (ERRG_FAILED(status)) {
        releaseRecord(service);
        return status;
    }
    *out = service;
    return status;
}

// A null service is ignored.
void SERVICEG_deInit(SERVICEG_serviceT* service) {
    if (service == nullptr) return;
    releaseRecord(service);
}

// Any phase other than DONE opens the record, unless ops->open fails with something other than
// INCOMPLETE. For example, START with INCOMPLETE opens it and returns INCOMPLETE. Opening resets
// the four traffic counters.
ERRG_codeE SERVICEG_open(SERVICEG_serviceT* service, uint32_t phase) {
    if (service == nullptr) return SERVICE__ERR_INVALID_ARGS;
    const SERVICE_opsTable* ops = service->ops.load();
    ERRG_codeE result = SERVICE__RET_SUCCESS;
    if (ops != nullptr && ops->open != nullptr) {
        SERVICEG_requestT request{service, phase, 0, nullptr};
        result = ops->open(&request);
    }
    if ((ERRG_FAILED(result) && result != SERVICE__INCOMPLETE) || phase == SERVICEG_PHASE_DONE_E) return result;
    service->ctrlCount = 0;
    service->dataCount = 0;
    service->ctrlDrops = 0;
    service->dataDrops = 0;
    setClosed(service, 0);
    return result;
}

// Mirrors SERVICEG_open: any phase other than DONE marks the record closed and, when the link is
// enabled, sends the STOP event.
ERRG_codeE SERVICEG_close(SERVICEG_serviceT* service, uint32_t phase) {
    if (service == nullptr) return SERVICE__ERR_INVALID_ARGS;
    const SERVICE_opsTable* ops = service->ops.load();
    ERRG_codeE result = SERVICE__RET_SUCCESS;
    if (ops != nullptr && ops->close != nullptr) {
        SERVICEG_requestT request{service, phase, 0, nullptr};
        result = ops->close(&request);
    }
    if ((ERRG_FAILED(result) && result != SERVICE__INCOMPLETE) || phase == SERVICEG_PHASE_DONE_E) return result;
    setClosed(service, 1);
    if (service->linkEnabled != 0) SERVICEP_linkStateMachineInvoke(service, SERVICEG_LINK_EVENT_STOP_E);
    return result;
}

// Blocking call. It posts one request to the service thread and waits for the one answer with its
// code, within one time-out.
ERRG_codeE SERVICEG_ioctl(SERVICEG_serviceT* service, uint32_t code, void* params, uint32_t length) {
    if (service == nullptr || service->ioctlMutexCreated == 0) return SERVICE__ERR_INVALID_ARGS;
    const uint32_t expected = MARSHALG_getIoctlSize(code);
    // The length must equal the host record size for the code, and null params are only allowed
    // when that size is 0.
    if (!MARSHALG_isKnownCode(code) || length != expected || (params == nullptr && length != 0)) {
        LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_INVALID_ARGS, "Incorrect input length %d expect %d\n", length, expected);
        return SERVICE__ERR_INVALID_ARGS;
    }

    // ioctlMutex lets one caller at a time wait, so awaitedCode and outQueue belong to that caller
    // alone.
    OsMutexLock lock(&service->ioctlMutex);
    // Clears answers that reached outQueue after an earlier caller gave up.
    drainQueue(&service->outQueue);

    MEM_POOLG_bufDescT* buffer = nullptr;
    if (ERRG_FAILED(MEM_POOLG_alloc(service->pool, length, &buffer))) {
        LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_OUT_OF_MEM, "Alloc failed for%dB\n", length);
        return SERVICE__ERR_OUT_OF_MEM;
    }
    if (length > 0) std::memcpy(buffer->data, params, length);
    buffer->len = length;
    // The host-origin mark lets SERVICEP_handleMsg tell this request from the peer's own. The
    // control channel is where it goes if it has to be forwarded.
    const SERVICE_queueMsg request{SVC_COMG_word0(SERVICEG_MSG_REQUEST_E, length) | SERVICEG_HOST_ORIGIN, code, 0,
                                   buffer, service->channels[SERVICEG_CTRL_CHANNEL_E]};
    // The code is set before awaiting becomes non-zero, because postAnswer and SERVICEP_handleMsg
    // check awaiting first and the code second.
    service->awaitedCode = code;
    service->awaiting = SERVICEG_AWAIT_POSTED_E;
    // The queue is shared with what the peer sends. A service that was closed
    // until a moment ago may still hold a full queue of keep-alive answers
    // that its thread is about to read, so a full queue is waited out within
    // the ioctl's own time-out rather than failing the call at once.
    using Clock = std::chrono::steady_clock;
    uint32_t timeoutMs = state()->ioctlTimeoutMs.load();
    if (timeoutMs == 0) timeoutMs = SERVICEG_IOCTL_TIMEOUT_MS;
    // One deadline covers both waits. With a 5000 ms time-out and 1200 ms spent waiting for queue
    // room, 3800 ms are left for the answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (OS_LYRG_sendMsg(&service->inQueue, &request, sizeof(request)) != OS_LYRG_SUCCESS) {
        if (Clock::now() >= deadline) {
            service->awaiting = SERVICEG_AWAIT_NONE_E;
            LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_OUT_OF_RSRCS, "Send failed\n");
            MEM_POOLG_freeBuff(buffer);
            return SERVICE__ERR_OUT_OF_RSRCS;
        }
        OS_LYRG_sleepMs(1);
    }

    // Only an answer to this code counts; anything else that turns up within
    // the wait is left over from an earlier caller and is discarded.
    SERVICE_queueMsg answer{};
    for (;;) {
        // Rounding up turns a remaining 0.4 ms into a 1 ms wait. Once no time is left, the call
        // times out without receiving.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const bool got = left > 0 && tryReceive(&service->outQueue, &answer, static_cast<uint32_t>(left));
        if (!got) {
            service->awaiting = SERVICEG_AWAIT_NONE_E;
            LOGG_PRINT(LOG_ERROR_E, SERVICE__ERR_TIMEOUT, "msg=0x%08x timeout or err (%dms), status=%d\n", code,
                       timeoutMs, OS_LYRG_FAIL);
            return SERVICE__ERR_TIMEOUT;
        }
        if (answer.code == code) break;
        service->staleAnswers.fetch_add(1);
        LOGG_PRINT(LOG_WARN_E, 0, "msg=0x%08x: stale answer 0x%08x discarded\n", code, answer.code);
        MEM_POOLG_freeBuff(answer.buffer);
    }
    // From here on, any late answer for this code is dropped by postAnswer instead of being
    // queued.
    service->awaiting = SERVICEG_AWAIT_NONE_E;

    const uint32_t answerLength = SVC_COMG_word0Length(answer.word0);
    // A length that does not match is only logged. The copy below takes the smallest of the
    // caller's length, the announced length and the buffer's own len: for example 16, 24 and 24
    // copy 16 bytes.
    if (answerLength != length)
        LOGG_PRINT(LOG_ERROR_E, 0, "msg 0x%08x response len. expect=%d got=%d\n", code, length, answerLength);
    uint32_t copy = std::min(length, answerLength);
    if (answer.buffer != nullptr) copy = std::min(copy, answer.buffer->len);
    if (copy > 0 && answer.buffer != nullptr) std::memcpy(params, answer.buffer->data, copy);
    MEM_POOLG_freeBuff(answer.buffer);
    // The status may be the host-side failure that the response's DONE phase put in place of a
    // peer success.
    return answer.status;
}

// Sends a DATA message to the peer without waiting for anything back; a non-zero channelIndex
// picks the second channel.
ERRG_codeE SERVICEG_sendMsg2Peer(SERVICEG_serviceT* service, SERVICEG_sendParamsT* params) {
    if (service == nullptr || params == nullptr || !MARSHALG_isKnownCode(params->code))
        return SERVICE__ERR_INVALID_ARGS;
    const uint32_t index = params->channelIndex != 0 ? 1 : 0;
    SVC_COMG_handleT channel = service->channels[index];
    const uint32_t wireSize = MARSHALG_getMarshalledSize(params->code);
    // A payload chain is linked without copying and wins over a flat payload. A flat payload is
    // copied right after the record: a 24-byte record and 100 flat bytes take one 124-byte buffer
    // plus header room.
    const uint32_t copied = params->payloadChain == nullptr && params->payload != nullptr ? params->payloadLength : 0;
    MEM_POOLG_bufDescT* buffer = nullptr;
    ERRG_codeE status = allocForSend(channel, wireSize + copied, &buffer);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_DEBUG_E, status, "Alloc failed for %d B on chan %d\n",
                   wireSize + copied + SVC_COMG_getHeaderRoom(),
                   channel != nullptr ? static_cast<int>(SVC_COMG_getChannelNum(channel)) : -1);
        return status;
    }
    // Null params are only allowed when the code's wire record is empty. On this failure a payload
    // chain has not been linked yet, so the caller still holds it.
    if ((params->params == nullptr && wireSize > 0) ||
        !MARSHALG_convert(MARSHALG_MARSHAL_E, params->code, params->params, buffer->data, wireSize, nullptr)) {
        MEM_POOLG_freeBuff(buffer);
        return SERVICE__ERR_INVALID_ARGS;
    }
    buffer->len = wireSize;
    if (params->payloadChain != nullptr) {
        MEM_POOLG_chain(buffer, params->payloadChain);
    } else if (copied > 0) {
        std::memcpy(static_cast<uint8_t*>(buffer->data) + wireSize, params->payload, copied);
        buffer->len += copied;
    }
    // The caller's payloadLength is overwritten with the length of the whole chain, record
    // included, which is also what the header announces.
    params->payloadLength = MEM_POOLG_getChainLen(buffer);
    const SVC_COMG_hdrT header{SVC_COMG_word0(SERVICEG_MSG_DATA_E, params->payloadLength), params->code, 0};
    status = SVC_COMG_channelSend(channel, &header, buffer);
    // Once chained, the caller's payload chain is freed along with the buffer when the send fails.
    if (ERRG_FAILED(status)) MEM_POOLG_freeBuff(buffer);
    return status;
}

uint32_t SERVICEG_isOpen(SERVICEG_serviceT* service) {
    // A record that was never initialised, or has been released, has no state mutex and counts as
    // not open.
    if (service == nullptr || service->stateMutexCreated == 0) return 0;
    OsMutexLock lock(&service->stateMutex);
    return service->closed == 0 ? 1 : 0;
}

SERVICEG_serviceT* SERVICEG_getHandle(uint32_t sid) {
    // Returns the record for any valid id, whether or not SERVICEG_init has filled it.
    return sid < SERVICEG_NUM_SERVICES ? &state()->services[sid] : nullptr;
}

const char* SERVICEG_getName(SERVICEG_serviceT* service) { return service != nullptr ? nameOf(service) : ""; }

MEM_POOLG_handleT SERVICEG_getDataChanPool(SERVICEG_serviceT* service) {
    if (service == nullptr || service->channels[SERVICEG_DATA_CHANNEL_E] == nullptr) return nullptr;
    return service->channels[SERVICEG_DATA_CHANNEL_E]->pool.load();
}

void SERVICEG_showStats(SERVICEG_serviceT* service) {
    if (service == nullptr) return;
    // 2 stays when there is no state mutex, and is printed as INVALID_STATE.
    uint32_t closed = 2;
    if (service->stateMutexCreated != 0) {
        OsMutexLock lock(&service->stateMutex);
        closed = service->closed;
    }
    const char* stateText = closed == 0 ? "OPEN" : closed == 1 ? "CLOSED" : "INVALID_STATE";
    LOGG_PRINT(LOG_INFO_E, 0, "sid=%d %-8s %-6s : ctrlCnt=%d dataCnt=%d  (ctrtDrop=%d, dataDtrp=%d)\n", service->sid,
               nameOf(service), stateText, service->ctrlCount.load(), service->dataCount.load(),
               service->ctrlDrops.load(), service->dataDrops.load());
}

ERRG_codeE SERVICEG_getPeerStatus(SERVICEG_serviceT* service) {
    // This is the status of the last peer response that ran the DONE phase, or success for a null
    // service.
    return service != nullptr ? service->peerStatus.load() : SERVICE__RET_SUCCESS;
}

uint32_t SERVICEG_getLinkState(SERVICEG_serviceT* service) {
    return service != nullptr ? service->linkState.load() : SERVICEG_LINK_INIT_E;
}

// Sends the STOP event and flags the thread to end, but does not wait for the thread.
void SERVICEP_stopLink(SERVICEG_serviceT* service) {
    if (service == nullptr) return;
    if (service->linkEnabled != 0) SERVICEP_linkStateMachineInvoke(service, SERVICEG_LINK_EVENT_STOP_E);
    if (service->thread.handle != nullptr && service->stateMutexCreated != 0) setStop(service);
}

ERRG_codeE SERVICEP_linkStateMachineInvoke(SERVICEG_serviceT* service, uint32_t event) {
    if (service == nullptr) return SERVICE__ERR_INVALID_ARGS;
    // Every event, from the timer, the thread or a caller, is applied under linkMutex, one at a
    // time per record.
    std::lock_guard<std::mutex> lock(service->linkMutex);
    // Once de-initialisation has begun the link is frozen: a timer callback
    // that was already on its way finds nothing to do.
    if (service->linkShutdown != 0) return SERVICE__ERR_ILLEGAL_STATE;
    return linkInvokeLocked(service, event);
}

// A null arg is ignored; otherwise it is the record that the service thread stored in the timer.
void SERVICEP_timerExpiredCb(void* arg) {
    if (arg == nullptr) return;
    SERVICEP_linkStateMachineInvoke(static_cast<SERVICEG_serviceT*>(arg), SERVICEG_LINK_EVENT_TIMER_EXPIRED_E);
}

// An unknown state gives "", which the log lines still print.
const char* SERVICEP_stateName(uint32_t state) {
    switch (state) {
        case SERVICEG_LINK_INIT_E: return "INIT";
        case SERVICEG_LINK_DISCONNECT_E: return "DISCONNECT";
        case SERVICEG_LINK_CONNECT_E: return "CONNECT";
        case SERVICEG_LINK_DEAD_LINK_E: return "DEAD_LINK";
        default: return "";
    }
}

// An unknown event gives "", like SERVICEP_stateName.
const char* SERVICEP_eventName(uint32_t event) {
    switch (event) {
        case SERVICEG_LINK_EVENT_START_E: return "START";
        case SERVICEG_LINK_EVENT_TIMER_EXPIRED_E: return "TIMER EXPIRED";
        case SERVICEG_LINK_EVENT_RX_E: return "RX";
        case SERVICEG_LINK_EVENT_STOP_E: return "STOP";
        default: return "";
    }
}

// 0 restores the standard period for timers started afterwards.
void SERVICEP_setLinkPeriodForTest(uint32_t periodMs) { state()->linkPeriodMs = periodMs; }

// 0 restores the standard time-out for later calls.
void SERVICEP_setIoctlTimeoutForTest(uint32_t timeoutMs) { state()->ioctlTimeoutMs = timeoutMs; }
