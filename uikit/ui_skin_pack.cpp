/*
 * Builds a skin archive. Every layout and picture under one or more folders is read into a map
 * keyed by its path relative to its folder, and the map is written as a zip file. Each entry is
 * enciphered with AES-256 when a password is given. Entries reach the zip in the map's sorted name
 * order, and a name found in several folders keeps the bytes of the last folder read. Any failure
 * discards the unfinished archive and sets error when one is given.
 */
#include "uikit/ui_skin_pack.h"

#include <zip.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace uikit {

bool pack_skin_entries(const std::map<std::string, std::string>& entries,
                       const std::string& zip_path, const std::string& password,
                       std::string* error) {
    std::error_code ec;
    // The old file is removed first, and its error is ignored since a missing file is the usual
    // case. With ZIP_TRUNCATE as well, no entry of a previous archive survives.
    std::filesystem::remove(zip_path, ec);
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) {
        if (error != nullptr)
            *error = "cannot create " + zip_path;
        return false;
    }
    for (const auto& [name, bytes] : entries) {
        // The source points into entries without a copy (freep 0), and libzip reads it at
        // zip_close, so entries must outlive that call.
        zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        if (src == nullptr) {
            if (error != nullptr)
                *error = std::string("zip source: ") + zip_strerror(z);
            zip_discard(z);
            return false;
        }
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            // A source that zip_file_add refused stays the caller's to free; once added, it
            // belongs to the archive.
            zip_source_free(src);
            if (error != nullptr)
                *error = "cannot add " + name + ": " + zip_strerror(z);
            zip_discard(z);
            return false;
        }
        if (!password.empty() && zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx),
                                                         ZIP_EM_AES_256, password.c_str()) != 0) {
            if (error != nullptr)
                *error = "cannot encipher " + name + ": " + zip_strerror(z);
            zip_discard(z);
            return false;
        }
    }
    // Nothing reaches the disk until zip_close; when it fails, the handle is still open and is
    // discarded.
    if (zip_close(z) != 0) {
        if (error != nullptr)
            *error = std::string("cannot write archive: ") + zip_strerror(z);
        zip_discard(z);
        return false;
    }
    return true;
}

namespace {

// Layouts and pictures; the folder's scripts and sources stay out.
bool is_skin_file(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".xml" || ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" ||
           ext == ".bmp";
}

bool read_folder(const std::string& folder, std::map<std::string, std::string>& entries,
                 std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; it != end && !ec; it.increment(ec)) {
        if (!it->is_regular_file() || !is_skin_file(it->path()))
            continue;
        // generic_string separates with '/', the separator used in zip entry names.
        std::string rel = fs::relative(it->path(), folder).generic_string();
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        // eof alone, after reading to the end, is success; any other failed state is a read error.
        if (!in.good() && !in.eof()) {
            if (error != nullptr)
                *error = "cannot read " + it->path().string();
            return false;
        }
        entries[rel] = ss.str();
    }
    // An error from the iterator, including a folder that cannot be opened, ends the loop and is
    // reported here.
    if (ec) {
        if (error != nullptr)
            *error = "cannot read " + folder + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool pack_skin_folders(const std::vector<std::string>& folders, const std::string& zip_path,
                       const std::string& password, std::string* error) {
    std::map<std::string, std::string> entries;
    for (const std::string& f : folders) {
        if (!read_folder(f, entries, error))
            return false;
    }
    return pack_skin_entries(entries, zip_path, password, error);
}

bool pack_skin_folder(const std::string& folder, const std::string& zip_path,
                      const std::string& password, std::string* error) {
    return pack_skin_folders({folder}, zip_path, password, error);
}

}  // namespace uikit
