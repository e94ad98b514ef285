/*
 * Checks the firmware package built into the updater. It checks the package's size and four-byte
 * trailer, and that it matches the generator's release package byte for byte. It reads the tar
 * part back with libarchive to check each member's order, size, ownership, mode, checksum and
 * magic bytes. Other tests check that the version comes from the trailer and how versions order
 * and print, look up SDK releases in the compatibility table, and race several threads on the
 * first lookup.
 */
#include "app/firmware_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/start_gate.h"
#include "tools/firmware_package_builder.h"

namespace {

namespace zfu = ZarnFirmwareUpdater;
using Bytes = std::vector<uint8_t>;

// The tar part ahead of the trailer: 254 records of 10240 bytes is 2600960.
constexpr size_t kArchiveBytes = 2600960;

zfu::VersionNumber v(uint32_t major, uint32_t minor, uint32_t patch) {
    return zfu::VersionNumber{.patch = patch, .minor = minor, .major = major};
}

// One tar entry as libarchive reports it, with its whole content read into memory.
struct Member {
    std::string name;
    mode_t type;
    mode_t perm;
    la_int64_t uid, gid;
    std::string uname, gname;
    Bytes content;
};

// Deleter for unique_ptr, so the reader is freed even when readArchive throws.
struct ReaderFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// Reads the archive part of a package back with libarchive, as the device would.
std::vector<Member> readArchive(std::span<const uint8_t> archive) {
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot open the archive");
    }
    std::vector<Member> members;
    struct archive_entry* entry = nullptr;
    int result;
    while ((result = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        // A null user or group name becomes empty; content is sized from the header's size field.
        Member m{archive_entry_pathname(entry),
                 archive_entry_filetype(entry),
                 archive_entry_perm(entry),
                 archive_entry_uid(entry),
                 archive_entry_gid(entry),
                 archive_entry_uname(entry) ? archive_entry_uname(entry) : "",
                 archive_entry_gname(entry) ? archive_entry_gname(entry) : "",
                 Bytes(static_cast<size_t>(archive_entry_size(entry)))};
        // An empty member has no data to read, so the read is skipped.
        if (!m.content.empty()) {
            const la_ssize_t got = archive_read_data(reader.get(), m.content.data(), m.content.size());
            if (got != static_cast<la_ssize_t>(m.content.size())) throw std::runtime_error("short member " + m.name);
        }
        members.push_back(std::move(m));
    }
    // The loop ends on any result other than ARCHIVE_OK; only ARCHIVE_EOF is a clean end, and a
    // warning or failure throws with libarchive's message.
    if (result != ARCHIVE_EOF) throw std::runtime_error(archive_error_string(reader.get()));
    return members;
}

std::string crcOf(const Bytes& bytes) {
    // crc32(0, Z_NULL, 0) gives zlib's starting value, and the member's bytes are then folded into
    // it.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size()));
    // Eight lowercase hex digits, the newline and the terminator fill exactly ten chars, e.g. a
    // CRC of 0x1234abcd gives "1234abcd\n".
    char text[10];
    std::snprintf(text, sizeof text, "%08lx\n", static_cast<unsigned long>(crc));
    return text;
}

// Only the form is checked: 8 lowercase hex digits then '\n', 9 bytes in all; the value is not
// recomputed.
bool isChecksumText(const Bytes& bytes) {
    if (bytes.size() != 9 || bytes[8] != '\n') return false;
    return std::all_of(bytes.begin(), bytes.begin() + 8,
                       [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(EmbeddedPackage, IsTheReleasePackageWithItsTrailer) {
    // The archive's 2600960 bytes plus the four-byte trailer.
    ASSERT_EQ(2600964u, zfu::embeddedFirmwarePackage.size());
    const auto trailer = zfu::embeddedFirmwarePackage.last(4);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x01}), Bytes(trailer.begin(), trailer.end()));
    // The generated source carries exactly the generator's bytes.
    const Bytes release = ztools::buildReleaseFirmwarePackage();
    ASSERT_EQ(release.size(), zfu::embeddedFirmwarePackage.size());
    EXPECT_TRUE(std::equal(release.begin(), release.end(), zfu::embeddedFirmwarePackage.begin()));
}

TEST(EmbeddedPackage, ArchiveHasTheDeviceLayoutAndChecksumsThatVerify) {
    const auto archive = zfu::embeddedFirmwarePackage.first(kArchiveBytes);
    // Both checks together require the archive to fill whole 10240-byte records.
    ASSERT_EQ(254u, archive.size() / 10240);
    ASSERT_EQ(0u, archive.size() % 10240);
    // Offset 257 is the magic field of the first 512-byte header.
    EXPECT_EQ(0, std::memcmp(&archive[257], "ustar  \0", 8));  // GNU header magic

    const std::string psoc = "fw-update/psoc/100F11A0/";
    const std::vector<std::pair<std::string, size_t>> expected{
        {"fw-update/bootfix.bin", 56908},
        {"fw-update/vpu3-boot601.dtb", 14248},
        {"fw-update/vpu3-boot602.dtb", 14236},
        {"fw-update/vpu3.lz4", 896363},
        {"fw-update/zImage", 1389048},
        {"fw-update/bootfix.bin.crc", 9},
        {"fw-update/vpu3-boot601.dtb.crc", 9},
        {"fw-update/vpu3-boot602.dtb.crc", 9},
        {"fw-update/vpu3.lz4.crc", 9},
        {"fw-update/zImage.crc", 9},
        {psoc + "Launcher.pkt.lz4", 3728},
        {psoc + "Launcher.pkt.crc", 9},
        {psoc + "1.pkt.lz4", 102895},
        {psoc + "1.pkt.crc", 9},
        {psoc + "reset.pkt.lz4", 27},
        {psoc + "reset.pkt.crc", 9},
        {psoc + "2.pkt.lz4", 102909},
        {psoc + "2.pkt.crc", 9},
        {"fw-update/psoc/version.txt", 6},
    };
    const std::vector<Member> members = readArchive(archive);
    ASSERT_EQ(expected.size(), members.size());
    size_t dataEnd = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        SCOPED_TRACE(m.name);
        EXPECT_EQ(expected[i].first, m.name);
        EXPECT_EQ(expected[i].second, m.content.size());
        EXPECT_EQ(static_cast<mode_t>(AE_IFREG), m.type);
        // zImage alone is executable (0775); every other member is 0664.
        EXPECT_EQ(m.name == "fw-update/zImage" ? 0775u : 0664u, m.perm);
        EXPECT_EQ(0, m.uid);
        EXPECT_EQ(0, m.gid);
        EXPECT_EQ("root", m.uname);
        EXPECT_EQ("root", m.gname);
        // Each member takes a 512-byte header plus its content rounded up to whole blocks, e.g.
        // version.txt's 6 bytes end up as 512 + 512 = 1024.
        dataEnd += 512 + (m.content.size() + 511) / 512 * 512;
    }
    // Past the last member there are only zero blocks.
    EXPECT_TRUE(std::all_of(archive.begin() + static_cast<std::ptrdiff_t>(dataEnd), archive.end(),
                            [](uint8_t b) { return b == 0; }));

