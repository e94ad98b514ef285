/*
 * Moves video frames from the peer into per-stream sink queues for readers, keeping all state in a
 * slot of the current driver context. Incoming fragments of a stream are joined into one frame
 * buffer by STREAMERG_reassembleFrame under the sink's push mutex. STREAMERG_pushFrame then queues
 * each finished frame with a packed header, and STREAMERG_readFrame takes it off in time slices
 * under the sink's read mutex. Sinks are fixed by stream id and attached to a streamer that a
 * service claims with STREAMERG_open. STREAMERG_init must run first, since it creates every mutex
 * and each operation refuses to act on a mutex it did not create.
 */
#include "host_lib/streamer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/wake_condition.h"
#include "runtime/context.h"

namespace {

// --- module state ------------------------------------------------------------------

struct StreamerState {
    OS_LYRG_mutexT moduleMutex;  // guards streamer allocation
    uint32_t moduleMutexCreated;
    // A streamer whose owner is null is free; STREAMERG_open claims the first one and
    // STREAMERG_close frees it.
    STREAMER_streamerT streamers[STREAMERG_NUM_STREAMERS];
    OS_LYRG_mutexT sourceMutex;
    uint32_t sourceMutexCreated;
    // A source whose streamId is -1 is unused.
    STREAMER_sourceT sources[STREAMERG_NUM_STREAMS];
    STREAMER_sinkT sinks[STREAMERG_NUM_STREAMS];  // indexed by stream id
};

// Does nothing when the mutex was never created, and clears the handle and flag, so STREAMERG_init
// and deleteState can both call it on the same mutex.
void releaseMutex(OS_LYRG_mutexT* mutex, uint32_t* created) {
    if (*created == 0) return;
    OS_LYRG_releaseMutex(mutex);
    *mutex = nullptr;
    *created = 0;
}

// Deletes a queue object. Used where the pools its frames came from may
// already be gone, so the frames themselves are not touched.
void dropQueueObject(OS_LYRG_msgQueT* queue, uint32_t* created) {
    if (*created == 0) return;
    OS_LYRG_deleteMsgQue(queue);
    queue->handle = nullptr;
    *created = 0;
}

// Returns a sink to "not in use": streamId -1 is the mark that addSink, pushFrame, readFrame and
// isSinkInUse test. Its mutexes and queue are left to the caller.
void resetSink(STREAMER_sinkT* sink) {
    sink->owner = nullptr;
    sink->streamId = -1;
    sink->depth = 0;
    sink->counters = {};
    sink->reported = {};
    sink->expectedFrag = 0;
    sink->bytesSoFar = 0;
    sink->msgSize = STREAMERG_SINK_MSG_SIZE;
    sink->fill = nullptr;
}

// Zeroes the source but keeps its queue object and created flag, which each caller has already
// deleted or dropped. The source ends with streamId -1.
void resetSource(STREAMER_sourceT* source) {
    const OS_LYRG_msgQueT queue = source->queue;
    const uint32_t created = source->queueCreated;
    *source = STREAMER_sourceT{};
    source->queue = queue;
    source->queueCreated = created;
    source->streamId = -1;
}

// Creator of the context slot. The mutexes are not made here but by STREAMERG_init.
void* newState(void*) {
    auto* state = new (std::nothrow) StreamerState{};
    if (state == nullptr) return nullptr;
    for (auto& sink : state->sinks) resetSink(&sink);
    for (auto& source : state->sources) source.streamId = -1;
    return state;
}

// The context goes after the pools (their slot comes first), so queued frames
// are not released here; only the module's own objects are.
void deleteState(void* object) {
    auto* state = static_cast<StreamerState*>(object);
    if (state == nullptr) return;
    for (auto& sink : state->sinks) {
        dropQueueObject(&sink.queue, &sink.queueCreated);
        releaseMutex(&sink.pushMutex, &sink.pushMutexCreated);
        releaseMutex(&sink.readMutex, &sink.readMutexCreated);
    }
    for (auto& source : state->sources) dropQueueObject(&source.queue, &source.queueCreated);
    releaseMutex(&state->moduleMutex, &state->moduleMutexCreated);
    releaseMutex(&state->sourceMutex, &state->sourceMutexCreated);
    delete state;
}

// The state lives in the current context's streamer slot: newState creates it on first use, and
// deleteState removes it with the context.
StreamerState* state() {
    return static_cast<StreamerState*>(PZContext_GetSlot(PZContext_GetCurrent(), PZContext_FixedKey(PZ_SLOT_STREAMER),
                                                         &newState, nullptr, &deleteState));
}

using morv::runtime::OsMutexLock;

// --- the read mutex between a read's waits ---------------------------------------------
//
// A read holds its sink's read mutex through each slice and lets it go between
// slices only for as long as it takes to take it again. A plain mutex hands
// nothing over in that moment: a thread asleep on it is woken, but the read
// has it back before that thread runs, slice after slice, for as long as the
// stream stays idle. So a thread other than a read announces itself in the
// sink's readWaiters before it waits for the mutex and withdraws once it holds
// it, and a read does not take the mutex for a slice while anybody is
// announced.

// Holds a sink's read mutex for a scope, for a thread that is not a read.
class AnnouncedReadLock {
public:
    // The count is raised before the lock is taken, so a read that looks at readWaiters before its
    // next slice already sees this thread.
    explicit AnnouncedReadLock(STREAMER_sinkT* sink) : sink_(sink) {
        sink_->readWaiters.fetch_add(1);
        // Withdrawn once the mutex is held, and also when taking it fails.
        struct Withdraw {
            STREAMER_sinkT* sink;
            ~Withdraw() {
                // Only the last one to withdraw, taking the count from 1 to 0, wakes the reads
                // sleeping in SliceReadLock.
                if (sink->readWaiters.fetch_sub(1) == 1) PLAT_wakeAllOnWord(&sink->readWaiters);
            }
        } withdraw{sink_};
        OS_LYRG_lockMutex(&sink_->readMutex);
    }
    // Only unlocks: the announcement was already withdrawn when the constructor returned.
    ~AnnouncedReadLock() { OS_LYRG_unlockMutex(&sink_->readMutex); }
    AnnouncedReadLock(const AnnouncedReadLock&) = delete;
    AnnouncedReadLock& operator=(const AnnouncedReadLock&) = delete;

private:
    STREAMER_sinkT* sink_;
};

// Holds a sink's read mutex for one slice of a read, taken only once every
// announced thread has had it. The sleep has no bound of its own, and needs
// none: an announced thread waits for nothing but this mutex, which a read
// in the middle of a slice gives up within that slice and no read takes again
// while anybody is announced, and it holds the mutex only for a few steps.
// Announced threads hold the push mutex, so there is at most one at a time.
// Reads do not announce themselves: two reads of one sink share the mutex as
// before, and both give way to an announced thread.
class SliceReadLock {
public:
    explicit SliceReadLock(STREAMER_sinkT* sink) : sink_(sink) {
        for (;;) {
            // Re-reads the counter after each wake and sleeps again for as long as it is nonzero.
            for (uint32_t seen = sink_->readWaiters.load(); seen != 0; seen = sink_->readWaiters.load())
                PLAT_waitOnWord(&sink_->readWaiters, seen, -1);
            OS_LYRG_lockMutex(&sink_->readMutex);
            // One that announced itself since the look above still goes first.
            if (sink_->readWaiters.load() == 0) return;
            // The mutex is handed back so that the newly announced thread can take it, and the
            // loop then waits for it to withdraw.
            OS_LYRG_unlockMutex(&sink_->readMutex);
        }
    }
    ~SliceReadLock() { OS_LYRG_unlockMutex(&sink_->readMutex); }
    SliceReadLock(const SliceReadLock&) = delete;
    SliceReadLock& operator=(const SliceReadLock&) = delete;

private:
    STREAMER_sinkT* sink_;
};

// The flag is set only on success, so releaseMutex and the flag checks of the operations skip a
// mutex that was never made.
bool createMutex(OS_LYRG_mutexT* mutex, uint32_t* created) {
    if (OS_LYRG_createMutex(mutex) != OS_LYRG_SUCCESS) return false;
    *created = 1;
    return true;
}

const char* ownerName(const STREAMER_streamerT* streamer) {
    // Empty for a null or freed streamer; used only in log lines.
    return streamer != nullptr && streamer->owner != nullptr ? SERVICEG_getName(streamer->owner) : "";
}

// Takes every waiting message without waiting and releases its frame.
void STREAMERP_flushQue(OS_LYRG_msgQueT* queue) {
    STREAMER_sinkMsgT msg{};
    for (;;) {
        // length is reset on every pass because recvMsg overwrites it with the size received.
        uint32_t length = sizeof(msg);
        if (OS_LYRG_recvMsg(queue, &msg, &length, 0) != OS_LYRG_SUCCESS) return;
        // Only a message of the full size has its buffer field filled; a shorter one is taken
        // without freeing anything.
        if (length == sizeof(msg)) MEM_POOLG_freeBuff(msg.buffer);
    }
}

ERRG_codeE STREAMERP_createQue(STREAMER_sinkT* sink, uint32_t streamId) {
    // The queue object is zeroed first so that no old handle is reused. The name carries the id in
    // hex, e.g. stream 26 gives "/st_sink1a".
    sink->queue = OS_LYRG_msgQueT{};
    std::snprintf(sink->queue.name, sizeof(sink->queue.name), "/st_sink%x", streamId);
    // maxMsgs is 16 bits wide, so a depth of 70000 is clamped to 65535.
    sink->queue.maxMsgs = static_cast<uint16_t>(std::min<uint32_t>(sink->depth, 0xFFFFu));
    sink->queue.msgSize = STREAMERG_SINK_MSG_SIZE;
    if (OS_LYRG_createMsgQue(&sink->queue, 0) != OS_LYRG_SUCCESS || sink->queue.handle == nullptr)
        return STREAMER__ERR_OUT_OF_RSRCS;
    // Marked created only after a successful call that returned a handle.
    sink->queueCreated = 1;
    LOGG_PRINT(LOG_DEBUG_E, 0, "stream 0x%x: created que %s maxMsg=%d msgSize=%d\n", streamId, sink->queue.name,
               sink->queue.maxMsgs, STREAMERG_SINK_MSG_SIZE);
    return STREAMER__RET_SUCCESS;
}

bool STREAMERP_isSinkPtrMatch(const STREAMER_streamerT* streamer, uint32_t slot, const STREAMER_sinkT* sink) {
    LOGG_PRINT(LOG_DEBUG_E, 0, "STREAMERP_isSinkPtrMatch %d %p\n", slot, static_cast<const void*>(streamer->sinks[slot]));
    return streamer->sinks[slot] == sink;
}

// Removal proper, with the sink's push and read mutexes held.
ERRG_codeE remSinkLocked(STREAMER_streamerT* streamer, STREAMER_sinkT* sink, uint32_t streamId) {
    // Looks for the slot of this streamer that holds the sink. If no slot holds it, the sink stays
    // as it is and SINK_NOT_FOUND is returned.
    for (uint32_t slot = 0; slot < STREAMERG_NUM_STREAMS; ++slot) {
        if (!STREAMERP_isSinkPtrMatch(streamer, slot, sink)) continue;
        if (sink->queueCreated != 0) {
            // Queued frames are freed before the queue goes, so their buffers return to their
            // pools.
            STREAMERP_flushQue(&sink->queue);
            OS_LYRG_deleteMsgQue(&sink->queue);
            sink->queue.handle = nullptr;
            sink->queueCreated = 0;
        }
        streamer->sinks[slot] = nullptr;
        // streamId -1 makes later pushes and reads answer SINK_REMOVED. The counters are kept.
        sink->streamId = -1;
        sink->expectedFrag = 0;
        sink->bytesSoFar = 0;
        return STREAMER__RET_SUCCESS;
    }
    LOGG_PRINT(LOG_ERROR_E, STREAMER__ERR_SINK_NOT_FOUND, "stream 0x%x: failed to remove stream sink\n", streamId);
    return STREAMER__ERR_SINK_NOT_FOUND;
}

// Bytes a frame buffer can hold from its data pointer on.
uint64_t roomOf(const MEM_POOLG_bufDescT* frame) {
    const auto* base = static_cast<const uint8_t*>(frame->base);
    const auto* data = static_cast<const uint8_t*>(frame->data);
    if (base == nullptr || data == nullptr || data < base) return 0;
    const uint64_t offset = static_cast<uint64_t>(data - base);
    // E.g. capacity 4096 with data 96 bytes past base gives 4000. A null pointer, or data before
    // base, gives 0.
    return frame->capacity > offset ? frame->capacity - offset : 0;
}

// Releases the frame in progress and restarts the fragment count.
void dropInProgress(STREAMER_sinkT* sink, MEM_POOLG_bufDescT** holder) {
    if (*holder != nullptr) MEM_POOLG_freeBuff(*holder);
    *holder = nullptr;
    sink->expectedFrag = 0;
    sink->bytesSoFar = 0;
}

// Whether a fragment that arrived in order can be taken as it is.
bool fragmentFits(const STREAMER_sinkT* sink, const STREAMER_frameHdrT* header, const MEM_POOLG_bufDescT* fragment,
                  const MEM_POOLG_bufDescT* frame) {
    // Rejects a zero count, an index past the count, and a fragment holding fewer bytes than its
    // header claims.
    if (header->fragCount == 0 || header->fragIndex >= header->fragCount) return false;
    if (fragment == nullptr || fragment->data == nullptr || fragment->len < header->fragLength) return false;
    // Fragment 0 becomes the frame buffer itself, so there is no room to check.
    if (header->fragIndex == 0) return true;  // its bytes are already in place
    if (frame == nullptr) return false;
    // Summed in 64 bits. E.g. with room 4000, bytesSoFar 3000 and fragLength 1200, the sum of 4200
    // is refused.
    return static_cast<uint64_t>(sink->bytesSoFar) + header->fragLength <= roomOf(frame);
}

void putLe(uint8_t* at, uint64_t value, int bytes) {
    // Least significant byte first: 0x1234 in 2 bytes is stored as 0x34, 0x12.
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint32_t kMb = 1u << 20;

double perSecond(uint64_t amount, uint32_t elapsedMs) {
    // E.g. 30 frames in 1500 ms gives 20.0 per second; an elapsed time of 0 gives 0.
    return elapsedMs != 0 ? static_cast<double>(amount) * 1000.0 / elapsedMs : 0.0;
}

void STREAMERP_printSrc(STREAMER_sourceT* source, int32_t level, uint32_t elapsedMs) {
    // Each figure is a difference since the previous print. Unsigned subtraction stays correct
    // across a counter wrap.
    const uint32_t in = source->in - source->lastIn;
    const uint32_t sent = source->sent - source->lastSent;
    const uint32_t sentMb = source->sentMb - source->lastSentMb;
    const uint32_t dropped = source->dropped - source->lastDropped;
    const uint32_t skipped = source->skipped - source->lastSkipped;
    LOGG_PRINT(level, 0, "source streamID=%d\n", source->streamId);
    LOGG_PRINT(level, 0, "  totals: in %u sent %u(%uMB) dropped: %u skipped %u\n", source->in, source->sent,
               source->sentMb, source->dropped, source->skipped);
    LOGG_PRINT(level, 0, "  current(%umsec): in_fps %.2f sent_fps:%.2f(%.2fMBps) sent %u(%uMB) dropped %u skipped %u\n",
               elapsedMs, perSecond(in, elapsedMs), perSecond(sent, elapsedMs), perSecond(sentMb, elapsedMs), sent,
               sentMb, dropped, skipped);
    // Advancing the last values makes the next print cover only the next interval.
    source->lastIn = source->in;
    source->lastSent = source->sent;
    source->lastSentMb = source->sentMb;
    source->lastDropped = source->dropped;
    source->lastSkipped = source->skipped;
}

void STREAMERP_printSink(STREAMER_sinkT* sink, int32_t level, uint32_t elapsedMs) {
    STREAMER_sinkCountersT now{};
    STREAMER_sinkCountersT last{};
    int32_t streamId = -1;
    {
        // Push mutex first and read mutex second, the same order as addSink, remSink and
        // getSinkCounters. The announced lock keeps an idle read's slice loop from holding this
        // thread off.
        OsMutexLock push(&sink->pushMutex);
        AnnouncedReadLock read(sink);
        now = sink->counters;
        last = sink->reported;
        // The snapshot and the moving of reported happen together under both mutexes; logging is
        // done after they are released.
        sink->reported = now;
        streamId = sink->streamId;
    }
    const uint32_t received = now.received - last.received;
    const uint64_t bytes = now.receivedBytes - last.receivedBytes;
    LOGG_PRINT(level, 0, "sink streamID=%d\n", streamId);
    LOGG_PRINT(level, 0, "  totals: received %u(%uMB) dropped: %u dequed %u\n", now.received,
               static_cast<uint32_t>(now.receivedBytes / kMb), now.dropped, now.dequeued);
    LOGG_PRINT(level, 0, "  current(%umsec): fps=%.2f(%.2fMBps) received %u(%uMB) dropped %u dequed %u\n", elapsedMs,
               perSecond(received, elapsedMs), perSecond(bytes, elapsedMs) / kMb, received,
               static_cast<uint32_t>(bytes / kMb), now.dropped - last.dropped, now.dequeued - last.dequeued);
}

}  // namespace

// --- public operations ------------------------------------------------------------------

ERRG_codeE STREAMERG_init() {
    StreamerState* st = state();
    // Mutexes and queue objects left by an earlier init are released first. The queues are dropped
    // without flushing because their pools may be gone.
    releaseMutex(&st->moduleMutex, &st->moduleMutexCreated);
    releaseMutex(&st->sourceMutex, &st->sourceMutexCreated);
    for (auto& streamer : st->streamers) streamer = STREAMER_streamerT{};
    for (auto& source : st->sources) {
        dropQueueObject(&source.queue, &source.queueCreated);
        resetSource(&source);
    }
    for (auto& sink : st->sinks) {
        releaseMutex(&sink.pushMutex, &sink.pushMutexCreated);
        releaseMutex(&sink.readMutex, &sink.readMutexCreated);
        dropQueueObject(&sink.queue, &sink.queueCreated);
        resetSink(&sink);
    }
    // With &&, the first failure stops any further creation. Every mutex after it stays uncreated,
    // and the operations refuse to use it.
    bool ok = createMutex(&st->moduleMutex, &st->moduleMutexCreated) &&
              createMutex(&st->sourceMutex, &st->sourceMutexCreated);
    for (auto& sink : st->sinks) {
        ok = ok && createMutex(&sink.pushMutex, &sink.pushMutexCreated) &&
             createMutex(&sink.readMutex, &sink.readMutexCreated);
    }
    if (!ok) {
        LOGG_PRINT(LOG_ERROR_E, STREAMER__ERR_OUT_OF_RSRCS, "streaming module failed initialization\n");
        return STREAMER__ERR_OUT_OF_RSRCS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "streaming module initialized\n");
    return STREAMER__RET_SUCCESS;
}

ERRG_codeE STREAMERG_open(SERVICEG_serviceT* service, STREAMER_streamerT** out) {
    if (out == nullptr || service == nullptr) return STREAMER__ERR_INVALID_ARGS;
    *out = nullptr;
    StreamerState* st = state();
    // STREAMERG_init has not run, or it failed.
    if (st->moduleMutexCreated == 0) return STREAMER__ERR_OUT_OF_RSRCS;
    {
        OsMutexLock lock(&st->moduleMutex);
        for (uint32_t i = 0; i < STREAMERG_NUM_STREAMERS; ++i) {
            STREAMER_streamerT* streamer = &st->streamers[i];
            LOGG_PRINT(LOG_DEBUG_E, 0, "STREAMERP_isStreamerMatch %p %d\n", static_cast<void*>(streamer), i);
            if (streamer->owner != nullptr) continue;
            *streamer = STREAMER_streamerT{};
            streamer->owner = service;
            *out = streamer;
            break;
        }
    }
    // Every streamer is owned: *out stays null.
    if (*out == nullptr) return STREAMER__ERR_OUT_OF_RSRCS;
    LOGG_PRINT(LOG_DEBUG_E, 0, "Stream opened for %s\n", SERVICEG_getName(service));
    return STREAMER__RET_SUCCESS;
}

ERRG_codeE STREAMERG_close(STREAMER_streamerT* streamer) {
    if (streamer == nullptr) return STREAMER__ERR_INVALID_ARGS;
    StreamerState* st = state();
    for (uint32_t id = 0; id < STREAMERG_NUM_STREAMS; ++id) {
        // Sources and sinks are removed before the owner is cleared, so STREAMERG_open cannot hand
        // out the slot while its tables are still being emptied.
        if (streamer->sources[id] != nullptr) STREAMERG_remSrc(streamer, id);
    }
    for (uint32_t slot = 0; slot < STREAMERG_NUM_STREAMS; ++slot) {
        STREAMER_sinkT* sink = streamer->sinks[slot];
        // A slot whose sink is unused is skipped.
        if (sink == nullptr || sink->streamId < 0) continue;
        STREAMERG_remSink(streamer, static_cast<uint32_t>(sink->streamId));
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Stream closed for %s\n", ownerName(streamer));
    if (st->moduleMutexCreated != 0) {
        OsMutexLock lock(&st->moduleMutex);
        // Cleared under the module mutex when it exists, so this does not race a concurrent
        // STREAMERG_open that scans owners.
        streamer->owner = nullptr;
    } else {
        streamer->owner = nullptr;
    }
    return STREAMER__RET_SUCCESS;
}

ERRG_codeE STREAMERG_addSink(STREAMER_streamerT* streamer, const STREAMER_sinkCfgT* cfg, uint32_t streamId) {
    // The depth must be nonzero and msgSize exactly STREAMERG_SINK_MSG_SIZE. The sink itself is
    // fixed by streamId.
    if (streamer == nullptr || cfg == nullptr || streamId >= STREAMERG_NUM_STREAMS || cfg->depth == 0 ||
        cfg->msgSize != STREAMERG_SINK_MSG_SIZE)
        return STREAMER__ERR_INVALID_ARGS;
    STREAMER_sinkT* sink = &state()->sinks[streamId];
    if (sink->pushMutexCreated == 0 || sink->readMutexCreated == 0) return STREAMER__ERR_OUT_OF_RSRCS;
    {
        // The reader checks the owner under the read mutex, so both are held.
        OsMutexLock push(&sink->pushMutex);
        AnnouncedReadLock read(sink);
        // The stream already has a sink, whether in this streamer or in another.
        if (sink->streamId >= 0) return STREAMER__ERR_INVALID_ARGS;
        uint32_t slot = 0;
        while (slot < STREAMERG_NUM_STREAMS && streamer->sinks[slot] != nullptr) ++slot;
        // All of this streamer's slots are full.
        if (slot == STREAMERG_NUM_STREAMS) return STREAMER__ERR_OUT_OF_RSRCS;
        sink->depth = cfg->depth;
        sink->msgSize = cfg->msgSize;
        sink->fill = cfg->fill;
        sink->expectedFrag = 0;
        sink->bytesSoFar = 0;
        sink->counters = {};
        sink->reported = {};
        // A queue left by a module re-initialisation is replaced.
        dropQueueObject(&sink->queue, &sink->queueCreated);
        // On failure the sink keeps streamId -1 and no slot refers to it.
        if (ERRG_FAILED(STREAMERP_createQue(sink, streamId))) return STREAMER__ERR_OUT_OF_RSRCS;
        // streamId, owner and the slot are set last, once the queue exists, so a push or read that
        // checks them under its mutex never finds a sink without a queue.
        sink->streamId = static_cast<int32_t>(streamId);
        sink->owner = streamer;
        streamer->sinks[slot] = sink;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "stream 0x%x: added stream sink for:%s queSize=%d\n", streamId, ownerName(streamer),
               cfg->depth);
    return STREAMER__RET_SUCCESS;
}

ERRG_codeE STREAMERG_remSink(STREAMER_streamerT* streamer, uint32_t streamId) {
    if (streamer == nullptr || streamId >= STREAMERG_NUM_STREAMS) return STREAMER__ERR_INVALID_ARGS;
    STREAMER_sinkT* sink = &state()->sinks[streamId];
    if (sink->pushMutexCreated == 0 || sink->readMutexCreated == 0) return STREAMER__ERR_OUT_OF_RSRCS;
    LOGG_PRINT(LOG_DEBUG_E, 0, "removing stream sink for:%s streamId=0x%x\n", ownerName(streamer), streamId);
    OsMutexLock push(&sink->pushMutex);
    AnnouncedReadLock read(sink);
    // The stream has no sink, or the sink is not registered under this id.
    if (sink->streamId != static_cast<int32_t>(streamId)) return STREAMER__ERR_INVALID_ARGS;
    return remSinkLocked(streamer, sink, streamId);
}

ERRG_codeE STREAMERG_remSrc(STREAMER_streamerT* streamer, uint32_t streamId) {
    if (streamer == nullptr || streamId >= STREAMERG_NUM_STREAMS) return STREAMER__ERR_INVALID_ARGS;
    StreamerState* st = state();
    // The source is looked up in the streamer's own table, not in the module array.
    STREAMER_sourceT* source = streamer->sources[streamId];
    if (source == nullptr) return STREAMER__ERR_SINK_NOT_FOUND;
    if (st->sourceMutexCreated == 0) return STREAMER__ERR_OUT_OF_RSRCS;
    OsMutexLock lock(&st->sourceMutex);
    // Frames still queued are freed before the queue is deleted.
    if (source->queueCreated != 0) {
        STREAMERP_flushQue(&source->queue);
        OS_LYRG_deleteMsgQue(&source->queue);
        source->queue.handle = nullptr;
        source->queueCreated = 0;
    }
    resetSource(source);
    streamer->sources[streamId] = nullptr;
    return STREAMER__RET_SUCCESS;
}

bool STREAMERG_reassembleFrame(const STREAMER_frameHdrT* header, MEM_POOLG_bufDescT* fragment,
                               MEM_POOLG_bufDescT** holder) {
    // *holder carries the frame in progress from one call to the next. True means that *holder is
    // now a complete frame whose len is its byte count.
    if (header == nullptr || holder == nullptr || header->streamId >= STREAMERG_NUM_STREAMS) return false;
    STREAMER_sinkT* sink = &state()->sinks[header->streamId];
    if (sink->pushMutexCreated == 0) return false;
    OsMutexLock lock(&sink->pushMutex);
    const uint32_t index = header->fragIndex;

    // A new frame replaces whatever was in progress, including a frame left
    // behind when the sink's fragment state was reset under it.
    if (index == 0 && (sink->expectedFrag != 0 || *holder != nullptr)) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Abandoning in progress frame. Resyncing to current frame.\n");
        dropInProgress(sink, holder);
    }
    // Post-increment: a mismatch drops the frame and resets expectedFrag to 0, so from then on
    // only a fragment 0 can start a frame.
    const uint32_t expected = sink->expectedFrag++;
    if (index != expected) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Dropping frag %d\n", index);
        dropInProgress(sink, holder);
        return false;
    }
    if (!fragmentFits(sink, header, fragment, *holder)) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Dropping frag %d: length %u of %u fragments does not fit the frame\n", index,
                   header->fragLength, header->fragCount);
        dropInProgress(sink, holder);
        return false;
    }
    if (index == 0) {
        // duplicateBuff is called on fragment 0 before it is kept in *holder as the frame whose
        // bytes are already in place.
        MEM_POOLG_duplicateBuff(fragment);
        *holder = fragment;
        sink->bytesSoFar = header->fragLength;
    } else {
        MEM_POOLG_bufDescT* frame = *holder;
        // Each later fragment is copied at the end of what the frame has so far. E.g. fragments of
        // 1000, 1000 and 500 bytes land at offsets 0, 1000 and 2000.
        std::memcpy(static_cast<uint8_t*>(frame->data) + sink->bytesSoFar, fragment->data, header->fragLength);
        sink->bytesSoFar += header->fragLength;
        sink->counters.copiedBytes += header->fragLength;
    }
    // Not the last fragment: the frame stays in *holder. For the example above, the last fragment
    // sets len to 2500 and resets the count.
    if (index + 1 != header->fragCount) return false;
    (*holder)->len = sink->bytesSoFar;
    sink->expectedFrag = 0;
    sink->bytesSoFar = 0;
    return true;
}

