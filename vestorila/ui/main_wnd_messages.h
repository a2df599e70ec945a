// Window messages that the main window receives from the program's own
// windows and controls (the service side's are in vestorila/core/
// window_messages.h), and its tray menu commands.
#pragma once

#include <cstdint>

// lParam: the tray icon's mouse message (0x203 double click, 0x205 right up).
inline constexpr std::uint32_t WM_TRAY_NOTIFY = 1125;
// A page asks for a heart beat now.
inline constexpr std::uint32_t WM_HEART_BEAT_NOW = 1127;
// The user signed out.
inline constexpr std::uint32_t WM_LOGOUT = 1128;
// Close every web-view window, then open the account window.
inline constexpr std::uint32_t WM_NEED_LOGIN = 1141;
// A heart beat refreshed the session's values.
inline constexpr std::uint32_t WM_USER_INFO_UPDATED = 1142;
// The automatic sign-in failed for want of an answer (wParam 1) or was
// refused by the service (wParam 0).
inline constexpr std::uint32_t WM_AUTO_LOGIN_FAILED = 1145;
// A notice was marked read.
inline constexpr std::uint32_t WM_NOTICE_READ_CHANGED = 1144;
// The accelerated game's card picture is on disk (for the acceleration
// page); wParam 1: it was removed, the page shows the default art.
inline constexpr std::uint32_t WM_CARD_IMAGE_READY = 8128;
// The window is up without the data-file key: tell the user once.
inline constexpr std::uint32_t WM_INSTALL_INCOMPLETE = 8129;
// Advertisements or their pictures arrived after the start (asked again once
// the service answered): the pop-up may show now.
inline constexpr std::uint32_t WM_ADS_READY = 8130;
// The window is up and the data folder cannot be written: tell the user once.
inline constexpr std::uint32_t WM_SETTINGS_READ_ONLY = 8131;
// The tray icon came to be shown (wParam 1) or is no longer shown (0): a
// tray took it, or the tray went away.
inline constexpr std::uint32_t WM_TRAY_SHOWN_CHANGED = 8132;
// A downloaded picture was decoded (or refused) on the decoding pool: the
// pop-up that waits for its picture may show now.
inline constexpr std::uint32_t WM_PICTURE_DECODED = 8133;

// Tray menu commands, sent as WM_COMMAND.
inline constexpr unsigned ID_TRAY_SHOW = 1136;
inline constexpr unsigned ID_TRAY_EXIT = 1137;

// Mouse messages the tray reports.
inline constexpr std::int64_t kTrayDoubleClick = 0x203;
inline constexpr std::int64_t kTrayRightUp = 0x205;
