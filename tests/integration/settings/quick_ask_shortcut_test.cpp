/*
 * Checks that when another X client already holds the key chosen as the new quick-ask shortcut,
 * saving settings fails with a registration error, writes no settings file and leaves the
 * previously registered Ctrl+L working. The runtime's main-thread hand-offs are routed onto the
 * GLib loop, and the global shortcuts are created with a callback that counts presses. A Python
 * helper grabs Ctrl+K and reports readiness through a file. save_app_settings then runs as a
 * spawned task while the loop is pumped until the task sets its done flag. A synthesized Ctrl+L
 * press finally has to reach the counter.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/paths.hpp"
#include "settings/commands.hpp"
#include "shell/global_shortcut.hpp"
#include "support/main_loop.hpp"

namespace ovra::settings {
namespace {

using ovra::testing::pump_until;

namespace fs = std::filesystem;

// Another X client that holds Ctrl+K, as a program that took the key would.
constexpr const char* kGrabberScript = R"PY(
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
code = x.XKeysymToKeycode(d, x.XStringToKeysym(b"k"))
x.XGrabKey(d, code, 4, x.XDefaultRootWindow(d), 1, 1, 1)
x.XSync(d, 0)
print("grabbed", flush=True)
sys.stdin.read()
)PY";

// Runs one heap-held job from an idle source; returning G_SOURCE_REMOVE makes it run once, after
// which the destroy notify given to g_idle_add_full deletes the std::function.
gboolean run_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Pumps the GTK main loop until `done` or the watchdog fires.
runtime::Task<void> save_into(shell::StateRegistry* states, AppSettings settings, std::optional<Result<void>>* out,
                              std::atomic<bool>* done) {
    auto save = save_app_settings(states, std::move(settings));
    out->emplace(co_await std::move(save));
    // done is set only after the result is stored, so a pump that sees done can read the result.
    // The wakeup lets a loop that is blocked waiting for events notice the change.
    done->store(true);
    g_main_context_wakeup(nullptr);
}

TEST(QuickAskShortcut, ATakenKeyKeepsTheOldShortcutWorking) {
    if (!gtk_init_check(nullptr, nullptr) || !g_getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    // Key grabs belong to the main thread: route the runtime's hand-offs through the GLib loop.
    runtime::set_main_dispatcher(
        [](std::function<void()> job) {
            // The job moves to the heap because the idle source outlives this call; the destroy
            // notify deletes it after run_job has run it once.
            g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        },
        std::this_thread::get_id());

    auto root = fs::temp_directory_path() / ("ovra-shortcut-" + std::to_string(::getpid()));
    fs::remove_all(root);
    core::testing::set_app_dirs_root(root);

    int pressed = 0;
    auto created = shell::gtk::create_global_shortcuts([&](const shell::KeyCombination&) { ++pressed; });
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // The start-up registers the stored (default) shortcut.
    ASSERT_TRUE((*created)->register_shortcut(*shell::parse_shortcut("Ctrl+L")).has_value());
    shell::StateRegistry states;
    states.manage(*created);

    auto script = root / "grab.py";
    fs::create_directories(root);
    FILE* script_file = std::fopen(script.c_str(), "w");
    std::fputs(kGrabberScript, script_file);
    std::fclose(script_file);
    // The helper's stdout goes to the "grabbed" file, so a non-empty file means the grab is in
    // place. Its stdin is this open pipe, which the script reads until pclose closes it and lets
    // the script end.
    FILE* grabber = ::popen(("/usr/bin/python3 " + script.string() + " > " + (root / "grabbed").string()).c_str(), "w");
    ASSERT_NE(grabber, nullptr);
    ASSERT_TRUE(pump_until([&] {
        std::error_code ec;
        auto size = fs::file_size(root / "grabbed", ec);
        return !ec && size > 0;
    }));

    AppSettings wanted;
    wanted.device.search_shortcut = "Ctrl+K";
    std::optional<Result<void>> result;
    std::atomic<bool> done = false;
    runtime::spawn(save_into(&states, wanted, &result, &done));
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().message.starts_with("Failed to register new shortcut: ")) << result->error().message;
    EXPECT_FALSE(fs::exists(core::config_dir() / "settings.json"));

    // The old shortcut must still fire: one synthesized Ctrl+L press has to bring the counter to
    // exactly 1.
    ASSERT_EQ(std::system("xdotool key ctrl+l"), 0);
    EXPECT_TRUE(pump_until([&] { return pressed == 1; })) << "the old shortcut no longer fires";

    ::pclose(grabber);
    fs::remove_all(root);
}

}  // namespace
}  // namespace ovra::settings
