// Fakes behind the small modal windows: a service client that records its
// requests and lets the test complete them, a wall clock that follows the
// kit's manual clock, a settings store in a folder of the test's own, tips
// recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/ui/ui_test_support.h"
#include "uikit/ui_window.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/dialog_support.h"

namespace dlgtest {

// One recorded service call. Only the fields its kind takes are filled and the rest keep their
// empty or zero defaults. done is held so that complete() can answer the call later, in any order
// the test chooses.
struct Request {
    std::string kind;  // "login", "register", "modify", "code", "orders", "feedback"
    std::u16string phone;
    std::u16string passwd;
    std::int32_t code = 0;
    std::string phone_narrow, contact, info_type, feed_back;
    std::intptr_t tag = 0;
    core::MsgCallback done;
};

// A reply with the payload as the response body. The default payload is an empty JSON object. No
// io_error or error code is set here.
inline core::MsgResult ok_result(util::Json payload = util::Json::object()) {
    core::MsgResult r;
    r.response.response = std::move(payload);
    return r;
}
// A reply whose io_error is -1. The response part is left at its defaults.
inline core::MsgResult io_failure() {
    core::MsgResult r;
    r.io_error = -1;
    return r;
}
// A reply carrying service error code 3 with the given text. io_error keeps its default.
inline core::MsgResult service_error(const std::string& text) {
    core::MsgResult r;
    r.response.error_info.error_code = 3;
    r.response.error_info.error_descripte = text;
    return r;
}

// Each call makes the next numbered folder: the first gives "/data1", the second "/data2". The
// counter is static, so every fake in one process gets a different folder for its store.
inline std::string new_folder() {
    static int n = 0;
    std::string dir = uitest::temp_dir() + "/data" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    return dir;
}

// Every request method only appends a Request, and nothing answers it until the test calls
// complete(i). The public fields are switches the test sets and logs it reads back.
class FakeServices : public DialogServices {
public:
    // This depends on declaration order: folder is built before store_ copies it into its lambda,
    // and store_ is built before notices_ receives it. store_ reads its time back through now_ms()
    // on this object.
    explicit FakeServices(uikit::Clock* clock)
        : clock_(clock),
          folder(new_folder()),
          store_([f = folder] { return f; }, [this] { return now_ms(); }),
          notices_(store_) {}

    void phone_num_login(const std::u16string& phone, const std::u16string& passwd,
                         std::intptr_t tag, core::MsgCallback done) override {
        add({"login", phone, passwd, 0, "", "", "", "", tag, std::move(done)});
    }
    void phone_num_register(const std::u16string& phone, const std::u16string& passwd,
                            std::int32_t code, std::intptr_t tag, core::MsgCallback done) override {
        add({"register", phone, passwd, code, "", "", "", "", tag, std::move(done)});
    }
    void phone_num_modify_passwd(const std::u16string& phone, const std::u16string& passwd,
                                 std::int32_t code, std::intptr_t tag,
                                 core::MsgCallback done) override {
        add({"modify", phone, passwd, code, "", "", "", "", tag, std::move(done)});
    }
    void send_phone_check_code(const std::u16string& phone, std::intptr_t tag,
                               core::MsgCallback done) override {
        add({"code", phone, u"", 0, "", "", "", "", tag, std::move(done)});
    }
    void order_query(const std::u16string& phone, std::intptr_t tag,
                     core::MsgCallback done) override {
        add({"orders", phone, u"", 0, "", "", "", "", tag, std::move(done)});
    }
    void user_feed_back(const std::string& phone, const std::string& contact,
                        const std::string& info_type, const std::string& feed_back,
                        std::intptr_t tag, core::MsgCallback done) override {
        // Feedback takes narrow strings, so they fill phone_narrow, contact, info_type and
        // feed_back, while phone and passwd stay empty.
        add({"feedback", u"", u"", 0, phone, contact, info_type, feed_back, tag, std::move(done)});
    }
    // Wall clock: a fixed day plus the kit's clock, so timers and "now" move
    // together.
    std::uint64_t now_ms() override { return kBase + clock_->now_ms(); }
    core::UserDataStore& store() override { return store_; }
    core::UserSessionMgr& session() override { return session_; }
    core::NoticeMgr& notices() override { return notices_; }
    // Counts calls and answers set_auto_ok. auto_start is not changed, so is_auto_start() reports
    // only what the test set.
    bool set_auto_start() override {
        ++set_auto_calls;
        return set_auto_ok;
    }
    bool remove_auto_start() override {
        ++remove_auto_calls;
        return remove_auto_ok;
    }
    bool is_auto_start() override { return auto_start; }
    // The text is kept after ui_text converts it, with its owner, and the tip always reports 1.
    int tip(uikit::WindowHandle owner, const std::u16string& text) override {
        tips.push_back(ui_text(text));
        tip_owners.push_back(owner);
        return 1;
    }
    // The uri is logged before deciding, so a failed open still shows up in opened. Any uri
    // containing "no-browser" fails.
    bool open_uri(const std::string& uri) override {
        opened.push_back(uri);
        // A desktop without a browser opens nothing.
        return uri.find("no-browser") == std::string::npos;
    }
    // Returns whatever the test put in chosen, which is empty by default, and counts the call.
    std::optional<std::string> choose_file(uikit::CWindowWnd* owner) override {
        ++choose_calls;
        return chosen;
    }
    // Message ids are logged instead of posted, and the post always reports success.
    bool post_to_main(std::uint32_t message) override {
        posted.push_back(message);
        return true;
    }

