/*
 * Simulates a USB device's firmware on its own thread. Host transfers arrive through a write
 * handler into a shared inbox. The run loop feeds them to a byte-level parser that finds the sync
 * bytes and a stream frame, and each decoded request is answered from a hook, a queued or default
 * reply plan, and the simulated state. Replies leave as sync-prefixed frames, one transfer each,
 * or gathered in a burst sent as one transfer padded toward a packet boundary. A firmware update
 * has its tar package checked, then reports block progress over three phases. What the host asked
 * for is recorded under one mutex, whose condition variable wakes both the run loop and outside
 * waiters; stop() joins the thread before detaching the handler.
 */
#include "sim/sim_firmware.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <capnp/serialize.h>

#include "runtime/os_layer.h"
#include "sim/sim_locked.h"

namespace zsim {

namespace mc = morv::client;

namespace {

// Every frame in both directions starts with these four bytes: the parser matches them one byte at
// a time, and each outgoing frame is built by prefixing them.
constexpr std::array<uint8_t, 4> kSync = {0xC0, 0xFF, 0xEE, 0x00};
static_assert(mc::MAGIC == 0xEEFFC0u, "sync bytes are the schema's magic, little-endian");

// The firmware's own reader limits: generous, since a firmware package
// travels in one request.
capnp::ReaderOptions requestReaderOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = SimFirmware::kMaxRequestWords;
    // Messages nested deeper than this throw a kj::Exception while being read, which handleRequest
    // counts as undecodable instead of answering.
    options.nestingLimit = 64;
    return options;
}

// Builds the value from little-endian bytes regardless of host byte order; the caller must make
// sure four bytes are readable at p.
uint32_t readLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Grows the last segment of a framed message (sync bytes, segment table,
// segments) by `bytes` zero bytes, a whole number of words.
void growLastSegment(Bytes& frame, size_t bytes) {
    // The segment table starts right after the sync bytes, with the count word first.
    const size_t table = kSync.size();
    const uint32_t last = readLe32(frame.data() + table);  // segment count - 1
    // The last segment's size sits after the count word, four bytes per earlier segment: with two
    // segments, last is 1 and the size is at byte 4 + 4 + 4 = 12.
    uint8_t* size = frame.data() + table + 4 + 4 * size_t{last};
    // The division truncates, so only whole words are counted; callers pass a multiple of the word
    // size, or the added bytes and the recorded size would disagree.
    const uint32_t words = readLe32(size) + static_cast<uint32_t>(bytes / sizeof(capnp::word));
    // Writes the new size back in the same little-endian order readLe32 uses.
    for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(words >> (8 * i));
    // Segments follow the table in order, so the appended zeros land at the end of the last
    // segment; zero words referenced by no pointer leave the decoded content unchanged.
    frame.resize(frame.size() + bytes, 0);
}


}  // namespace

// ---------------------------------------------------------------------------
// Request intake: the sync-byte scan and the stream framing, done the way
// the device does it, on bytes in whatever transfers they came.

struct SimFirmware::Parser {
    // NeedMore means the buffer ran out before a whole frame; Message means a frame was copied
    // out; Undecodable means a header failed the checks in readHeader.
    enum class Event { NeedMore, Message, Undecodable };

    // Holds bytes not yet consumed; pos is the index of the next byte to look at.
    std::vector<uint8_t> buffer;
    size_t pos = 0;
    // True once a sync sequence has matched, meaning pos points at a segment table and the next
    // call skips the scan.
    bool inFrame = false;
    // How many sync bytes have matched so far; it survives across append() calls, so a sync
    // sequence split between two transfers is still found.
    size_t matched = 0;
    size_t scanned = 0;  // bytes looked at since the last sync match started

    // Used when the device is removed or replugged, so a partial frame from the old session is
    // never joined to bytes from the new one.
    void reset() {
        buffer.clear();
        pos = 0;
        inFrame = false;
        matched = 0;
        scanned = 0;
    }

    void append(const Bytes& bytes) {
        // When everything has been consumed, the buffer is emptied before appending, so it does
        // not keep growing across transfers.
        if (pos > 0 && pos == buffer.size()) {
            buffer.clear();
            pos = 0;
        }
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }

    // The next complete event; *skipped grows by the garbage bytes passed.
    // A frame's words go into a fresh kj array: capnp::word can be neither
    // copied nor moved, so a container that resizes in place cannot hold it.
    Event next(kj::Array<capnp::word>* message, size_t* skipped) {
        for (;;) {
            if (!inFrame) {
                // Each byte advances pos whether or not it matches, so a failed match never
                // rescans bytes.
                while (pos < buffer.size()) {
                    const uint8_t byte = buffer[pos++];
                    ++scanned;
                    // When the fourth sync byte matches, the bytes scanned before the sequence are
                    // garbage: scanning two stray bytes and then the four sync bytes gives scanned
                    // = 6 and adds 2 to *skipped.
                    if (byte == kSync[matched]) {
                        if (++matched == kSync.size()) {
                            *skipped += scanned - kSync.size();
                            scanned = 0;
                            matched = 0;
                            inFrame = true;
                            break;
                        }
                    } else {
                        // On a mismatch the match restarts, but a byte equal to the first sync
                        // byte counts as the start of a new match instead of being lost.
                        matched = (byte == kSync[0]) ? 1 : 0;
                    }
                }
                // No sync sequence in the buffer: compact() drops the scanned bytes, while
                // `matched` keeps any partial match at the end for the next transfer.
                if (!inFrame) {
                    compact();
                    return Event::NeedMore;
                }
            }
            // Counts only the bytes after the sync sequence, where the segment table starts.
            const size_t available = buffer.size() - pos;
            const Header header = readHeader(available);
            // reject() moves past the bad header and leaves frame mode, so the next call searches
            // for sync bytes again.
            if (header.kind == Header::Bad) return reject();
            // pos stays at the table and inFrame stays true, so the next call goes straight back
            // to the header once more bytes are appended.
            if (header.kind == Header::Short || available < header.bytes) return Event::NeedMore;
            const uint64_t frameBytes = header.bytes;
            *message = kj::heapArray<capnp::word>(frameBytes / sizeof(capnp::word));
            // frameBytes is always a multiple of eight, since the table is rounded up to whole
            // words and the segments are counted in words, so the array is filled exactly.
            std::memcpy(message->begin(), &buffer[pos], frameBytes);
            // Consumes the frame and drops it from the buffer; only one message is returned per
            // call, and the run loop calls again for any further frame already buffered.
            pos += frameBytes;
            inFrame = false;
            compact();
            return Event::Message;
        }
    }

