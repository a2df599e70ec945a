// The size check of a downloaded picture (advertisement, game card or
// background): one larger than any window shows, or an animation of more
// frames than a still picture may cost, is removed before anything decodes
// it. One that does not decode, or takes longer to decode than a picture may
// (a time bound, for the shapes that cost the decoder far more than their
// bytes), is refused and removed the same way.
#pragma once

#include <string>

#include "uikit/picture_size.h"
#include "vestorila/core/message_post.h"

namespace core {

// True when the file at path is a picture the client's own header reading
// (uikit::picture_file_size, no decoder) refuses: its bytes do not hold
// together, its decoding costs more than the kit's bounds (uikit::picture_cost_refusal: a PNG,
// GIF or BMP larger than any window shows; a JPEG larger even at its decoder's smallest scale, or
// whose decoding keeps too many coefficients), or it is a GIF of more frames than
// uikit::kPictureFramesMax; the file is then removed and that logged. A file of none of the four
// formats is left to the decoder.
bool remove_oversized_picture(const std::string& path);

// Removes the picture at path, which took longer to decode than
// uikit::kPictureDecodeTime (or bound's time), and logs that.
void remove_slow_picture(const std::string& path,
                         std::chrono::nanoseconds bound = uikit::kPictureDecodeTime);

// Removes the picture at path, which a decoding refused (kRefused: damaged,
// cut, or not a picture; kTooSlow: as remove_slow_picture), and logs that.
// Any other outcome removes nothing.
void remove_undecodable_picture(const std::string& path, uikit::Decoded why,
                                std::chrono::nanoseconds bound = uikit::kPictureDecodeTime);

// Whether a picture on disk decodes, within the time bound: kPicture,
// kRefused (damaged or no picture), kTooSlow, or kEnded (the program ends;
// nothing is decided). One refused or too slow is removed (logged), unless
// the path names another file by then (a fresh copy renamed over it while
// the old one was decoded stays).
uikit::Decoded check_kept_picture(const std::string& path,
                                  const uikit::DecodeBound& bound = uikit::DecodeBound{});

// Posted to the main window with WM_PICTURE_REMOVED: a downloaded picture
// was removed (see window_messages.h).
struct RemovedPicture : MessagePayload {
    explicit RemovedPicture(std::string p) : path(std::move(p)) {}
    std::string path;
};

}  // namespace core
