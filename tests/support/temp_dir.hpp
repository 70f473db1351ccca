// A fresh directory under the temporary directory, for the files a test
// hands the gateway (tokens, secrets).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::testing {

// Removed with the object, with all it holds.
struct tempDir {
    tempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX");
        path = ::mkdtemp(pattern.data());
    }
    ~tempDir() { std::filesystem::remove_all(path); }
    std::string write(std::string_view name, std::string_view contents) const {
        const std::string file = path + "/" + std::string(name);
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    std::string path;
};

}  // namespace tavrin::testing