    // Bytes that must still come in before a whole frame can be there,
    // counting the smallest frame (a one-segment table and one word) until
    // the table tells the real size. A header that next() would reject needs
    // no more bytes, but waits for them or for the run loop's next look.
    size_t needed() const {
        // An eight-byte table for one segment plus one word of content.
        constexpr uint64_t kSmallestFrame = 16;
        // Outside a frame, the rest of the sync sequence must come first, then at least the
        // smallest frame: with two sync bytes matched this is 2 + 16 = 18.
        if (!inFrame) return kSync.size() - matched + kSmallestFrame;
        const size_t available = buffer.size() - pos;
        const Header header = readHeader(available);
        uint64_t frameBytes = header.bytes;
        if (header.kind == Header::Bad) return 1;
        // A Short header asking for 4 bytes only knows there will be a frame, so the smallest one
        // is assumed; a longer table size adds at least one word, e.g. a 16-byte table for two
        // segments needs 24 bytes.
        if (header.kind == Header::Short) {
            frameBytes = header.bytes < 8 ? kSmallestFrame : header.bytes + sizeof(capnp::word);
        }
        // Never less than 1, so the run loop's wake threshold stays above zero and any new byte
        // can wake it.
        return frameBytes > available ? static_cast<size_t>(frameBytes - available) : 1;
    }

private:
    // What the segment table at `pos` tells from the bytes in hand. Short:
    // the table is not all there, `bytes` is what it takes to read on (4 for
    // the segment count, else the table's size). Known: `bytes` is the whole
    // frame's size. Bad: no device would accept it.
    struct Header {
        enum Kind { Short, Bad, Known } kind;
        uint64_t bytes;
    };
    Header readHeader(size_t available) const {
        // The segment count comes first and needs four bytes before anything else can be judged.
        if (available < 4) return {Header::Short, 4};
        // The stored count is one less than the number of segments, so 0 means one segment.
        const uint64_t segments = uint64_t{readLe32(&buffer[pos])} + 1;
        // The count is judged before any table bytes are read, which keeps the table read bounded.
        if (segments > 512) return {Header::Bad, 0};
        // The four-byte count plus four bytes per segment, rounded up to a whole word: one segment
        // gives 8, two give 12 rounded to 16, three give 16.
        const uint64_t tableBytes = ((4 + 4 * segments) + 7) / 8 * 8;
        if (available < tableBytes) return {Header::Short, tableBytes};
        uint64_t words = 0;
        // Each 32-bit size is added into a 64-bit sum; with at most 512 segments the sum cannot
        // overflow.
        for (uint64_t i = 0; i < segments; ++i) words += readLe32(&buffer[pos + 4 + 4 * i]);
        // An empty frame, or one larger than the limit the reader options also enforce, is
        // rejected here before any of its content is buffered in full.
        if (words == 0 || words > kMaxRequestWords) return {Header::Bad, 0};
        // One segment of three words gives 8 + 3 × 8 = 32 bytes for the whole frame.
        return {Header::Known, tableBytes + words * sizeof(capnp::word)};
    }

    // A frame header no device would accept: skip its first word and look
    // for the sync bytes again from there.
    Event reject() {
        // Only called on a Bad header, which needs at least four bytes available, so pos stays
        // inside the buffer; those skipped bytes are not counted as scanned, and later bytes are
        // scanned for sync again.
        pos += 4;
        inFrame = false;
        return Event::Undecodable;
    }

    // Drops the consumed prefix so that `buffer` holds only unread bytes and pos is back at 0;
    // called after each NeedMore and Message.
    void compact() {
        if (pos == 0) return;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
    }
};

// `which` holds the request's union discriminant as an integer; `reader` points into the frame
// being handled and is only used while handleRequest's message reader is still in scope.
struct SimFirmware::Incoming {
    uint32_t id = 0;
    uint16_t which = 0;
    mc::Request::Reader reader;
};

// The frames a scope sends make one burst when `open`, sent when the scope
// ends or at end().
class SimFirmware::Burst {
public:
    // A burst opens only when `open`; otherwise the scope changes nothing and frames go out one at
    // a time.
    Burst(SimFirmware& firmware, bool open) : firmware_(firmware), open_(open) {
        if (open_) firmware_.beginBurst();
    }
    // Ending in the destructor flushes the burst on every way out of the scope, including the
    // early returns in runFwUpdate.
    ~Burst() { end(); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;
    // Idempotent: open_ is cleared after the first call, so a later call or the destructor sends
    // nothing again.
    void end() {
        if (open_) firmware_.endBurst();
        open_ = false;
    }

private:
    SimFirmware& firmware_;
    bool open_;
};

// ---------------------------------------------------------------------------
// Lifecycle

SimFirmware::SimFirmware(SimUsb& usb, uint8_t interfaceIndex) : usb_(usb), index_(interfaceIndex) {}

// Joins the firmware thread while the members it uses still exist.
SimFirmware::~SimFirmware() { stop(); }

void SimFirmware::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second start() while running does nothing.
        if (running_) return;
        running_ = true;
        stopping_ = false;
        // Transfers left from an earlier run are dropped, and a threshold of 1 lets the first
        // incoming byte wake the loop.
        inbox_.clear();
        inboxBytes_ = 0;
        inboxWanted_ = 1;
    }
    // The handler is installed before the thread starts; transfers arriving before the loop's
    // first turn wait in the inbox.
    usb_.setWriteHandler(index_, [this](uint8_t, const Bytes& transfer) { onHostTransfer(transfer); });
    thread_ = std::thread([this] { run(); });
}

void SimFirmware::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stopping a firmware that is not running does nothing.
        if (!running_) return;
        // Set under the lock, so onHostTransfer drops every transfer from here on and waitOrStop
        // sees it at once.
        stopping_ = true;
    }
    // Wakes the run loop's bounded wait and any flash or reply delay in waitOrStop, so join() does
    // not wait out those delays.
    changed_.notify_all();
    thread_.join();
    // Returns only once no handler call is still inside this object.
    usb_.setWriteHandler(index_, nullptr);
    // Clearing the flags lets start() be called again after stop().
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    stopping_ = false;
    inbox_.clear();
}

void SimFirmware::onHostTransfer(const Bytes& transfer) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once stopping has begun, transfers are discarded instead of queued.
    if (stopping_) return;
    // The transfer is stored in the inbox until the run loop swaps it out.
    inbox_.push_back(transfer);
    inboxBytes_ += transfer.size();
    // Like a controller that interrupts once a whole request is in: the
    // firmware is woken when it can get further, not for every transfer.
    if (inboxBytes_ >= inboxWanted_) changed_.unlockAndNotifyAll(lock);
}

void SimFirmware::run() {
    // Lives on this thread only, so partial frames and partial sync matches carry over from one
    // turn to the next.
    Parser parser;
    bool attached = false;
    // The presence count seen on the last turn; a change means the device went away and came back.
    uint64_t presence = 0;
    kj::Array<capnp::word> message;
    for (;;) {
        std::deque<Bytes> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_) break;
            // Swapping takes the whole inbox at once; parsing then runs without the mutex, so the
            // handler is never blocked by a slow request.
            batch.swap(inbox_);
            inboxBytes_ = 0;
        }
        // The bus tells a device model nothing about plugging, so the
        // firmware looks at its presence on every turn; the presence count
        // also reveals a removal and replug that both fell between two looks.
        const uint64_t nowPresence = usb_.presenceCount(index_);
        const bool registered = usb_.isRegistered(index_);
        // A device that is gone or was replugged ends the session: the parser drops any partial
        // frame and the next registered turn starts a fresh session.
        if (!registered || nowPresence != presence) {
            attached = false;
            parser.reset();
        }
        presence = nowPresence;
        if (registered) {
            if (!attached) {
                attached = true;
                // Sends the attach reports, if configured, before any request of the new session
                // is parsed.
                newSession();
            }
            // Transfers taken while unregistered are never appended, so they are dropped.
            for (const Bytes& transfer : batch) parser.append(transfer);
            for (;;) {
                size_t skipped = 0;
                // Drains every complete frame in the buffer before waiting again.
                const Parser::Event event = parser.next(&message, &skipped);
                if (skipped != 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    skipped_ += skipped;
                }
                if (event == Parser::Event::NeedMore) break;
                // The parser has moved past the bad header, so the loop goes on scanning the same
                // buffer.
                if (event == Parser::Event::Undecodable) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++undecodable_;
                    continue;
                }
                // May block for reply delays or flash timing; transfers arriving meanwhile
                // accumulate in the inbox.
                handleRequest(message);
                std::lock_guard<std::mutex> lock(mutex_);
                // Checked after each request, so frames still buffered are not answered once
                // stopping has begun.
                if (stopping_) break;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // onHostTransfer only wakes the loop once this many bytes have come in, e.g. 16 right
        // after a sync sequence with no table yet.
        inboxWanted_ = parser.needed();
        // Bounded: presence is looked at again at least every few milliseconds.
        changed_.wait_for(lock, std::chrono::milliseconds(5),
                          [&] { return stopping_ || (!inbox_.empty() && inboxBytes_ >= inboxWanted_); });
        if (stopping_) break;
    }
}