    // Completes request i with r on the calling thread (as the request's own
    // thread would).
    void complete(std::size_t i, core::MsgResult r) {
        // On failure ASSERT_LT returns from this void method, so an out-of-range index fails the
        // test without touching requests.
        ASSERT_LT(i, requests.size());
        // The tag is copied from the stored request and overwrites any tag in r, so the callback
        // sees the tag it was issued with.
        r.tag = requests[i].tag;
        requests[i].done(std::move(r));
    }

    // A fixed offset added to the kit clock's milliseconds. Stored times are then large
    // wall-clock-like values that still advance with the test's timers.
    static constexpr std::uint64_t kBase = 1700000000000ull;
    uikit::Clock* clock_;
    std::string folder;
    core::UserDataStore store_;
    core::UserSessionMgr session_;
    core::NoticeMgr notices_;
    std::vector<Request> requests;
    std::vector<std::string> tips;
    std::vector<uikit::WindowHandle> tip_owners;
    std::vector<std::string> opened;
    std::vector<std::uint32_t> posted;
    std::optional<std::string> chosen;
    int choose_calls = 0;
    bool auto_start = false;
    bool set_auto_ok = true;
    bool remove_auto_ok = true;
    int set_auto_calls = 0;
    int remove_auto_calls = 0;

private:
    void add(Request r) { requests.push_back(std::move(r)); }
};

// The open window of a class (null when none is open).
template <typename W = uikit::CWindowWnd>
W* open_wnd(const std::string& cls) {
    // Takes the first window of the class. dynamic_cast gives null when that window is not a W.
    auto found = uikit::CWindowWnd::FindWindowsByClass(cls);
    return found.empty() ? nullptr : dynamic_cast<W*>(uikit::CWindowWnd::FromHandle(found.front()));
}

// Runs the steps one after another inside whatever modal loop runs; each step
// starts after the messages and timers the previous one caused.
inline void post_steps(std::shared_ptr<std::vector<std::function<void()>>> steps, std::size_t i) {
    // Each task runs its step and only then posts the next one, so step i+1 is queued behind
    // whatever step i posted. The shared_ptr keeps the vector alive until the last task.
    if (i >= steps->size())
        return;
    uikit::MessageLoop::instance().PostTask([steps, i] {
        (*steps)[i]();
        post_steps(steps, i + 1);
    });
}
inline void run_steps(std::vector<std::function<void()>> steps) {
    // Returns at once. The steps run only when a message loop spins, such as a modal loop the test
    // starts next.
    post_steps(std::make_shared<std::vector<std::function<void()>>>(std::move(steps)), 0);
}

// Null when the window has no control of that name.
inline uikit::CControlUI* control(uikit::CWindowWnd* w, const std::string& name) {
    return w->GetPaintManager()->FindControl(name);
}

inline std::string text_of(uikit::CWindowWnd* w, const std::string& name) {
    uikit::CControlUI* c = control(w, name);
    // A placeholder instead of null, so a failed comparison names the missing control.
    return c != nullptr ? c->GetText() : "<no " + name + ">";
}

inline void type(uikit::CWindowWnd* w, const std::string& name, const std::string& text) {
    auto* edit = dynamic_cast<uikit::CEditUI*>(control(w, name));
    // Fails the test and returns when the control is missing or is not an edit.
    ASSERT_NE(edit, nullptr) << name;
    edit->UserSetText(text);
}

inline void click(uikit::CWindowWnd* w, const std::string& name) {
    // The control name is streamed into the assertion message so a failed click says which
    // control.
    ASSERT_TRUE(uitest::click(w, name)) << name;
}

}  // namespace dlgtest
