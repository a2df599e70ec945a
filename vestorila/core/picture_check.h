// The size check of a downloaded picture (advertisement, game card or
// background): one larger than any window shows is removed before anything
// decodes it.
#pragma once

#include <string>

namespace core {

// True when the file at path is a picture whose header gives a size beyond
// the kit's bound (uikit::picture_size_allowed); the file is then removed and
// that logged. A file whose size cannot be read is left to the decoder.
bool remove_oversized_picture(const std::string& path);

}  // namespace core