// Does nothing unless state reports on attach are enabled.
void SimFirmware::newSession() {
    bool report = false;
    bool power = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = reportOnAttach_;
        power = powerReportOnAttach_;
    }
    if (!report) return;
    // With the power notification as well, the state and the notification leave as one transfer;
    // the state report alone needs no burst.
    Burst burst(*this, power);
    sendDeviceState();
    if (power) sendNotification(static_cast<uint16_t>(mc::Notification::POWER_PERMITS_STREAMING), true);
}

// Returns false if stopping began before or during the wait; a zero duration skips the wait but
// still reports stopping.
bool SimFirmware::waitOrStop(std::chrono::microseconds duration, bool flashBlock) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (flashBlock) {
        // Counted under the lock the wait below starts with: whoever sees the
        // count can only stop the flash once it waits.
        ++flashBlocks_;
        changed_.notify_all();
    }
    if (duration.count() > 0) changed_.wait_for(lock, duration, [&] { return stopping_; });
    return !stopping_;
}

// The host clock shifted by the offset that CLK_SYNC requests adjust.
int64_t SimFirmware::deviceNowNs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return OS_LYRG_getNsecTime() + clockOffsetNs_;
}

// ---------------------------------------------------------------------------
// Sending

bool SimFirmware::sendFrame(const kj::ArrayPtr<const capnp::word>& message) {
    // The message is already in stream framing (segment table, then segments), so only the sync
    // prefix is added.
    const auto bytes = message.asBytes();
    Bytes frame(kSync.begin(), kSync.end());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    // sendMutex_ keeps frames from different threads from interleaving on the bus and guards the
    // burst state.
    std::lock_guard<std::mutex> lock(sendMutex_);
    // Only frames from the thread that began the burst are captured; frames from any other thread
    // go straight to the bus.
    if (burstThread_ == std::this_thread::get_id()) {
        // Whether it reaches the host is known only when the burst goes.
        burst_.push_back(std::move(frame));
        return true;
    }
    return usb_.deviceSend(index_, frame);
}

void SimFirmware::beginBurst() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // Records which thread's frames are captured; frames left from an earlier burst are discarded.
    burstThread_ = std::this_thread::get_id();
    burst_.clear();
}

bool SimFirmware::endBurst() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // Cleared first, so nothing sent after this call is captured.
    burstThread_.reset();
    std::vector<Bytes> frames = std::move(burst_);
    burst_.clear();
    // An empty burst sends no transfer at all.
    if (frames.empty()) return true;
    size_t total = 0;
    for (const Bytes& frame : frames) total += frame.size();
    // Frames are 4 bytes past a whole word each: an even number of them
    // can be made to end on a packet boundary, an odd one cannot.
    if (frames.size() >= 2 && total % sizeof(capnp::word) == 0) {
        const size_t packet = usb_.packetSize();
        // Pads the last frame so the transfer ends on a packet boundary: with 64-byte packets and
        // 200 bytes of frames, 200 % 64 = 8, so 56 bytes are added for 256.
        growLastSegment(frames.back(), (packet - total % packet) % packet);
    }
    Bytes transfer;
    for (const Bytes& frame : frames) transfer.insert(transfer.end(), frame.begin(), frame.end());
    // All frames go in one deviceSend under sendMutex_, so no other frame can come between them.
    return usb_.deviceSend(index_, transfer);
}

bool SimFirmware::sendMessage(capnp::MessageBuilder& builder) {
    // Flattens every segment of the builder into one array with its segment table.
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
    return sendFrame(words);
}

// Goes around the burst capture and adds no sync prefix: the bytes reach the bus exactly as given.
bool SimFirmware::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return usb_.deviceSend(index_, bytes);
}

// The id is set before `fill`, so `fill` only supplies the error and the message member.
bool SimFirmware::sendResponse(uint32_t id, const std::function<void(mc::Response::Builder)>& fill) {
    capnp::MallocMessageBuilder builder;
    auto response = builder.initRoot<mc::Response>();
    response.setId(id);
    fill(response);
    return sendMessage(builder);
}

// Both values are stored as integers and cast to the schema's enums only here.
void SimFirmware::fillState(mc::DeviceState::Builder state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    state.setProcessor(static_cast<mc::Processor>(processor_));
    state.setState(static_cast<mc::State>(state_));
}

bool SimFirmware::sendDeviceState() {
    // Unprompted reports reuse the last request's id instead of the id + 1 that answers use.
    const bool sent = sendResponse(lastRequestId(), [this](mc::Response::Builder response) {
        response.setError(mc::Error::SUCCESS);
        fillState(response.getMsg().initDeviceState());
    });
    // Only sends that report success are counted, so waitForStateReports sees only reports that
    // went out or entered a burst.
    if (sent) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stateReports_;
        }
        changed_.notify_all();
    }
    return sent;
}

bool SimFirmware::sendNotification(uint16_t type, bool asserted) {
    // The notification type comes in as an integer and is cast to the schema's enum.
    return sendResponse(lastRequestId(), [&](mc::Response::Builder response) {
        response.setError(mc::Error::SUCCESS);
        auto notification = response.getMsg().initNotification();
        notification.setAsserted(asserted);
        notification.setType(static_cast<mc::Notification>(type));
    });
}

bool SimFirmware::sendTwistCompData(const TwistFrame& templ, const TwistFrame& match, float leftOffset,
                                    float rightOffset) {
    return sendResponse(lastRequestId(), [&](mc::Response::Builder response) {
        response.setError(mc::Error::SUCCESS);
        auto data = response.getMsg().initTwistCompData();
        // Copies a frame's pixel data and its region of interest into one member of the reply.
        auto fillFrame = [](mc::TwistCompData::Frame::Builder frame, const TwistFrame& source) {
            frame.setData(kj::arrayPtr(source.data.data(), source.data.size()));
            auto roi = frame.initRoi();
            roi.setX(source.x);
            roi.setY(source.y);
            roi.setW(source.w);
            roi.setH(source.h);
        };
        fillFrame(data.initTemplate(), templ);
        fillFrame(data.initMatch(), match);
        data.setLeftOffset(leftOffset);
        data.setRightOffset(rightOffset);
    });
}

// ---------------------------------------------------------------------------
// Requests

void SimFirmware::handleRequest(kj::ArrayPtr<const capnp::word> words) {
    ReplyPlan plan;
    Incoming request;
    try {
        // Decoding is checked lazily, so a bad pointer can throw here or when a field is first
        // read; either way the catch below counts the frame.
        capnp::FlatArrayMessageReader reader(words, requestReaderOptions());
        request.reader = reader.getRoot<mc::Request>();
        request.id = request.reader.getId();
        // Stored as an integer so records and plans can name request kinds without the schema
        // type.
        request.which = static_cast<uint16_t>(request.reader.getMsg().which());
        RequestHook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The request is recorded before any reply is chosen, so it shows up even when a hook
            // or a plan keeps the device silent.
            requestKinds_.push_back(request.which);
            lastRequestId_ = request.id;
            // Copied under the lock so the hook runs without the mutex and can call back into this
            // object.
            hook = hook_;
        }
        // A hook that returns true has handled the request itself, and no queued plan is used up.
        if (!hook || !hook(request.reader, *this)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The first queued plan that names no kind, or names this request's kind, is
                // taken; plans for other kinds keep their place in the queue.
                const auto planned = std::find_if(plans_.begin(), plans_.end(), [&](const ReplyPlan& p) {
                    return !p.forKind || *p.forKind == request.which;
                });
                if (planned != plans_.end()) {
                    plan = *planned;
                    // A queued plan answers exactly one request.
                    plans_.erase(planned);
                } else {
                    plan = defaultPlan_;
                }
            }
            answer(request, plan);
        }
    } catch (const kj::Exception&) {
        // Content that does not decode (pointers out of bounds, limits):
        // the device drops the frame and goes on listening.
        std::lock_guard<std::mutex> lock(mutex_);
        ++undecodable_;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts every frame that reached decoding, including ones whose content failed, which is
        // what waitForRequests waits on.
        ++handled_;
    }
    changed_.notify_all();
}

