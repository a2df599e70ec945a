// The embedded browser's start and shut-down, called by the program's entry.
#pragma once

#include "vestorila/core/ad_mgr.h"

// Makes the browser's one web context and lets the advertisements open
// their pages in web-view windows: the page module comes from the
// program folder's "render/" folder. The web inspector is never opened (a
// "remote_debugging_port" setting is logged and ignored). Call on the interface
// thread once the display is open. False when there is no browser (logged):
// web views then stay empty.
bool browser_start();
// Closes the pages' popups and drops the context; after the message loop.
void browser_shutdown();

// The advertisements' web-view windows (AdMgr's while the browser runs).
core::AdWebView& ad_web_view();
