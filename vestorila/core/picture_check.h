// The size check of a downloaded picture (advertisement, game card or
// background): one larger than any window shows, or an animation of more
// frames than a still picture may cost, is removed before anything decodes
// it.
#pragma once

#include <string>

namespace core {

// True when the file at path is a picture whose header gives a size beyond
// the kit's bound (uikit::picture_size_allowed), or a GIF of more frames
// than uikit::kPictureFramesMax (counted from its blocks); the file is then
// removed and that logged. A file whose size cannot be read is left to the
// decoder.
bool remove_oversized_picture(const std::string& path);

}  // namespace core