void SimFirmware::answer(const Incoming& request, const ReplyPlan& plan) {
    // The delay comes first; if stopping begins during it, nothing at all is sent.
    if (plan.delay.count() > 0 && !waitOrStop(plan.delay)) return;
    // Raw bytes the host must skip before it finds the reply's sync sequence.
    if (!plan.garbageBefore.empty()) sendRaw(plan.garbageBefore);

    using Kind = ReplyPlan::Kind;
    const auto which = static_cast<mc::Request::Msg::Which>(request.which);
    if (plan.kind == Kind::Silent) return;
    // An unplug plan for a firmware update with a report count goes on to runFwUpdate, which
    // unplugs after that many progress reports; any other request unplugs at once without a reply.
    if (plan.kind == Kind::Unplug && !(which == mc::Request::Msg::FW_UPDATE && plan.unplugAfterReports > 0)) {
        usb_.unplug();
        return;
    }

    capnp::MallocMessageBuilder builder;
    auto response = builder.initRoot<mc::Response>();
    // Without an override, the reply id is the request id plus one: request 41 gets 42; unsigned
    // arithmetic wraps the largest id to 0.
    response.setId(plan.replyId.value_or(request.id + 1u));
    response.setError(mc::Error::SUCCESS);
    bool rebootAfter = false;

    if (plan.kind == Kind::Error) {
        response.setError(static_cast<mc::Error>(plan.error));
        fillState(response.getMsg().initDeviceState());
    } else if (plan.kind == Kind::WrongMember) {
        fillState(response.getMsg().initDeviceState());
    } else if (isUnimplemented(request.which)) {
        response.setError(mc::Error::NOT_SUPPORTED);
        fillState(response.getMsg().initDeviceState());
    } else {
        auto msg = request.reader.getMsg();
        switch (which) {
            case mc::Request::Msg::GET_DEV_INFO: {
                // A copy taken under the lock, so the many field reads below need no mutex.
                const SimDeviceInfo info = deviceInfo();
                auto out = response.getMsg().initDevInfo();
                out.setId(static_cast<mc::DeviceId>(info.id));
                out.setVariant(info.variant);
                out.setName(info.name);
                out.setSerial(info.serial);
                out.setManufacturer(info.manufacturer);
                out.setModel(info.model);
                out.setCredential(info.credential);
                out.setColor(static_cast<mc::Color>(info.color));
                out.setHasBattery(info.hasBattery);
                out.setDisableLeds(info.disableLeds);
                out.setBirthday(info.birthday);
                auto version = out.initFwVer();
                version.setMajor(info.fwMajor);
                version.setMinor(info.fwMinor);
                version.setRevision(info.fwRevision);
                version.setType(static_cast<mc::BuildType>(info.fwBuildType));
                out.setUsbSpeed(info.usbSpeed);
                out.setHwName(info.hwName);
                out.setIrCamModel(info.irCamModel);
                out.setIrCamType(info.irCamType);
                out.setVisCamModel(info.visCamModel);
                out.setVisCamType(info.visCamType);
                out.setLaserModel(info.laserModel);
                break;
            }
            case mc::Request::Msg::CLK_SYNC: {
                auto in = msg.getClkSync();
                // Without the set flag the request only reads the device clock.
                if (in.getSetClk()) {
                    SimClockSetRecord record{in.getSec(), in.getNano(), in.getForceJump(), in.getDbg()};
                    std::lock_guard<std::mutex> lock(mutex_);
                    clockSets_.push_back(record);
                    // The host sends (host clock - device clock); the device
                    // takes it over, with or without a jump alike.
                    clockOffsetNs_ += record.sec * 1000000000 + record.nano;
                }
                // Read after the lock guard above has gone out of scope, since deviceNowNs locks
                // the same mutex.
                const int64_t now = deviceNowNs();
                auto out = response.getMsg().initClkSync();
                out.setSec(now / 1000000000);
                out.setNano(now % 1000000000);
                break;
            }
            case mc::Request::Msg::SET_MODE: {
                const auto mode = msg.getSetMode().getMode();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    modesSet_.push_back(static_cast<uint16_t>(mode));
                    // A reboot only unplugs when configured to; the reply still goes out first.
                    rebootAfter = rebootUnplugs_ &&
                                  (mode == mc::DeviceMode::WARM_REBOOT || mode == mc::DeviceMode::COLD_REBOOT);
                }
                fillState(response.getMsg().initDeviceState());
                break;
            }
            case mc::Request::Msg::FW_UPDATE:
                // runFwUpdate builds and delivers its own reply, so this return skips the common
                // delivery below.
                runFwUpdate(request, plan, msg.getFwUpdate());
                return;
            case mc::Request::Msg::COMPONENT_SETTING: {
                const mc::Error error =
                    applySetting(request.id, msg.getComponentSetting(), response.getMsg().initComponentSetting());
                // On an error the state replaces the setting member that applySetting filled in.
                if (error != mc::Error::SUCCESS) {
                    response.setError(error);
                    fillState(response.getMsg().initDeviceState());
                }
                break;
            }
            case mc::Request::Msg::CALIBRATE: {
                const auto in = msg.getCalibrate();
                const SimCalibrateRecord record{static_cast<uint16_t>(in.getAction()), static_cast<uint16_t>(in.which())};
                std::string text;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    calibrateRequests_.push_back(record);
                    text = calibrationText_;
                }
                // Only retrieving the device calibration returns the text, which was copied under
                // the lock.
                if (in.getAction() == mc::Calibrate::Action::RETRIEVE && in.which() == mc::Calibrate::DEVICE) {
                    response.getMsg().setDeviceCalibration(
                        kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size()));
                } else {
                    // Running or saving a calibration is factory work.
                    response.setError(mc::Error::NOT_SUPPORTED);
                    fillState(response.getMsg().initDeviceState());
                }
                break;
            }
            case mc::Request::Msg::STREAMING_CFG:
                recordStreamingCfg(msg.getStreamingCfg());
                fillState(response.getMsg().initDeviceState());
                break;
            case mc::Request::Msg::TWIST_COMP_CFG: {
                const auto mode = static_cast<uint16_t>(msg.getTwistCompCfg().getMode());
                lockedPush(twistModes_, mode);
                fillState(response.getMsg().initDeviceState());
                break;
            }
            case mc::Request::Msg::SAVE_CAMERA_OFFSETS: {
                const uint64_t ts = msg.getSaveCameraOffsets().getTs();
                lockedPush(savedOffsets_, ts);
                fillState(response.getMsg().initDeviceState());
                break;
            }
            default:
                // Everything else the simulated device does not implement.
                response.setError(mc::Error::NOT_SUPPORTED);
                fillState(response.getMsg().initDeviceState());
                break;
        }
    }
    // Sends the reply in whatever shape the plan asks for.
    deliver(builder, plan);
    if (rebootAfter) {
        // The device is removed after its reply was handed to the bus.
        usb_.unplug();
        RebootListener listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener = rebootListener_;
        }
        // The listener was copied under the lock and runs without it; the mode is read again from
        // the request.
        if (listener) listener(static_cast<uint16_t>(request.reader.getMsg().getSetMode().getMode()));
    }
}

// ---------------------------------------------------------------------------
// Settings, calibration and stream configuration

