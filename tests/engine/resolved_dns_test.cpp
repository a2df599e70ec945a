// The adapter's DNS server through systemd-resolved's bus, against a fake
// resolved on a private message bus of the test's own (the machine's system
// bus and resolver are never reached).
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns_config.h"
#include "platform/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.resolve1.Manager'>"
    "<method name='SetLinkDNS'><arg type='i' direction='in'/>"
    "<arg type='a(iay)' direction='in'/></method>"
    "<method name='RevertLink'><arg type='i' direction='in'/></method>"
    "</interface></node>";

// resolved's manager object on the bus, recording each call as text.
class FakeResolved {
public:
    explicit FakeResolved(std::string address) : address_(std::move(address)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(10), [this] { return state_ != 0; });
    }
    ~FakeResolved() {
        if (context_)
            g_main_context_invoke(
                context_,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        thread_.join();
        if (loop_)
            g_main_loop_unref(loop_);
        if (context_)
            g_main_context_unref(context_);
    }
    bool ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == 1;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self) {
        auto* fake = static_cast<FakeResolved*>(self);
        std::string text = method;
        gint32 index = 0;
        g_variant_get_child(params, 0, "i", &index);
        text += " " + std::to_string(index);
        if (std::string(method) == "SetLinkDNS") {
            GVariant* servers = g_variant_get_child_value(params, 1);
            for (gsize i = 0; i < g_variant_n_children(servers); ++i) {
                GVariant* server = g_variant_get_child_value(servers, i);
                gint32 family = 0;
                g_variant_get_child(server, 0, "i", &family);
                GVariant* bytes = g_variant_get_child_value(server, 1);
                gsize n = 0;
                const auto* b = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
                text += " " + std::to_string(family) + ":";
                for (gsize k = 0; k < n; ++k)
                    text += (k ? "." : "") + std::to_string(b[k]);
                g_variant_unref(bytes);
                g_variant_unref(server);
            }
            g_variant_unref(servers);
        }
        {
            std::lock_guard<std::mutex> lock(fake->mutex_);
            fake->calls_.push_back(text);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        int state = -1;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        if (bus && info &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/resolve1", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr) != 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.resolve1", 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                state = 1;
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = state;
        }
        wake_.notify_all();
        if (state == 1)
            g_main_loop_run(loop_);
        if (info)
            g_dbus_node_info_unref(info);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    }

    std::string address_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    int state_ = 0;
    std::vector<std::string> calls_;
};

class ResolvedDns : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_tmp::make_folder("resolved-bus");
        ASSERT_FALSE(dir_.empty());
        const std::string socket = dir_ + "/bus";
        std::ofstream(dir_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>";
        ASSERT_EQ(
            plat::spawn_process({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"},
                                &bus_pid_),
            0u);
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(socket));
        address_ = "unix:path=" + socket;
        // Only this test's bus: the engine's calls never reach the machine's;
        // its state folder is the test's too.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        unsetenv("XDG_DATA_HOME");
        if (bus_pid_ > 0) {
            kill(bus_pid_, SIGTERM);
            plat::wait_child(bus_pid_, 5000, nullptr);
        }
        std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
};

TEST_F(ResolvedDns, LinkDnsIsSetOverTheBusAndRevertedAtRestore) {
    {
        // No resolved on the bus: the failure is reported, not hidden.
        test_log::LogMark mark;
        EXPECT_NE(engine::resolved_set_link_dns(5, "8.8.8.8"), 0u);
        EXPECT_TRUE(mark.has("resolved SetLinkDNS error:"));
    }
    FakeResolved resolved(address_);
    ASSERT_TRUE(resolved.ready());
    EXPECT_EQ(engine::resolved_set_link_dns(5, "8.8.8.8"), 0u);
    EXPECT_EQ(resolved.calls(), std::vector<std::string>{"SetLinkDNS 5 2:8.8.8.8"});
    engine::restore_dns();
    EXPECT_EQ(resolved.calls(),
              (std::vector<std::string>{"SetLinkDNS 5 2:8.8.8.8", "RevertLink 5"}));
    engine::restore_dns();  // reverted once only
    EXPECT_EQ(resolved.calls().size(), 2u);
}

}  // namespace
