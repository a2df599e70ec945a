// Packing a skin folder into an archive (the build does it for skin.zip).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace uikit {

// Writes every layout and picture (.xml, .png, .jpg, .jpeg, .gif, .bmp) under folder into a new zip
// file at zip_path, entries named by their path below folder ("TipWnd/TipWnd.xml") and enciphered
// with AES-256 under password (stored in clear when password is empty).
// False with error set on failure.
bool pack_skin_folder(const std::string& folder, const std::string& zip_path,
                      const std::string& password, std::string* error);
// Several folders into one archive; a later folder's file replaces an
// earlier one's of the same name.
bool pack_skin_folders(const std::vector<std::string>& folders, const std::string& zip_path,
                       const std::string& password, std::string* error);

// The same from entries in memory (name -> bytes); tests build archives so.
bool pack_skin_entries(const std::map<std::string, std::string>& entries,
                       const std::string& zip_path, const std::string& password,
                       std::string* error);

}  // namespace uikit