mc::Error SimFirmware::applySetting(uint32_t requestId, mc::ComponentSetting::Reader in,
                                    mc::ComponentSetting::Builder out) {
    using S = mc::ComponentSetting;
    using Channel = SimComponentSettings::Channel;
    // Records the request as sent; the stored settings change only further down, and only for
    // writes.
    SimSettingRequest record;
    record.requestId = requestId;
    record.component = static_cast<uint16_t>(in.getComponent());
    record.writeFlag = in.getWriteFlag();
    record.member = static_cast<uint16_t>(in.which());
    const auto channelsOf = [](capnp::List<S::ChannelElement>::Reader list) {
        std::vector<Channel> channels;
        for (const auto element : list) channels.push_back({static_cast<uint16_t>(element.getChan()), element.getValue()});
        return channels;
    };
    // pairSet tells whether the request carried the pair; an unset pair reads as defaults.
    const auto pairOf = [&record](bool set, S::Int16Pair::Reader pair) {
        record.pairSet = set;
        record.pair[0] = pair.getV1();
        record.pair[1] = pair.getV2();
    };
    // Kept apart from the record, since only a stored test mode holds its colours.
    std::vector<uint16_t> testColors;
    switch (in.which()) {
        case S::ANALOG_GAIN: record.channels = channelsOf(in.getAnalogGain()); break;
        case S::DIGITAL_GAIN: record.channels = channelsOf(in.getDigitalGain()); break;
        case S::EXPOSURE: record.floatValue = in.getExposure(); break;
        case S::DELAY: record.floatValue = in.getDelay(); break;
        case S::X_OFFSET: record.intValue = in.getXOffset(); break;
        case S::Y_OFFSET: record.intValue = in.getYOffset(); break;
        case S::POWER_OUTPUT: record.floatValue = in.getPowerOutput(); break;
        case S::NORMALIZATION: record.intValue = in.getNormalization(); break;
        case S::FPS: record.floatValue = in.getFps(); break;
        case S::MATCHING_WINDOW: pairOf(in.hasMatchingWindow(), in.getMatchingWindow()); break;
        case S::DISPARITY_RANGE: pairOf(in.hasDisparityRange(), in.getDisparityRange()); break;
        case S::SUBPIX_Y_OFFSET: record.floatValue = in.getSubpixYOffset(); break;
        case S::BLC: record.flag = in.getBlc(); break;
        case S::APPLY_WB: break;
        case S::GAMMA: record.floatValue = in.getGamma(); break;
        case S::TEST_MODE:
            record.intValue = static_cast<int16_t>(in.getTestMode().getMode());
            for (const uint16_t colour : in.getTestMode().getColors()) testColors.push_back(colour);
            break;
        default: break;
    }

    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded and announced before validation, so even a refused request appears in
    // settingRequests().
    settingRequests_.push_back(record);
    changed_.notify_all();
    // notset (0) and values beyond depth (6) name no part of the device.
    if (record.component < 1 || record.component > 6) return mc::Error::INVALID_PARAMS;
    // Members are compared by their integer order in the union; anything after TEST_MODE is
    // refused.
    if (record.member > static_cast<uint16_t>(S::TEST_MODE)) return mc::Error::NOT_SUPPORTED;
    // operator[] creates a default settings entry for a component seen for the first time.
    SimComponentSettings& stored = settings_[record.component];
    // A read leaves the stored settings unchanged; only a write copies the request's values in.
    if (record.writeFlag) {
        switch (in.which()) {
            case S::ANALOG_GAIN: stored.analogGain = record.channels; break;
            case S::DIGITAL_GAIN: stored.digitalGain = record.channels; break;
            case S::EXPOSURE: stored.exposure = record.floatValue; break;
            case S::DELAY: stored.delay = record.floatValue; break;
            case S::X_OFFSET: stored.xOffset = record.intValue; break;
            case S::Y_OFFSET: stored.yOffset = record.intValue; break;
            case S::POWER_OUTPUT: stored.powerOutput = record.floatValue; break;
            case S::NORMALIZATION: stored.normalization = record.intValue; break;
            case S::FPS: stored.fps = record.floatValue; break;
            case S::MATCHING_WINDOW: std::copy(record.pair, record.pair + 2, stored.matchingWindow); break;
            case S::DISPARITY_RANGE: std::copy(record.pair, record.pair + 2, stored.disparityRange); break;
            case S::SUBPIX_Y_OFFSET: stored.subpixYOffset = record.floatValue; break;
            case S::BLC: stored.blc = record.flag; break;
            // Applying white balance stores no value; it only counts how often it was asked for.
            case S::APPLY_WB: ++stored.whiteBalanceApplied; break;
            case S::GAMMA: stored.gamma = record.floatValue; break;
            case S::TEST_MODE:
                stored.testMode = static_cast<uint16_t>(record.intValue);
                stored.testColors = testColors;
                break;
            default: break;
        }
    }
    // A copy is taken so the reply can be built after the lock is released.
    const SimComponentSettings now = stored;
    lock.unlock();

    // The answer carries the member asked for, with the value now stored.
    out.setComponent(in.getComponent());
    out.setWriteFlag(record.writeFlag);
    const auto fillChannels = [](capnp::List<S::ChannelElement>::Builder list, const std::vector<Channel>& from) {
        for (unsigned i = 0; i < from.size(); ++i) {
            list[i].setChan(static_cast<mc::Channel>(from[i].chan));
            list[i].setValue(from[i].value);
        }
    };
    const auto fillPair = [](S::Int16Pair::Builder pair, const uint16_t (&from)[2]) {
        pair.setV1(from[0]);
        pair.setV2(from[1]);
    };
    switch (in.which()) {
        case S::ANALOG_GAIN:
            // The list is sized to the stored channels, which may differ in number from the
            // request's channels.
            fillChannels(out.initAnalogGain(static_cast<unsigned>(now.analogGain.size())), now.analogGain);
            break;
        case S::DIGITAL_GAIN:
            fillChannels(out.initDigitalGain(static_cast<unsigned>(now.digitalGain.size())), now.digitalGain);
            break;
        case S::EXPOSURE: out.setExposure(now.exposure); break;
        case S::DELAY: out.setDelay(now.delay); break;
        case S::X_OFFSET: out.setXOffset(now.xOffset); break;
        case S::Y_OFFSET: out.setYOffset(now.yOffset); break;
        case S::POWER_OUTPUT: out.setPowerOutput(now.powerOutput); break;
        case S::NORMALIZATION: out.setNormalization(now.normalization); break;
        case S::FPS: out.setFps(now.fps); break;
        case S::MATCHING_WINDOW: fillPair(out.initMatchingWindow(), now.matchingWindow); break;
        case S::DISPARITY_RANGE: fillPair(out.initDisparityRange(), now.disparityRange); break;
        case S::SUBPIX_Y_OFFSET: out.setSubpixYOffset(now.subpixYOffset); break;
        case S::BLC: out.setBlc(now.blc); break;
        case S::APPLY_WB: out.setApplyWb(); break;
        case S::GAMMA: out.setGamma(now.gamma); break;
        case S::TEST_MODE: {
            auto mode = out.initTestMode();
            mode.setMode(static_cast<S::TestMode::Mode>(now.testMode));
            auto colours = mode.initColors(static_cast<unsigned>(now.testColors.size()));
            for (unsigned i = 0; i < now.testColors.size(); ++i) colours.set(i, now.testColors[i]);
            break;
        }
        default: break;
    }
    return mc::Error::SUCCESS;
}