ERRG_codeE STREAMERG_pushFrame(STREAMER_streamerT* streamer, const STREAMER_frameHdrT* header,
                               MEM_POOLG_bufDescT* frame) {
    // From here on the frame belongs to this call: every failing path frees it, and success hands
    // it to the queue.
    if (frame == nullptr) return STREAMER__ERR_INVALID_ARGS;
    if (header == nullptr || header->streamId >= STREAMERG_NUM_STREAMS) {
        MEM_POOLG_freeBuff(frame);
        return STREAMER__ERR_INVALID_ARGS;
    }
    STREAMER_sinkT* sink = &state()->sinks[header->streamId];
    if (sink->pushMutexCreated == 0) {
        MEM_POOLG_freeBuff(frame);
        return STREAMER__ERR_OUT_OF_RSRCS;
    }
    STREAMER_sinkMsgT msg{};
    msg.buffer = frame;
    msg.data = frame->data;
    msg.length = frame->len;
    // The header is packed before the lock is taken. Bytes 8-11 and 16-19 stay zero.
    putLe(&msg.header[0], header->streamId, 4);
    putLe(&msg.header[4], header->frameWord, 2);
    putLe(&msg.header[6], header->word6, 2);
    putLe(&msg.header[12], header->fragLength, 4);
    putLe(&msg.header[20], header->frameValue, 4);
    putLe(&msg.header[24], header->frameStamp, 8);

    OsMutexLock lock(&sink->pushMutex);
    // Owner and state are checked under the push mutex, which addSink and remSink also hold when
    // they change them.
    if (streamer == nullptr || sink->owner != streamer) {
        MEM_POOLG_freeBuff(frame);
        return STREAMER__ERR_RCV_WRONG_STREAM_ID;
    }
    if (sink->streamId < 0 || sink->queueCreated == 0) {
        MEM_POOLG_freeBuff(frame);
        return STREAMER__ERR_SINK_REMOVED;
    }
    // The sink's fill callback may rewrite the message just before it is queued.
    if (sink->fill != nullptr) sink->fill(&msg, header);
    if (OS_LYRG_sendMsg(&sink->queue, &msg, sizeof(msg)) != OS_LYRG_SUCCESS) {
        // Queue full: the frame is counted as dropped and freed.
        sink->counters.dropped++;
        MEM_POOLG_freeBuff(frame);
        return STREAMER__ERR_SINK_QUE_OVERFLOW;
    }
    sink->counters.received++;
    sink->counters.receivedBytes += msg.length;
    return STREAMER__RET_SUCCESS;
}

