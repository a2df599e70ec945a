// The enciphered ".qb" data files: the whole file is the UTF-8 JSON text
// enciphered with RC4 under the data-file key, no header or checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace util {

struct Rc4State {
    std::uint8_t perm[256];
    std::int32_t key_length;
    std::uint8_t i;
    std::uint8_t j;
};

void rc4_init(Rc4State* state, const std::uint8_t* key, std::int32_t key_length);
void rc4_crypt(Rc4State* state, const std::uint8_t* in, std::uint8_t* out, std::int32_t count);

// 0 on success, -1 on failure. Creates missing folders; writes through a
// temporary file in the same folder that replaces the old file only once the
// new one is complete and synced, so a failed write (-1) leaves the old file
// as it was. Paths use "/" (a "\" is taken as "/" too).
// write_encrypted_file also fails for a path without a folder part and when
// the "data_file_key" setting is missing or not 27 ASCII characters.
int write_encrypted_file(const std::string& path, const std::string& content);
// A path without a folder part is written in the working folder.
int write_binary_file(const std::uint8_t* bytes, std::int32_t count, const std::string& path);

// 0 and a buffer of count + 1 bytes (last one zero), or -1.
int read_whole_file(const std::string& path, std::unique_ptr<std::uint8_t[]>* bytes,
                    std::int32_t* count);
// 0 and the deciphered text up to its first zero byte, or -1 (text unchanged),
// also when the "data_file_key" setting is missing or malformed.
int read_encrypted_file(std::string* text, const std::string& path);

}  // namespace util