void SimFirmware::recordStreamingCfg(mc::StreamingConfig::Reader config) {
    SimStreamingCfgRecord record;
    // Only VPU3 configurations fill the record; any other variant is recorded with defaults and
    // vpu3 false.
    if (config.which() == mc::StreamingConfig::VPU3) {
        const auto vpu3 = config.getVpu3();
        record.vpu3 = true;
        const auto streamOf = [](bool present, mc::VPU3StreamingConfig::StreamConfig::Reader in) {
            SimStreamingCfgRecord::Stream stream;
            stream.present = present;
            stream.src = static_cast<uint16_t>(in.getSrc());
            stream.chunks = in.getChunks();
            stream.frameFormat = static_cast<uint16_t>(in.getFrameFormat());
            return stream;
        };
        record.ir = streamOf(vpu3.hasIr(), vpu3.getIr());
        record.vis = streamOf(vpu3.hasVis(), vpu3.getVis());
        record.depth = streamOf(vpu3.hasDepth(), vpu3.getDepth());
        record.decimated = vpu3.getDecimated();
        record.bpc = vpu3.getBpc();
        record.ib = vpu3.getIb();
        record.wb = vpu3.getWb();
        record.dms = vpu3.getDms();
        record.gcr = vpu3.getGcr();
        record.fir = vpu3.getFir();
        record.dsr = vpu3.getDsr();
        record.hybrid = vpu3.getHybrid();
        record.punishment = vpu3.getPunishment();
        record.irFps = vpu3.getIrFps();
        record.visFps = vpu3.getVisFps();
        // The auto-exposure fields below are read whether or not the member is present, so an
        // absent one records schema defaults.
        record.autoExpPresent = vpu3.hasIrAutoExp();
        const auto autoExp = vpu3.getIrAutoExp();
        record.autoExpComponent = static_cast<uint16_t>(autoExp.getComponent());
        record.autoExpMode = static_cast<uint16_t>(autoExp.getMode());
        record.autoExpTarget = autoExp.getTarget();
        record.autoExpLpf = autoExp.getLpf();
        record.autoExpDeadzone = autoExp.getDeadzone();
        record.autoExpMaxChange = autoExp.getMaxChange();
        const auto roi = autoExp.getRoi();
        record.roiX = roi.getX();
        record.roiY = roi.getY();
        record.roiW = roi.getW();
        record.roiH = roi.getH();
    }
    StreamingCfgListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streamingCfgs_.push_back(record);
        listener = streamingCfgListener_;
    }
    changed_.notify_all();
    // Called after the record is stored, and outside the lock so the listener can query this
    // object.
    if (listener) listener(record);
}

bool SimFirmware::isUnimplemented(uint16_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unimplemented_.count(kind) != 0;
}

const std::string& SimFirmware::defaultCalibrationText() {
    // A factory text of the older generation: stereo infrared pair, one
    // visible camera, IMU and depth-engine resampling; every key present.
    // Never destroyed, like every text a simulated device's thread may read
    // while the program exits.
    static const std::string& text = *new std::string(
        "version=4\n"
        "calib_date=2026-03-02_14:07:31\n"
        "fc_left=385.125 fc_right=385.5 cc_left_x=319.75 cc_left_y=241.25 cc_right_x=320.5 cc_right_y=239.875\n"
        "T=50.0625 squint_k0=0.00125 squint_k1=-0.0005 Nx=640 Ny=480\n"
        "vis_fx=612.5 vis_fy=612.25 vis_cx=640.5 vis_cy=360.25 vis_k1=0.09 vis_k2=-0.21 vis_k3=0.1\n"
        "vis_k4=0 vis_k5=0 vis_kb_fx=611.75 vis_kb_fy=611.5 vis_kb_cx=640.25 vis_kb_cy=360.5\n"
        "vis_kb_k1=0.35 vis_kb_k2=0.12 vis_kb_k3=-0.04 vis_kb_k4=0.005 vis_p1=0.0004 vis_p2=-0.0002\n"
        "vis_tx=-25.5 vis_ty=0.125 vis_tz=0.25 vis_rx=0.001 vis_ry=-0.002 vis_rz=0.0005\n"
        "vis_du=0.003 vis_dv=0.003 vis_nx=1280 vis_ny=720\n"
        "vis_kb_tx=-25.25 vis_kb_ty=0.1 vis_kb_tz=0.2 vis_kb_rx=0.001 vis_kb_ry=-0.002 vis_kb_rz=0.0005\n"
        "imu_scale_fac_gyro_x=1 imu_scale_fac_gyro_y=1 imu_scale_fac_gyro_z=1\n"
        "imu_scale_fac_accel_x=1 imu_scale_fac_accel_y=1 imu_scale_fac_accel_z=1\n"
        "imu_bias_gyro_x=0.01 imu_bias_gyro_y=-0.02 imu_bias_gyro_z=0.005\n"
        "imu_bias_accel_x=0.05 imu_bias_accel_y=-0.03 imu_bias_accel_z=0.08\n"
        "imu_tx=5.5 imu_ty=-2.25 imu_tz=1 imu_rx=0 imu_ry=0 imu_rz=0\n"
        "raw_left_fx=386.5 raw_left_fy=386.25 raw_left_cx=318.5 raw_left_cy=242.5\n"
        "raw_left_k1=-0.045 raw_left_k2=0.012 raw_left_p1=0.0003 raw_left_p2=-0.0001 raw_left_k3=0\n"
        "raw_right_fx=386.75 raw_right_fy=386.5 raw_right_cx=321.25 raw_right_cy=238.75\n"
        "raw_right_k1=-0.044 raw_right_k2=0.011 raw_right_p1=0.0002 raw_right_p2=-0.0002 raw_right_k3=0\n"
        "raw_right_from_left_tx=-50.0625 raw_right_from_left_ty=0.05 raw_right_from_left_tz=0.1\n"
        "raw_right_from_left_rx=0.002 raw_right_from_left_ry=-0.001 raw_right_from_left_rz=0.0015\n"
        "left_rectified_from_raw_rx=0.001 left_rectified_from_raw_ry=-0.0005 left_rectified_from_raw_rz=0.0007\n"
        "right_rectified_from_raw_rx=-0.001 right_rectified_from_raw_ry=0.0005 right_rectified_from_raw_rz=-0.0007\n"
        "dsr_left_yStartIn=0 dsr_left_initBuffFill=8 dsr_left_samplingIntervalX=1 dsr_left_samplingIntervalY=1\n"
        "dsr_left_yOffsetOut=0 dsr_left_xOffsetOut=0\n"
        "dsr_right_yStartIn=0 dsr_right_initBuffFill=8 dsr_right_samplingIntervalX=1 dsr_right_samplingIntervalY=1\n"
        "dsr_right_yOffsetOut=0 dsr_right_xOffsetOut=0\n"
        "temp_left=41.5 temp_right=42 temp_imu_accel=39.5 temp_imu_gyro=39.75\n"
        "color_correction_matrix_m00=1 color_correction_matrix_m01=0 color_correction_matrix_m02=0\n"
        "color_correction_matrix_m10=0 color_correction_matrix_m11=1 color_correction_matrix_m12=0\n"
        "color_correction_matrix_m20=0 color_correction_matrix_m21=0 color_correction_matrix_m22=1\n");
    // The reference stays valid for the whole program, since the string it names is never freed.
    return text;
}

