// The road of a link to the desktop: the registered handler, then xdg-open,
// then $BROWSER's commands, each run without a shell, and the address tip
// only when none of them opened it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/desktop_openers.h"
#include "tests/ui/ui_test_support.h"
#include "vestorila/ui/url_open.h"

namespace {

using Argv = std::vector<std::string>;

// Every character a shell would act on, and none a web address may not hold.
const std::string kTrickyUrl = "https://site.test/p?a=1;b=$(id)&c=`id`|d'e\"f<g>h*i\\j#k%s%%";

TEST(DesktopOpeners, TheBrowserVariableGivesCommandsOfWordsWithTheAddressInOne) {
    const std::string u = kTrickyUrl;
    struct Case {
        const char* browser;
        std::vector<Argv> after_xdg_open;
    } cases[] = {
        {"", {}},
        {"firefox", {{"firefox", u}}},
        {"firefox:chromium", {{"firefox", u}, {"chromium", u}}},
        {"  browser   --new-window\t%s  ", {{"browser", "--new-window", u}}},
        {"/opt/b/run --url=%s --x", {{"/opt/b/run", "--url=" + u, "--x"}}},
        {"b %s%s", {{"b", u + u}}},
        {"b 100%%%c %s", {{"b", "100%:", u}}},
        {"b %d", {{"b", "%d", u}}},
        {"b %", {{"b", "%", u}}},
        {"::lynx::", {{"lynx", u}}},
        {"%s:w3m", {{"w3m", u}}},  // the address never in the program's place
        {"x%s y", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.browser);
        std::vector<Argv> expected{{"xdg-open", u}};
        expected.insert(expected.end(), c.after_xdg_open.begin(), c.after_xdg_open.end());
        EXPECT_EQ(desktop_openers(u, c.browser), expected);
    }
}

// With no handler registered, each desktop below and the address: which
// stand-in got it, exactly, as one argument, and whether the tip came.
TEST(DesktopOpeners, TheFirstOpenerThatOpensGetsTheExactAddressElseTheTip) {
    struct Opener {
        const char* name;
        int status;
    };
    struct Case {
        const char* what;
        std::vector<Opener> programs;
        const char* browser;                                   // nullptr: unset
        std::vector<std::pair<const char*, std::string>> got;  // name, its arguments
        bool opened;
    } cases[] = {
        {"xdg-open alone", {{"xdg-open", 0}}, nullptr, {{"xdg-open", kTrickyUrl + "\n"}}, true},
        {"$BROWSER alone with %s",
         {{"browse", 0}},
         "browse --new-window %s",
         {{"browse", "--new-window\n" + kTrickyUrl + "\n"}},
         true},
        {"xdg-open fails, then each command of $BROWSER in turn",
         {{"xdg-open", 3}, {"first", 1}, {"second", 0}, {"third", 0}},
         "first:second:third",
         {{"xdg-open", kTrickyUrl + "\n"},
          {"first", kTrickyUrl + "\n"},
          {"second", kTrickyUrl + "\n"},
          {"third", ""}},
         true},
        {"a $BROWSER command that is not there",
         {{"there", 0}},
         "missing:there",
         {{"there", kTrickyUrl + "\n"}},
         true},
        {"every opener fails",
         {{"xdg-open", 4}, {"browse", 1}},
         "browse",
         {{"xdg-open", kTrickyUrl + "\n"}, {"browse", kTrickyUrl + "\n"}},
         false},
        {"no opener at all", {}, nullptr, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uitest::StandInDesktop desktop(uitest::temp_dir() + "/desktop");
        for (const Opener& o : c.programs)
            desktop.add(o.name, o.status);
        if (c.browser != nullptr)
            setenv("BROWSER", c.browser, 1);
        std::vector<std::u16string> tips;
        const bool opened = open_link(kTrickyUrl, open_web_url,
                                      [&](const std::u16string& text) { tips.push_back(text); });
        EXPECT_EQ(opened, c.opened);
        for (const auto& [name, args] : c.got)
            EXPECT_EQ(desktop.args_of(name), args) << name;
        EXPECT_EQ(tips, c.opened ? std::vector<std::u16string>{}
                                 : std::vector<std::u16string>{link_not_opened_text(kTrickyUrl)});
    }
}

// An opener still running after the bound (a browser run in the foreground)
// has opened the page: the next is not tried, and the child is reaped when
// it ends.
TEST(DesktopOpeners, AnOpenerStillRunningIsTakenAsOpenedAndReapedLater) {
    uitest::StandInDesktop desktop(uitest::temp_dir() + "/desktop");
    const std::string pid_file = desktop.bin() + "/pid";
    desktop.add("stays", 0, "echo $$ > " + pid_file + "; exec /bin/sleep 60");
    desktop.add("next", 0);
    ASSERT_TRUE(
        run_desktop_openers({{"stays", "https://a.test/"}, {"next", "https://a.test/"}}, 300));
    EXPECT_EQ(desktop.args_of("stays"), "https://a.test/\n");
    EXPECT_EQ(desktop.args_of("next"), "");
    std::string pid_text;
    for (int i = 0; i < 100 && pid_text.empty(); ++i) {
        std::ifstream in(pid_file);
        std::getline(in, pid_text);
        if (pid_text.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Reaped, not left a zombie: its /proc entry goes.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the opener was not reaped";
}

class DesktopOpenersOnTheInterfaceThread : public uitest::HeadlessTest {};

// The interface goes on while an opener is waited for: a task posted before
// the click runs meanwhile, and the opener, which waits for that task's
// mark, then opens the page.
TEST_F(DesktopOpenersOnTheInterfaceThread, TheLoopRunsWhileTheOpenerIsWaitedFor) {
    uitest::StandInDesktop desktop(uitest::temp_dir() + "/desktop");
    const std::string mark = desktop.bin() + "/mark";
    desktop.add("xdg-open", 0,
                "i=0; while [ ! -e " + mark +
                    " ] && [ $i -lt 400 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                    "[ -e " +
                    mark + " ] || exit 1");
    bool ran = false;
    uikit::MessageLoop::instance().PostTask([&] {
        ran = true;
        std::ofstream(mark) << "x";
    });
    std::vector<std::u16string> tips;
    EXPECT_TRUE(open_link("https://a.test/wait", open_web_url,
                          [&](const std::u16string& text) { tips.push_back(text); }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(desktop.args_of("xdg-open"), "https://a.test/wait\n");
    EXPECT_TRUE(tips.empty());
}

}  // namespace
