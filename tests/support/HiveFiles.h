// Hive files for native tests, made by tests/support/hives.py: our own
// minimal empty hive filled through libhivex.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace hive_files {

// `json`: {"key\\path": {"value": ["REG_SZ", "text"]}}, "" for the root.
inline void MakeHive(const std::filesystem::path& file, const std::string& json) {
    std::filesystem::create_directories(file.parent_path());
    std::string quoted;
    for (char c : json) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command =
        "/usr/bin/python3 '" DROVIK_HIVE_WRITER "' '" + file.string() + "' '" + quoted + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

}  // namespace hive_files
