// A fresh directory under the temporary directory for the files a test
// hands the gateway (token and secret files), removed with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::testing {

struct tempDir {
    tempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-token-XXXXXX");
        path = ::mkdtemp(pattern.data());
    }
    ~tempDir() { std::filesystem::remove_all(path); }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    // Writes contents to the file name in the directory; its path.
    std::string write(std::string_view name, std::string_view contents) const {
        const std::string file = path + "/" + std::string(name);
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    std::string path;
};

}  // namespace tavrin::testing