void SimFirmware::deliver(capnp::MessageBuilder& builder, const ReplyPlan& plan) {
    using Kind = ReplyPlan::Kind;
    // The reply is cut short and sent raw, so the host gets a valid sync sequence followed by an
    // incomplete frame.
    if (plan.kind == Kind::Truncated) {
        const kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
        const auto bytes = words.asBytes();
        Bytes frame(kSync.begin(), kSync.end());
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        // By default the cut falls halfway through the message: a 48-byte message gives 4 + 24 =
        // 28 bytes; min() keeps a larger truncateAt from lengthening the frame.
        frame.resize(std::min(frame.size(), plan.truncateAt.value_or(kSync.size() + bytes.size() / 2)));
        sendRaw(frame);
        if (plan.thenUnplug) {
            // Removal drops what the host has not read yet, so the device
            // goes only once the host sits in a read waiting for the rest.
            // Bounded by two seconds: a host that never reads still loses its device.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // Loops until the host has read all that was sent or the deadline passes.
            while (usb_.pendingToHost(index_) != 0 && std::chrono::steady_clock::now() < giveUp) {
                // Until a read is blocked, the loop just checks again; once one is, yield lets the
                // reader take the bytes before the next check.
                if (!usb_.waitForBlockedReads(index_, 1, std::chrono::milliseconds(10))) continue;
                std::this_thread::yield();
            }
            // The device is removed whether the host read everything or the deadline passed.
            usb_.unplug();
        }
        // No whole reply follows a truncated one.
        return;
    }
    // The bad header goes first and the real reply follows, so the host must skip it and still
    // find the reply.
    if (plan.kind == Kind::Undecodable) {
        // 600 segments: more than any reader accepts. The header claims one
        // word for the first segment, so a reader gives up after 8 bytes.
        Bytes frame(kSync.begin(), kSync.end());
        const uint8_t header[8] = {0x57, 0x02, 0, 0, 1, 0, 0, 0};
        frame.insert(frame.end(), std::begin(header), std::end(header));
        sendRaw(frame);
    }
    // Every kind other than Truncated ends here with the whole reply as one frame.
    sendMessage(builder);
}

// ---------------------------------------------------------------------------
// Firmware update

namespace {

// `members` lists every entry's name in archive order, including non-regular entries; `failure`
// stays empty when the package passes.
struct ArchiveCheck {
    std::vector<std::string> members;
    uint32_t crcChecked = 0;
    std::string failure;
};

// Lets unique_ptr free the libarchive reader on every return path.
struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// Exactly eight lowercase hex digits and a newline, e.g. "0a1b2c3d\n"; uppercase digits or a
// missing newline fail.
bool isChecksumText(const std::vector<uint8_t>& text) {
    if (text.size() != 9 || text[8] != '\n') return false;
    return std::all_of(text.begin(), text.begin() + 8,
                       [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the package as the device does: every member through the tar
// reader, then every checksum text against the member it names. A member
// whose checksum text names a packet that is not itself in the archive
// (the compressed microcontroller packets) has its text checked for form.
ArchiveCheck checkPackage(const uint8_t* data, size_t size) {
    ArchiveCheck check;
    std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
    if (!reader) {
        check.failure = "cannot create an archive reader";
        return check;
    }
    // Only plain tar is read; no decompression filter is registered.
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
        check.failure = std::string("archive: ") + (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
        return check;
    }
    std::map<std::string, std::vector<uint8_t>> contents;
    struct archive_entry* entry = nullptr;
    int result = ARCHIVE_OK;
    // ARCHIVE_WARN ends this loop as well, and the check below then reports it as a failure.
    while ((result = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        const std::string name = path ? path : "";
        // Every entry name is listed, directories included; a name that appears twice is listed
        // twice.
        check.members.push_back(name);
        // Only regular files have their content read.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        std::vector<uint8_t> content;
        std::array<uint8_t, 64 * 1024> chunk{};
        for (;;) {
            // A negative count is a read error inside the member and fails the whole package.
            const la_ssize_t got = archive_read_data(reader.get(), chunk.data(), chunk.size());
            if (got < 0) {
                check.failure = "archive: " + name + ": " +
                                (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "read error");
                return check;
            }
            if (got == 0) break;
            content.insert(content.end(), chunk.begin(), chunk.begin() + got);
        }
        // A repeated name keeps the content of its last entry.
        contents[name] = std::move(content);
    }
    // Anything but a clean end of archive means a damaged package.
    if (result != ARCHIVE_EOF) {
        check.failure = std::string("archive: ") +
                        (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "damaged");
        return check;
    }
    if (check.members.empty()) {
        check.failure = "archive holds no members";
        return check;
    }
    static const std::string kSuffix = ".crc";
    // The map is walked in name order, so with several faults the first name in that order is
    // reported.
    for (const auto& [name, text] : contents) {
        // Only names ending in ".crc" with something before the suffix are checksum texts.
        if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        // A malformed text fails the package even when the member it names is missing.
        if (!isChecksumText(text)) {
            check.failure = "malformed checksum text: " + name;
            return check;
        }
        const std::string target = name.substr(0, name.size() - kSuffix.size());
        const auto found = contents.find(target);
        if (found == contents.end()) continue;
        const std::vector<uint8_t>& bytes = found->second;
        // CRC-32 from zlib over the member's whole content.
        const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size());
        char expected[9];
        // Printed in the same form isChecksumText accepts, so the first eight bytes can be
        // compared directly and the newline is ignored.
        std::snprintf(expected, sizeof expected, "%08lx", static_cast<unsigned long>(crc & 0xFFFFFFFFu));
        if (std::memcmp(expected, text.data(), 8) != 0) {
            check.failure = "checksum mismatch: " + target;
            return check;
        }
        ++check.crcChecked;
    }
    return check;
}

}  // namespace

// Records the request and the package check before sending anything, so lastFwUpdate() shows the
// attempt even when it is cut short.
void SimFirmware::runFwUpdate(const Incoming& request, const ReplyPlan& plan, mc::FWUpdate::Reader update) {
    SimFwUpdateRecord record;
    record.requestId = request.id;
    const capnp::Data::Reader file = update.getFwFile();
    record.bytes = file.size();
    record.timestamp = update.getTimestamp();
    record.moreToFollow = update.getMoreToFollow();
    record.allowDowngrade = update.getAllowDowngrade();
    record.partition = static_cast<uint16_t>(update.getParition());
    const auto version = update.getVersion();
    record.major = version.getMajor();
    record.minor = version.getMinor();
    record.revision = version.getRevision();
    record.buildType = static_cast<uint16_t>(version.getType());

    ArchiveCheck check = checkPackage(file.begin(), file.size());
    record.members = std::move(check.members);
    record.crcChecked = check.crcChecked;
    record.failure = check.failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The result is filled in later by `finish`, and stays unset if the update is interrupted.
        lastFwUpdate_ = record;
    }

    capnp::MallocMessageBuilder builder;
    auto response = builder.initRoot<mc::Response>();
    response.setId(plan.replyId.value_or(request.id + 1u));

    // Writes the final error into the stored record under the lock.
    auto finish = [&](mc::Error error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastFwUpdate_) lastFwUpdate_->result = static_cast<uint16_t>(error);
    };

    // A failed check gets VALIDATION_FAILED with no progress reports, and the reported firmware
    // version is unchanged.
    if (!record.failure.empty()) {
        // A damaged package never touches the flash.
        response.setError(mc::Error::VALIDATION_FAILED);
        fillState(response.getMsg().initDeviceState());
        finish(mc::Error::VALIDATION_FAILED);
        deliver(builder, plan);
        return;
    }

    uint32_t blockBytes = 0;
    std::chrono::microseconds perBlock{0};
    bool withText = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // At least 1, so the division below cannot be by zero.
        blockBytes = std::max<uint32_t>(1, blockBytes_);
        perBlock = perBlock_;
        withText = progressText_;
    }
    // Rounds up: 10000 bytes in 4096-byte blocks gives 3, and an empty file still gives 1.
    uint32_t blocks = static_cast<uint32_t>(std::max<uint64_t>(1, (record.bytes + blockBytes - 1) / blockBytes));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A configured count replaces the one derived from the package size.
        if (blockCount_ != 0) blocks = blockCount_;
    }
    const bool unplugMidway = plan.kind == ReplyPlan::Kind::Unplug;
    // Counted across all three phases, not per phase.
    uint32_t reports = 0;
    // The phases are numbered 0 to 2 and cast to the schema's action enum.
    for (uint16_t action = 0; action < 3; ++action) {
        // A flash that takes no time has a whole phase's reports at once.
        Burst burst(*this, perBlock.count() == 0);
        for (uint32_t block = 1; block <= blocks; ++block) {
            // Each block counts toward waitForFlashBlocks; on stop, the burst destructor flushes
            // what was gathered and no final reply is sent.
            if (!waitOrStop(perBlock, true)) return;
            // Progress reports carry the request's own id, not the reply id used by the final
            // answer.
            sendResponse(request.id, [&](mc::Response::Builder progress) {
                progress.setError(mc::Error::SUCCESS);
                auto status = progress.getMsg().initFlashUpdateStatus();
                status.setAction(static_cast<mc::FlashUpdateStatus::Action>(action));
                status.setBlock(block);
                status.setTotalBlocks(blocks);
                if (withText) {
                    char text[64];
                    std::snprintf(text, sizeof text, "block %u of %u", block, blocks);
                    status.setMsg(text);
                }
            });
            // After plan.unplugAfterReports reports in all, the burst is flushed and the device
            // removed; with 4 blocks and 6 reports that is after the second block of the second
            // phase, and the version is never updated.
            if (unplugMidway && ++reports == plan.unplugAfterReports) {
                burst.end();
                usb_.unplug();
                return;
            }
        }
    }

    {
        // The new version is adopted only after every phase ran, so a later GET_DEV_INFO reports
        // it.
        std::lock_guard<std::mutex> lock(mutex_);
        info_.fwMajor = record.major;
        info_.fwMinor = record.minor;
        info_.fwRevision = record.revision;
        info_.fwBuildType = record.buildType;
    }
    response.setError(mc::Error::SUCCESS);
    // The closing report carries no text: the host logs it, it is no progress step.
    auto status = response.getMsg().initFlashUpdateStatus();
    // The final answer repeats the last block as a completed VERIFY step.
    status.setAction(mc::FlashUpdateStatus::Action::VERIFY);
    status.setBlock(blocks);
    status.setTotalBlocks(blocks);
    // The result is recorded before the reply goes out, so a host that has the reply sees it in
    // lastFwUpdate().
    finish(mc::Error::SUCCESS);
    deliver(builder, plan);
}

