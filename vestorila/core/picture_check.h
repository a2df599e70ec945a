// The size check of a downloaded picture (advertisement, game card or
// background): one larger than any window shows, or an animation of more
// frames than a still picture may cost, is removed before anything decodes
// it. One that takes longer to decode than a picture may (a time bound, for
// the shapes that cost the decoder far more than their bytes) is refused
// and removed the same way.
#pragma once

#include <string>

#include "uikit/picture_size.h"

namespace core {

// True when the file at path is a picture the client's own header reading
// (uikit::picture_file_size, no decoder) refuses: its bytes do not hold
// together or carry more than its pixels need, its size is beyond the kit's
// bound (uikit::picture_size_allowed), or it is a GIF of more frames than
// uikit::kPictureFramesMax; the file is then removed and that logged. A file
// of none of the four formats is left to the decoder.
bool remove_oversized_picture(const std::string& path);

// Removes the picture at path, which took longer to decode than
// uikit::kPictureDecodeTime (or bound's time), and logs that.
void remove_slow_picture(const std::string& path,
                         std::chrono::nanoseconds bound = uikit::kPictureDecodeTime);

// Whether a kept picture decodes, within the time bound: kPicture, kRefused
// (damaged or no picture), kTooSlow (then removed, as remove_slow_picture
// does) or kEnded (the program ends; nothing is decided).
uikit::Decoded check_kept_picture(const std::string& path,
                                  const uikit::DecodeBound& bound = uikit::DecodeBound{});

}  // namespace core
