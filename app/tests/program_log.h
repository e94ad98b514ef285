// The program's log as a test finds it after a run.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace zarn::testing {

// The newest log file where the program logs: under the run's XDG_DATA_HOME,
// or under Wine (which reads no such variable) in the user's own folder. It
// is the log of the run that ended last.
inline std::filesystem::path newestLog(const std::filesystem::path& dataHome) {
    std::string folder = dataHome.string();
    if (!std::filesystem::exists(dataHome / "Morvale")) PLAT_getLocalAppDataFolder(&folder);
    std::filesystem::path newest;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(folder) / "Morvale", error)) {
        if (newest.empty() || entry.last_write_time() > std::filesystem::last_write_time(newest)) newest = entry;
    }
    return newest;
}

inline std::string wholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace zarn::testing
