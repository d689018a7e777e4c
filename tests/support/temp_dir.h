// A fresh directory under the system's temporary directory for one test, removed with
// everything in it at the end. With enter = true the test runs inside it and the previous
// working directory comes back afterwards.
//
// A test process that ends through exit() (the child of a death test, which runs the test
// again up to its statement) runs no destructors: its directories are removed by an exit
// handler instead. Each directory belongs to the process that made it, so a forked child never
// removes its parent's.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

class TempDir {
public:
    explicit TempDir(bool enter = false) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvatine-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) ADD_FAILURE() << "mkdtemp failed";
        root_ = buffer.data();
        remember(root_);
        if (enter) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(root_);
        }
    }
    ~TempDir() {
        if (!previous_.empty()) std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        forget(root_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return (root_ / name).string(); }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path previous_;

    using Owned = std::pair<pid_t, std::filesystem::path>;
    static std::vector<Owned>& live() {
        static std::vector<Owned> directories;
        return directories;
    }
    static void remove_live() {
        std::error_code ignored;
        for (const Owned& owned : live())
            if (owned.first == getpid()) std::filesystem::remove_all(owned.second, ignored);
    }
    static void remember(const std::filesystem::path& root) {
        // The list is made before the handler is installed, so that it outlives the handler.
        auto& all = live();
        static bool handler_installed = std::atexit(remove_live) == 0;
        (void)handler_installed;
        all.emplace_back(getpid(), root);
    }
    static void forget(const std::filesystem::path& root) {
        auto& all = live();
        all.erase(std::remove(all.begin(), all.end(), Owned(getpid(), root)), all.end());
    }
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}