    // Throws for an absent name, so a member missing from the archive fails the test instead of
    // yielding empty bytes.
    auto content = [&](const std::string& name) -> const Bytes& {
        for (const Member& m : members) {
            if (m.name == name) return m.content;
        }
        throw std::runtime_error("no member " + name);
    };
    // Each checksum text directly under fw-update/ holds the CRC-32 of the member it extends.
    for (const char* covered : {"bootfix.bin", "vpu3-boot601.dtb", "vpu3-boot602.dtb", "vpu3.lz4", "zImage"}) {
        const std::string name = std::string("fw-update/") + covered;
        SCOPED_TRACE(name);
        const Bytes& text = content(name + ".crc");
        EXPECT_EQ(crcOf(content(name)), std::string(text.begin(), text.end()));
    }
    // The psoc checksums are checked for form only, since isChecksumText does not compute a CRC.
    for (const char* packet : {"Launcher", "1", "reset", "2"}) {
        EXPECT_TRUE(isChecksumText(content(psoc + packet + ".pkt.crc"))) << packet;
    }
    const Bytes dtbMagic{0xD0, 0x0D, 0xFE, 0xED};
    const Bytes lz4Magic{0x04, 0x22, 0x4D, 0x18};
    // Takes the first four bytes; every member checked here has at least that many (the smallest,
    // reset.pkt.lz4, has 27).
    auto head = [&](const std::string& name) { return Bytes(content(name).begin(), content(name).begin() + 4); };
    EXPECT_EQ(dtbMagic, head("fw-update/vpu3-boot601.dtb"));
    EXPECT_EQ(dtbMagic, head("fw-update/vpu3-boot602.dtb"));
    EXPECT_EQ(lz4Magic, head("fw-update/vpu3.lz4"));
    for (const char* packet : {"Launcher", "1", "reset", "2"}) {
        EXPECT_EQ(lz4Magic, head(psoc + packet + ".pkt.lz4")) << packet;
    }
    const Bytes& versionText = content("fw-update/psoc/version.txt");
    EXPECT_EQ("1.0.0\n", std::string(versionText.begin(), versionText.end()));
}

TEST(FirmwareVersion, ReadFromTheTrailer) {
    EXPECT_EQ(v(1, 0, 0), zfu::embeddedFirmwareVersion());
    EXPECT_EQ("1.0.0", zfu::versionToString(zfu::embeddedFirmwareVersion()));

    // The patch takes the twelve bits from bit 8: 2 on top, 3 below.
    const Bytes word{0x04, 0x03, 0x02, 0x01};
    // The expectations trace the layout: with bytes 04 03 02 01 the patch is 0x203 = 515, from 2
    // in the high bits and 3 below.
    EXPECT_EQ(v(1, 2, 515), zfu::firmwareVersionFromPackage(word));
    // Only the last four bytes count.
    const Bytes longer{0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x09, 0xFF};
    // The last four bytes 00 00 09 FF give major 0xFF, minor 9 and patch 0x900.
    EXPECT_EQ(v(0xFF, 9, 0x900), zfu::firmwareVersionFromPackage(longer));
}