ERRG_codeE STREAMERG_readFrame(STREAMER_streamerT* streamer, uint32_t streamId, uint32_t timeoutMs,
                               STREAMER_sinkMsgT* msg) {
    // streamer is not checked here; it is checked against the owner inside each slice.
    if (streamId >= STREAMERG_NUM_STREAMS || msg == nullptr) return STREAMER__ERR_INVALID_ARGS;
    STREAMER_sinkT* sink = &state()->sinks[streamId];
    if (sink->readMutexCreated == 0) return STREAMER__ERR_OUT_OF_RSRCS;
    // The wait is cut into slices of at most STREAMERG_READ_SLICE_MS. Were that 100, a timeout of
    // 250 would wait 100, 100 and 50, then make one last try with no wait. A timeout of 0 is that
    // single try.
    uint32_t left = timeoutMs;
    for (;;) {
        const uint32_t slice = std::min(left, STREAMERG_READ_SLICE_MS);
        {
            SliceReadLock lock(sink);
            // Owner and state are checked again each slice, so a sink removed during a long wait
            // gives SINK_REMOVED at the next slice.
            if (streamer == nullptr || sink->owner != streamer) return STREAMER__ERR_DQUEUE_WRONG_STREAM_ID;
            if (sink->streamId < 0 || sink->queueCreated == 0) return STREAMER__ERR_SINK_REMOVED;
            uint32_t length = sizeof(*msg);
            if (OS_LYRG_recvMsg(&sink->queue, msg, &length, slice) == OS_LYRG_SUCCESS) {
                // A message of any other length is not returned, and the wait goes on with the
                // time left.
                if (length == sink->msgSize) {
                    sink->counters.dequeued++;
                    return STREAMER__RET_SUCCESS;
                }
            }
        }
        left -= slice;
        // A zero slice means the time is spent, so this was the last try, made without waiting.
        if (slice == 0) return STREAMER__ERR_NOTHING_RECEIVED;
    }
}

