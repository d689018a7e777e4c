#include "rom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../runtime/crc32.h"

uint8_t Rom::byte(int bank, uint32_t addr, bool past_end_ff) const {
    if (addr > 0xFFFF) {
        if (past_end_ff) return 0xFF;
        addr = 0xC000 + ((addr - 0xC000) & 0x3FFF);
    }
    int physical = addr >= 0xC000 || bank == FIXED ? prg_banks - 1 : bank;
    size_t offset = 16 + size_t(physical) * 0x4000 + (addr & 0x3FFF);
    return file[offset];
}

bool parse_rom(std::vector<uint8_t> bytes, Rom& out, std::string* error) {
    if (bytes.size() < 16 || bytes[0] != 'N' || bytes[1] != 'E' || bytes[2] != 'S' || bytes[3] != 0x1A) {
        *error = "not an iNES image (the file does not start with \"NES\\x1A\")";
        return false;
    }
    out.prg_banks = bytes[4];
    out.chr_banks = bytes[5];
    out.mapper = (bytes[6] >> 4) | (bytes[7] & 0xF0);
    bool trainer = bytes[6] & 0x04;
    if (out.prg_banks == 0) {
        *error = "the iNES header declares no PRG bank";
        return false;
    }
    size_t needed = 16 + (trainer ? 512 : 0) + size_t(out.prg_banks) * 0x4000;
    if (bytes.size() < needed) {
        *error = "the file is shorter than the PRG banks its header declares";
        return false;
    }
    // The digest covers every byte after the header, as the program's own ROM check does.
    out.crc32 = crc32(bytes.data() + 16, bytes.size() - 16);
    if (trainer) bytes.erase(bytes.begin() + 16, bytes.begin() + 16 + 512);
    out.file = std::move(bytes);
    return true;
}

bool load_rom(const std::string& path, Rom& out, std::string* error) {
    // The image is the user's file: only a regular file of a size an iNES image can have is
    // read. A directory, a device or a FIFO is refused before anything is read from it, and
    // opening never waits (O_NONBLOCK) for a FIFO's writer.
    auto refuse = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return refuse(std::string("cannot open (") + std::strerror(errno) + ")");
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(std::string("cannot open (") + std::strerror(errno) + ")");
    std::vector<uint8_t> bytes;
    std::string failure;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failure = "not a regular file";
    } else if (info.st_size > ROM_IMAGE_MAX_BYTES) {
        failure = "too large for an iNES image (" + std::to_string(info.st_size) + " bytes)";
    } else {
        bytes.resize(size_t(info.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = n < 0 ? std::string("cannot read (") + std::strerror(errno) + ")"
                                : "cannot read (the file became shorter)";
                break;
            }
            got += size_t(n);
        }
    }
    close(fd);
    if (!failure.empty()) return refuse(failure);
    if (!parse_rom(std::move(bytes), out, error)) return refuse(*error);
    return true;
}