// ---------------------------------------------------------------------------
// Configuration and observation

void SimFirmware::setDeviceInfo(const SimDeviceInfo& info) { lockedSet(mutex_, info_, info); }

// Returns a copy taken under the mutex.
SimDeviceInfo SimFirmware::deviceInfo() const { return lockedCopy(mutex_, info_); }

// Stored as integers; fillState casts them to the schema's enums when a reply is built.
void SimFirmware::setDeviceState(uint16_t processor, uint16_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    processor_ = processor;
    state_ = state;
}

void SimFirmware::setReportStateOnAttach(bool on) { lockedSet(mutex_, reportOnAttach_, on); }

void SimFirmware::setPowerReportOnAttach(bool on) { lockedSet(mutex_, powerReportOnAttach_, on); }

void SimFirmware::setClockOffsetNs(int64_t offsetNs) { lockedSet(mutex_, clockOffsetNs_, offsetNs); }

int64_t SimFirmware::clockOffsetNs() const { return lockedCopy(mutex_, clockOffsetNs_); }

// A block size of zero is stored as 1.
void SimFirmware::setFlashTiming(uint32_t blockBytes, std::chrono::microseconds perBlock) {
    std::lock_guard<std::mutex> lock(mutex_);
    blockBytes_ = std::max<uint32_t>(1, blockBytes);
    perBlock_ = perBlock;
}

// A count of 0 lets runFwUpdate derive the block count from the package size.
void SimFirmware::setFlashBlockCount(uint32_t blocks) { lockedSet(mutex_, blockCount_, blocks); }

void SimFirmware::setRequestHook(RequestHook hook) { lockedSet(mutex_, hook_, std::move(hook)); }

// Lets a hook wait without counting a flash block, and ends early once stop() begins.
bool SimFirmware::pauseUnlessStopping(std::chrono::microseconds duration) { return waitOrStop(duration); }

void SimFirmware::setProgressText(bool on) { lockedSet(mutex_, progressText_, on); }

void SimFirmware::setRebootUnplugs(bool on) { lockedSet(mutex_, rebootUnplugs_, on); }

void SimFirmware::setRebootListener(RebootListener listener) { lockedSet(mutex_, rebootListener_, std::move(listener)); }

// Used for any request that no queued plan matches.
void SimFirmware::setDefaultPlan(const ReplyPlan& plan) { lockedSet(mutex_, defaultPlan_, plan); }

// Queued in order; handleRequest takes the first one that fits each request.
void SimFirmware::planNext(const ReplyPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    plans_.push_back(plan);
}

void SimFirmware::setComponentSettings(uint16_t component, const SimComponentSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[component] = settings;
}

// An unknown component reads as default settings without creating an entry for it.
SimComponentSettings SimFirmware::componentSettings(uint16_t component) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = settings_.find(component);
    return found != settings_.end() ? found->second : SimComponentSettings{};
}

void SimFirmware::setCalibrationText(const std::string& text) { lockedSet(mutex_, calibrationText_, text); }

void SimFirmware::setUnimplemented(uint16_t kind, bool unimplemented) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unimplemented) {
        unimplemented_.insert(kind);
    } else {
        unimplemented_.erase(kind);
    }
}

void SimFirmware::setStreamingCfgListener(StreamingCfgListener listener) {
    lockedSet(mutex_, streamingCfgListener_, std::move(listener));
}

// This and the getters below return copies taken under the mutex, so callers never see a list
// while it grows.
std::vector<SimSettingRequest> SimFirmware::settingRequests() const { return lockedCopy(mutex_, settingRequests_); }

std::vector<SimCalibrateRecord> SimFirmware::calibrateRequests() const {
    return lockedCopy(mutex_, calibrateRequests_);
}

std::vector<SimStreamingCfgRecord> SimFirmware::streamingCfgs() const { return lockedCopy(mutex_, streamingCfgs_); }

std::vector<uint16_t> SimFirmware::twistModes() const { return lockedCopy(mutex_, twistModes_); }

std::vector<uint64_t> SimFirmware::savedOffsets() const { return lockedCopy(mutex_, savedOffsets_); }

std::vector<uint16_t> SimFirmware::requestKinds() const { return lockedCopy(mutex_, requestKinds_); }

uint32_t SimFirmware::lastRequestId() const { return lockedCopy(mutex_, lastRequestId_); }

// Waits on the same condition variable that handleRequest notifies after each frame.
bool SimFirmware::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return waitUnder(mutex_, changed_, timeout, [&] { return handled_ >= count; });
}

// Counts both headers the parser rejected and frames whose content failed to decode.
size_t SimFirmware::undecodableCount() const { return lockedCopy(mutex_, undecodable_); }

size_t SimFirmware::skippedBytes() const { return lockedCopy(mutex_, skipped_); }

std::optional<SimFwUpdateRecord> SimFirmware::lastFwUpdate() const { return lockedCopy(mutex_, lastFwUpdate_); }

std::vector<SimClockSetRecord> SimFirmware::clockSets() const { return lockedCopy(mutex_, clockSets_); }

std::vector<uint16_t> SimFirmware::modesSet() const { return lockedCopy(mutex_, modesSet_); }

size_t SimFirmware::stateReportsSent() const { return lockedCopy(mutex_, stateReports_); }

bool SimFirmware::waitForStateReports(size_t count, std::chrono::milliseconds timeout) const {
    return waitUnder(mutex_, changed_, timeout, [&] { return stateReports_ >= count; });
}

// A block counts as soon as its wait starts, even if stop() ends that wait early.
bool SimFirmware::waitForFlashBlocks(size_t count, std::chrono::milliseconds timeout) const {
    return waitUnder(mutex_, changed_, timeout, [&] { return flashBlocks_ >= count; });
}

}  // namespace zsim
