// Preloaded into a program that shows web views (the app, or the bare window the benchmarks
// measure it against): reports on a descriptor when a page a view was sent to has loaded, so
// both programs are timed by the same means. It removes itself from the environment at once,
// so the web engine's helper processes start without it.

#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int g_report_fd = -1;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || g_report_fd < 0) return;
    const char* uri = webkit_web_view_get_uri(view);
    std::string line = std::string("loaded ") + (uri ? uri : "") + "\n";
    [[maybe_unused]] auto n = ::write(g_report_fd, line.data(), line.size());
}

__attribute__((constructor)) void start_probe() {
    if (const char* fd = std::getenv("OVRA_BENCH_PROBE_FD")) g_report_fd = std::atoi(fd);
    ::unsetenv("OVRA_BENCH_PROBE_FD");
    ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    using LoadUri = void (*)(WebKitWebView*, const gchar*);
    static auto real = reinterpret_cast<LoadUri>(::dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    if (!g_object_get_data(G_OBJECT(view), "ovra-bench-probe")) {
        g_object_set_data(G_OBJECT(view), "ovra-bench-probe", GINT_TO_POINTER(1));
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    }
    real(view, uri);
}