TEST(FirmwareVersion, APackageShorterThanItsTrailerThrows) {
    // Both the empty package and one of three bytes must throw with the same message.
    for (const Bytes& tooShort : {Bytes{1, 2, 3}, Bytes{}}) {
        try {
            zfu::firmwareVersionFromPackage(tooShort);
            ADD_FAILURE() << "expected a throw for " << tooShort.size() << " bytes";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Embedded firmware data too small to unpack version!", e.what());
        }
    }
    // Exactly four bytes are enough: all zero gives version 0.0.0.
    EXPECT_EQ(v(0, 0, 0), zfu::firmwareVersionFromPackage(Bytes{0, 0, 0, 0}));
}

TEST(VersionNumber, OrdersByMajorMinorPatchAsNumbers) {
    EXPECT_LT(v(0, 9, 7), v(0, 10, 0));
    EXPECT_LT(v(0, 99, 99), v(1, 0, 0));
    EXPECT_LT(v(1, 0, 0), v(1, 0, 1));
    EXPECT_LT(v(1, 9, 9), v(2, 0, 0));
    // 0xFFFFFFFF would be -1 if compared as signed and so would come before 1.
    EXPECT_GT(v(0, 0, 0xFFFFFFFFu), v(0, 0, 1));  // unsigned, not signed
    // Major decides before minor and patch, however large those are.
    EXPECT_GT(v(0xFFFFFFFFu, 0, 0), v(1, 0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(v(1, 2, 3), v(1, 2, 3));
    EXPECT_NE(v(1, 2, 3), v(3, 2, 1));
    EXPECT_FALSE(v(1, 2, 3) < v(1, 2, 3));
}

TEST(VersionNumber, TextIsMajorMinorPatch) {
    EXPECT_EQ("0.9.7", zfu::versionToString(v(0, 9, 7)));
    EXPECT_EQ("1.2.515", zfu::versionToString(v(1, 2, 515)));
    EXPECT_EQ("4294967295.4294967295.4294967295",
              zfu::versionToString(v(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu)));
}

TEST(SdkVersions, TableRowsInReleaseOrder) {
    std::vector<std::string> rows;
    for (const zfu::FirmwareVersionRow& row : zfu::firmwareVersionTable) {
        rows.push_back(zfu::versionToString(row.sdk) + " " + zfu::versionToString(row.firmware));
    }
    // 0.9.7 appears twice here, under SDK 0.7.2 and 0.7.3.
    EXPECT_EQ((std::vector<std::string>{"0.6.0 0.9.2", "0.6.1 0.9.3", "0.7.0 0.9.4", "0.7.1 0.9.6", "0.7.2 0.9.7",
                                        "0.7.3 0.9.7", "0.8.0 1.0.0"}),
              rows);
}

// For firmware listed under several SDKs the lookup gives the last row's SDK: 0.9.7 maps to 0.7.3,
// not 0.7.2.
TEST(SdkVersions, EachFirmwareMapsToItsLatestSdk) {
    const std::vector<std::pair<zfu::VersionNumber, std::string>> expected{
        {v(0, 9, 2), "0.6.0"}, {v(0, 9, 3), "0.6.1"}, {v(0, 9, 4), "0.7.0"},
        {v(0, 9, 6), "0.7.1"}, {v(0, 9, 7), "0.7.3"}, {v(1, 0, 0), "0.8.0"},
    };
    for (const auto& [firmware, sdk] : expected) {
        const zfu::VersionNumber* found = zfu::compatibleSdkVersion(firmware);
        ASSERT_NE(nullptr, found) << zfu::versionToString(firmware);
        EXPECT_EQ(sdk, zfu::versionToString(*found));
    }
    // Firmware missing from the table gives null, including 0.7.3, which occurs only as an SDK
    // number.
    for (const auto& unknown : {v(0, 9, 5), v(0, 9, 1), v(0, 8, 0), v(1, 0, 1), v(0, 7, 3)}) {
        EXPECT_EQ(nullptr, zfu::compatibleSdkVersion(unknown)) << zfu::versionToString(unknown);
    }
}

// Eight threads are released together by the gate so that their first lookups race.
TEST(SdkVersions, ConcurrentFirstCallsShareOneMap) {
    constexpr int kThreads = 8;
    StartGate start(kThreads);
    std::vector<const zfu::VersionNumber*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            seen[static_cast<size_t>(i)] = zfu::compatibleSdkVersion(v(1, 0, 0));
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_NE(nullptr, seen[0]);
    // Equal pointers show that every thread read the same stored entry.
    for (const zfu::VersionNumber* p : seen) EXPECT_EQ(seen[0], p);
    // A later call from the test's own thread still returns that same entry.
    EXPECT_EQ(seen[0], zfu::compatibleSdkVersion(v(1, 0, 0)));
}

}  // namespace