void STREAMERG_printStats(STREAMER_streamerT* streamer, int32_t level, uint32_t elapsedMs) {
    if (streamer == nullptr) return;
    StreamerState* st = state();
    LOGG_PRINT(level, 0, "streamer on %s service:\n", ownerName(streamer));
    // Sources are printed under the source mutex and each sink under its own mutexes. Sinks whose
    // mutexes were never created are skipped.
    if (st->sourceMutexCreated != 0) {
        OsMutexLock lock(&st->sourceMutex);
        for (STREAMER_sourceT* source : streamer->sources) {
            if (source != nullptr && source->streamId >= 0) STREAMERP_printSrc(source, level, elapsedMs);
        }
    }
    for (STREAMER_sinkT* sink : streamer->sinks) {
        if (sink != nullptr && sink->pushMutexCreated != 0 && sink->readMutexCreated != 0)
            STREAMERP_printSink(sink, level, elapsedMs);
    }
}

STREAMER_sinkCountersT STREAMERG_getSinkCounters(uint32_t streamId) {
    // Zeroed counters for an id past the table or for a sink left without mutexes by a failed
    // init.
    if (streamId >= STREAMERG_NUM_STREAMS) return {};
    STREAMER_sinkT* sink = &state()->sinks[streamId];
    if (sink->pushMutexCreated == 0 || sink->readMutexCreated == 0) return {};
    OsMutexLock push(&sink->pushMutex);
    AnnouncedReadLock read(sink);
    return sink->counters;
}

bool STREAMERG_isSinkInUse(uint32_t streamId) {
    if (streamId >= STREAMERG_NUM_STREAMS) return false;
    STREAMER_sinkT* sink = &state()->sinks[streamId];
    if (sink->pushMutexCreated == 0) return false;
    // The push mutex alone is enough, since every change to streamId in addSink and remSink
    // happens with it held.
    OsMutexLock push(&sink->pushMutex);
    return sink->streamId >= 0;
}
