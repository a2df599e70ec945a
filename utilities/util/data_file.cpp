#include "utilities/util/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "utilities/util/program_config.h"
#include "utilities/util/util_path.h"

namespace util {
namespace {

constexpr std::size_t kDataFileKeyLength = 27;

std::string with_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The data-file key when the setting holds a usable one: 27 ASCII characters.
bool usable_key(const std::string& key) {
    if (key.size() != kDataFileKeyLength)
        return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void apply_data_file_key(const std::string& key, const std::uint8_t* in, std::uint8_t* out,
                         std::int32_t count) {
    Rc4State state;
    rc4_init(&state, reinterpret_cast<const std::uint8_t*>(key.data()),
             static_cast<std::int32_t>(key.size()));
    rc4_crypt(&state, in, out, count);
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a finished rename durable; a failure here changes nothing the caller
// could act on, so it is not reported.
void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

}  // namespace

void rc4_init(Rc4State* state, const std::uint8_t* key, std::int32_t key_length) {
    for (int k = 0; k < 256; ++k)
        state->perm[k] = static_cast<std::uint8_t>(k);
    state->key_length = key_length;
    state->i = 0;
    state->j = 0;
    if (key == nullptr || key_length < 1)
        return;  // no key: the identity permutation, never a division by zero
    std::uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<std::uint8_t>(j + state->perm[k] + key[k % key_length]);
        std::swap(state->perm[k], state->perm[j]);
    }
}

void rc4_crypt(Rc4State* state, const std::uint8_t* in, std::uint8_t* out, std::int32_t count) {
    std::uint8_t i = state->i;
    std::uint8_t j = state->j;
    std::uint8_t* perm = state->perm;
    for (std::int32_t n = 0; n < count; ++n) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + perm[i]);
        std::swap(perm[i], perm[j]);
        out[n] = in[n] ^ perm[static_cast<std::uint8_t>(perm[i] + perm[j])];
    }
    state->i = i;
    state->j = j;
}

int write_encrypted_file(const std::string& path_in, const std::string& content) {
    std::string path = with_slashes(path_in);
    if (path.rfind('/') == std::string::npos)
        return -1;  // no folder part
    std::string key = data_file_key();
    if (!usable_key(key))
        return -1;
    if (content.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return -1;
    auto count = static_cast<std::int32_t>(content.size());
    std::vector<std::uint8_t> buffer(content.size() + 1, 0);
    apply_data_file_key(key, reinterpret_cast<const std::uint8_t*>(content.data()), buffer.data(),
                        count);
    return write_binary_file(buffer.data(), count, path) == 0 ? 0 : -1;
}

int write_binary_file(const std::uint8_t* bytes, std::int32_t count, const std::string& path_in) {
    if (count < 0 || (count > 0 && bytes == nullptr))
        return -1;
    std::string path = with_slashes(path_in);
    auto slash = path.rfind('/');
    std::string folder = ".";
    std::string prefix;  // the folder part with its "/"
    if (slash != std::string::npos) {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        prefix = path.substr(0, slash + 1);
        if (!create_dir_recursive(folder))
            return -1;
    }
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty())
        return -1;

    // The new content goes to a temporary file beside the old one, which it
    // replaces by a rename only once it is complete and on disk.
    std::string temp = prefix + "." + name + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat old {};
    // The replaced file's permissions stay, but the owner can always read
    // and write it again (a file made unreadable is not kept that way).
    if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        fchmod(fd, (old.st_mode & 07777) | S_IRUSR | S_IWUSR);
    bool ok = write_all(fd, bytes, static_cast<std::size_t>(count)) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        unlink(temp.c_str());
        return -1;
    }
    sync_folder(folder);
    return 0;
}

int read_whole_file(const std::string& path_in, std::unique_ptr<std::uint8_t[]>* bytes,
                    std::int32_t* count) {
    if (bytes == nullptr || count == nullptr)
        return -1;
    std::string path = with_slashes(path_in);
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > std::numeric_limits<std::int32_t>::max()) {
        close(fd);
        return -1;
    }
    auto size = static_cast<std::int32_t>(st.st_size);
    if (size <= 0) {
        *count = size;
        close(fd);
        return -1;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(size) + 1]());
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
        ssize_t n = read(fd, buffer.get() + done, static_cast<std::size_t>(size) - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;  // the file shrank meanwhile: the rest stays zero
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    *bytes = std::move(buffer);
    *count = size;
    return 0;
}

int read_encrypted_file(std::string* text, const std::string& path) {
    if (text == nullptr)
        return -1;
    std::string key = data_file_key();
    if (!usable_key(key))
        return -1;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::int32_t count = 0;
    if (read_whole_file(path, &bytes, &count) != 0)
        return -1;
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(count) + 1, 0);
    apply_data_file_key(key, bytes.get(), plain.data(), count);
    const char* begin = reinterpret_cast<const char*>(plain.data());
    text->assign(begin, strnlen(begin, static_cast<std::size_t>(count)));
    return 0;
}

}  // namespace util
