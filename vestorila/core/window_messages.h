// Window messages that the engine controller and the managers post to the
// main window.
#pragma once

#include <cstdint>

namespace core {

// A user has signed in; the session holds the new values.
inline constexpr std::uint32_t WM_LOGIN_SUCCESS = 1126;
// A page asked for an immediate heart beat.
inline constexpr std::uint32_t WM_HEART_BEAT_NOW = 1127;

// wParam: the engine's start result (0 started, -1 failed).
inline constexpr std::uint32_t WM_ACC_RESULT = 1130;
// Payload: the finished GameImgTask, owned by the receiver.
inline constexpr std::uint32_t WM_GAME_IMAGE_READY = 1138;
// An advertisement picture may be shown now: a kept one's check passed, or
// one was fetched again after its check refused it.
inline constexpr std::uint32_t WM_AD_PICTURES_CHANGED = 1146;
// Payload: a RemovedPicture (picture_check.h), owned by the receiver. A
// downloaded picture was removed: it did not decode, or not within its
// time, or a copy kept by an earlier run was refused by its size check. The
// windows that show it show what they show without it.
inline constexpr std::uint32_t WM_PICTURE_REMOVED = 1147;
// The engine has connected and announced itself.
inline constexpr std::uint32_t WM_ENGINE_READY = 1139;
// The engine process no longer exists.
inline constexpr std::uint32_t WM_ENGINE_GONE = 1140;
// A page asked for the user's identity while nobody is signed in: the web
// views close and the sign-in window opens.
inline constexpr std::uint32_t WM_NEED_LOGIN = 1141;
// Payload: an AccPingInfo, owned by the receiver.
inline constexpr std::uint32_t WM_ACC_PING_INFO = 8126;
// The rescan asked for by the home page's "add every installed game" is done.
inline constexpr std::uint32_t WM_INSTALLED_GAMES_ADD_ALL = 9425;
// The installed games were scanned again after a change of their sources.
inline constexpr std::uint32_t WM_INSTALLED_GAMES_CHANGED = 9426;

}  // namespace core
