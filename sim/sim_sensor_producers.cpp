// The simulated processor's producers of log lines, inertial samples and
// algorithm results.
#include "sim/sim_sensor_producers.h"

#include "sim/sim_bytes.h"

namespace zsim {

namespace {

// Builds a deterministic pattern in which byte i is the low eight bits of seed * 31 + i * 7, with
// the arithmetic wrapping in 32 bits first. Seed 0 gives 0, 7, 14, …, and seed 1 gives 31, 38, 45,
// …, so blocks from different seeds differ from their first byte.
Bytes filled(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return bytes;
}

}  // namespace

SimSensorProducers::SimSensorProducers(SimVpu& vpu) : vpu_(vpu) {}

// The record's header is three little-endian 32-bit words, 12 bytes in all (kLogLineHeaderSize),
// followed by the raw text with no terminator. The length word is written as given and is not
// checked against the text, which lets tests announce more text than follows.
Bytes SimSensorProducers::logLineWire(uint32_t declaredLength, uint32_t core, uint32_t sequence,
                                      const std::string& text) {
    Bytes out;
    putLe(out, declaredLength, 4);
    putLe(out, core, 4);
    putLe(out, sequence, 4);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Fields go out little-endian in declaration order, 2 + 2 + 8 + 4 × 4 = 28 bytes, matching
// kImuSampleSize.
Bytes SimSensorProducers::imuSampleWire(const ImuSample& sample) {
    Bytes out;
    putLe(out, sample.sensor, 2);
    putLe(out, sample.kind, 2);
    putLe(out, sample.stamp, 8);
    for (uint32_t value : sample.values) putLe(out, value, 4);
    return out;
}

// The record is 3 × 4 + 2 × 1024 = 2060 bytes, matching kAlgResultSize.
Bytes SimSensorProducers::algResultWire(const AlgResult& result) {
    Bytes out;
    putLe(out, result.word12, 4);
    putLe(out, result.word16, 4);
    putLe(out, result.word8, 4);
    // The blocks are copied and resized to kAlgBlockSize, so a shorter block is padded with zeros
    // and a longer one is cut. This keeps the record at its fixed size whatever the caller stored,
    // without touching the caller's result.
    Bytes block0 = result.block0;
    Bytes block1 = result.block1;
    block0.resize(kAlgBlockSize);
    block1.resize(kAlgBlockSize);
    out.insert(out.end(), block0.begin(), block0.end());
    out.insert(out.end(), block1.begin(), block1.end());
    return out;
}

// Every field comes from the index alone, so the host side can rebuild the expected result; for
// example, index 2 gives word8 2 and word12 7. block1 is seeded with index + 1000 so that its
// pattern differs from block0's.
SimSensorProducers::AlgResult SimSensorProducers::algResult(uint32_t index) {
    AlgResult result;
    result.word8 = index;
    result.word12 = index * 3 + 1;
    result.word16 = 0xA1600000u + index;
    result.block0 = filled(kAlgBlockSize, index);
    result.block1 = filled(kAlgBlockSize, index + 1000);
    return result;
}

// Wraps the body in a data-type header carrying its size and the message code, then hands it to
// the processor model on the control interface. The return value is whatever sendPacket reports.
bool SimSensorProducers::send(uint32_t channel, uint32_t code, const Bytes& body) {
    return vpu_.sendPacket(kControlInterface, channel,
                           VpuHeader::make(kDataType, static_cast<uint32_t>(body.size()), code), body);
}

bool SimSensorProducers::sendLogLine(const std::string& text, std::optional<uint32_t> declaredLength, uint32_t core) {
    uint32_t sequence = 0;
    {
        // The counter is shared with sendBootLog and skipLogSequence. Taking it under the lock
        // gives concurrent senders distinct numbers; it wraps at 2^32.
        std::lock_guard<std::mutex> lock(mutex_);
        sequence = logSequence_++;
    }
    // Without an explicit length, the header announces the text's byte count. With one, the header
    // may claim more or less than is actually sent.
    const uint32_t length = declaredLength.value_or(static_cast<uint32_t>(text.size()));
    return send(kLoggerDataChannel, kLogLineCode, logLineWire(length, core, sequence, text));
}

const std::vector<std::string>& SimSensorProducers::bootLog() {
    // Never destroyed: the processor's thread may still send it while the
    // program exits (the display's library ends it from the main thread).
    auto log = [](const char* speed) {
        return new std::vector<std::string>{
            "boot: kernel up\n",
            "boot: memory 1024 MB, training passed\n",
            std::string("boot: usb ") + speed + " speed, 5 interfaces\n",
            "boot: flash 16 MB, primary partition\n",
            "boot: cameras and imu found\n",
            "boot: services ready\n",
        };
    };
    // Both lists are built on the first call, whichever port is in use. The choice between them
    // below is made on every call, so a change in packet size between calls changes which list is
    // returned.
    static const std::vector<std::string>& highSpeed = *log("high");
    static const std::vector<std::string>& superSpeed = *log("super");
    // The processor names the port it came up on. There is one bus in the
    // process, the one every device model is on, and its packet size is
    // the port's.
    return SimUsb::instance().packetSize() == SimUsb::kSuperSpeedPacketSize ? superSpeed : highSpeed;
}

bool SimSensorProducers::sendBootLog() {
    const std::vector<std::string>& lines = bootLog();
    size_t next = 0;
    for (size_t perTransfer = 1; next < lines.size(); ++perTransfer) {
        Bytes transfer;
        // Sequence numbers are taken line by line, so a transfer that fails has already used up
        // the numbers of its lines.
        for (size_t i = 0; i < perTransfer && next < lines.size(); ++i, ++next) {
            uint32_t sequence = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sequence = logSequence_++;
            }
            const std::string& text = lines[next];
            Bytes body = logLineWire(static_cast<uint32_t>(text.size()), 0, sequence, text);
            // Pads each line with zeros to a full slot after its header; a text longer than the
            // slot would be cut here while its header still gives the full length.
            body.resize(kLogLineHeaderSize + kLogSlotSize, 0);
            const Bytes packet = SimVpu::encode(
                kLoggerDataChannel, VpuHeader::make(kDataType, static_cast<uint32_t>(body.size()), kLogLineCode), body);
            transfer.insert(transfer.end(), packet.begin(), packet.end());
        }
        // Stops at the first failed transfer, leaving later lines unsent.
        if (!vpu_.sendRaw(kControlInterface, transfer)) return false;
    }
    return true;
}

// Makes the next line's number jump by count, so the host sees a gap. The addition wraps modulo
// 2^32.
void SimSensorProducers::skipLogSequence(uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    logSequence_ += count;
}

SimSensorProducers::ImuSample SimSensorProducers::nextImuSample(uint16_t sensor, uint16_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    ImuSample sample;
    sample.sensor = sensor;
    sample.kind = kind;
    // Sensors start at staggered times, so that stamps of different sensors differ too.
    auto [it, fresh] = imuStamps_.try_emplace(sensor, 1'000'000'000ull + sensor * 1000ull);
    if (!fresh) it->second += kImuPeriodNs;
    sample.stamp = it->second;
    // n is the number of samples this sensor produced before this one. Sensor 1's third sample (n
    // = 2) carries 0x01000008 through 0x0100000B, with the sensor number in the top byte.
    const uint32_t n = imuCounts_[sensor]++;
    for (uint32_t i = 0; i < 4; ++i) sample.values[i] = n * 4 + i + (static_cast<uint32_t>(sensor) << 24);
    return sample;
}

// Any extra payload goes after the 28-byte record, imitating a processor that sends trailing
// bytes.
bool SimSensorProducers::sendImuSample(const ImuSample& sample, const Bytes& extraPayload) {
    Bytes body = imuSampleWire(sample);
    body.insert(body.end(), extraPayload.begin(), extraPayload.end());
    return send(kPosSensorsDataChannel, kImuSampleCode, body);
}

bool SimSensorProducers::sendImuSamples(size_t count, uint16_t sensors) {
    // With no sensors there is nothing to take in turn, so the call succeeds only when no samples
    // were asked for.
    if (sensors == 0) return count == 0;
    for (size_t i = 0; i < count; ++i) {
        // Sensors are taken round-robin: five samples over two sensors go to sensors 0, 1, 0, 1,
        // 0. The loop stops at the first failed send.
        if (!sendImuSample(nextImuSample(static_cast<uint16_t>(i % sensors)))) return false;
    }
    return true;
}

// The extra payload follows the fixed 2060-byte record.
bool SimSensorProducers::sendAlgResult(uint32_t index, const Bytes& extraPayload) {
    Bytes body = algResultWire(algResult(index));
    body.insert(body.end(), extraPayload.begin(), extraPayload.end());
    return send(kAlgDataChannel, kAlgResultCode, body);
}

}  // namespace zsim
