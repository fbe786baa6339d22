/*
 * Records fatal signals in a small text file and turns that file into a crash event at the next
 * start. install_crash_handler fixes the record paths in global buffers, preloads the unwinder,
 * sets an alternate stack and installs on_fatal_signal for five signals. The handler writes the
 * signal, address, pc, raw backtrace and a copy of /proc/self/maps to a temporary file. It then
 * renames that file over the record and re-raises the signal. At the next start, take_crash_record
 * reads and deletes the record, and crash_event_from_record parses it back, trims handler frames,
 * maps addresses to files and builds a fatal event.
 */
#include "reporting/crash_handler.hpp"

#include "common/files.hpp"
#include "reporting/before_send.hpp"
#include "reporting/report_client.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace ovra::reporting {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackSize = 64 * 1024;

// Filled once by install_crash_handler so that the handler needs no allocation. The record path is
// the name the next start reads; the temp path is the one the handler writes.
char g_record_path[PATH_MAX];
char g_temp_path[PATH_MAX];
// Kernel thread id of the first thread to enter the handler; 0 means none has yet.
std::atomic<long> g_crashing_thread{0};

// --- inside the handler: system calls and stack buffers only ------------------------------

void put(int fd, const char* text, std::size_t size) {
    // Loops over partial writes and gives up silently on an error or a zero-byte write, since
    // nothing can be reported from here.
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void put(int fd, const char* text) {
    put(fd, text, std::strlen(text));
}

void put_number(int fd, unsigned long long value, int base) {
    // 24 bytes hold any 64-bit value: at most 20 decimal or 16 hex digits.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
    if (ec == std::errc()) put(fd, digits, static_cast<std::size_t>(end - digits));
}

// Each line has the form "key value", for example "code 1" or "address 0x7f12ab". This matches how
// crash_event_from_record splits each line at its first space.
void put_line(int fd, const char* key, unsigned long long value, bool hex = false) {
    put(fd, key);
    put(fd, hex ? " 0x" : " ");
    put_number(fd, value, hex ? 16 : 10);
    put(fd, "\n");
}

void copy_file(int out, const char* path) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0) put(out, buffer, static_cast<std::size_t>(n));
    close(in);
}

void write_record(int signal_number, siginfo_t* info, void* context, long thread) {
    // The record is written under the temporary name and renamed only at the end, so the next
    // start sees either no new record or a complete one. Mode 0600 keeps it owner-only.
    int fd = open(g_temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    put(fd, "ovra-crash 1\n");
    put_line(fd, "signal", static_cast<unsigned>(signal_number));
    // A null info is written as code 0 and address 0x0.
    put_line(fd, "code", static_cast<unsigned>(info ? info->si_code : 0));
    put_line(fd, "address", info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0, true);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    put_line(fd, "time_ms", static_cast<unsigned long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
    put_line(fd, "thread", static_cast<unsigned long long>(thread));
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        // The interrupted instruction pointer on x86-64, read from the saved context.
        put_line(fd, "pc", static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]), true);
    }
    void* frames[kMaxFrames];
    // At most kMaxFrames addresses are recorded, innermost first, and the first ones lie inside
    // this handler.
    int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) put_line(fd, "frame", reinterpret_cast<std::uintptr_t>(frames[i]), true);
    // The module map tells the next start which file each address belongs to.
    put(fd, "maps\n");
    copy_file(fd, "/proc/self/maps");
    close(fd);
    rename(g_temp_path, g_record_path);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    long thread = syscall(SYS_gettid);
    long expected = 0;
    // On failure the exchange loads the current owner into expected. That is how a second fault in
    // the same thread is told apart from a crash in another thread.
    if (!g_crashing_thread.compare_exchange_strong(expected, thread)) {
        // A fault inside the handler itself dies at once; another thread that crashes meanwhile
        // waits for the first one's record to end the process.
        if (expected == thread) {
            signal(signal_number, SIG_DFL);
            raise(signal_number);
            return;
        }
        // pause returns after each handled signal, so the loop keeps this thread parked until the
        // process ends.
        for (;;) pause();
    }
    write_record(signal_number, info, context, thread);
    // Default disposition (SA_RESETHAND), then the same signal again: the process ends as it
    // would have without us, core dump included.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// --- at the next start ------------------------------------------------------------------------

const char* signal_name(int number) {
    // Any other number is named "SIGNAL".
    switch (number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
    }
    return "SIGNAL";
}

std::string hex(std::uint64_t value) {
    // Lower-case hex with a 0x prefix: 255 gives "0xff".
    char text[24] = "0x";
    auto [end, ec] = std::to_chars(text + 2, text + sizeof text, value, 16);
    return std::string(text, end);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // A 0x prefix selects hex, otherwise decimal. The whole rest must parse, so "0x" alone, a sign
    // or trailing text gives nothing.
    int base = 10;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string path;
};

struct Image {
    // Starts at the largest value and ends at 0, so the first min and max in
    // crash_event_from_record take the mapping's own bounds.
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
};

// "start-end perms offset dev inode   path"
std::optional<Mapping> parse_mapping(std::string_view line) {
    auto dash = line.find('-');
    auto space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return std::nullopt;
    // The maps file writes bare hex addresses, hence the added 0x prefix.
    auto start = parse_number("0x" + std::string(line.substr(0, dash)));
    auto end = parse_number("0x" + std::string(line.substr(dash + 1, space - dash - 1)));
    // Lines with no '/', such as anonymous or bracketed mappings, are skipped. The path runs from
    // the first '/' to the line's end, so "7f00-7f80 r-xp 00000000 08:01 42 /usr/lib/libc.so.6"
    // gives start 0x7f00, end 0x7f80 and path "/usr/lib/libc.so.6".
    auto slash = line.find('/');
    if (!start || !end || slash == std::string_view::npos) return std::nullopt;
    return Mapping{*start, *end, std::string(line.substr(slash))};
}

}  // namespace

Result<void> install_crash_handler(const std::filesystem::path& state_dir) {
    // The folder must exist before any crash happens, since the handler cannot create it.
    if (auto made = files::create_dirs(state_dir); !made) return made;
    std::string record = (state_dir / kCrashRecordName).string();
    std::string temp = record + ".tmp";
    // Only the temp path is checked. It is the record path plus four bytes, so the record path
    // fits whenever the temp path does.
    if (temp.size() >= sizeof g_temp_path) return fail("the state folder's path is too long");
    // Both copies include the terminating null.
    std::memcpy(g_record_path, record.c_str(), record.size() + 1);
    std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);

    // The unwinder loads on first use, which is no thing to do inside a signal handler.
    void* warm[1];
    (void)backtrace(warm, 1);

    // A stack overflow leaves no stack to run the handler on; the alternate one is kept for
    // the whole process.
    static std::vector<char> alternate(kAltStackSize);
    // sigaltstack sets the alternate stack for the calling thread.
    stack_t stack{};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    if (sigaltstack(&stack, nullptr) != 0) return fail("could not set the alternate signal stack");

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK runs the handler on that stack, and SA_RESETHAND restores the default action on
    // entry.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kSignals)
        if (sigaction(signal_number, &action, nullptr) != 0) return fail("could not install the crash handler");
    return {};
}

std::optional<json::Json> crash_event_from_record(std::string_view record) {
    std::istringstream in{std::string(record)};
    std::string line;
    // The first line must be exactly the version header, or there is no event.
    if (!std::getline(in, line) || line != "ovra-crash 1") return std::nullopt;
    std::map<std::string, std::uint64_t> fields;
    std::vector<std::uint64_t> frames;
    std::vector<Mapping> maps;
    bool in_maps = false;
    while (std::getline(in, line)) {
        // Every line after "maps" is taken as a mapping, and lines that do not parse are dropped.
        if (in_maps) {
            if (auto mapping = parse_mapping(line)) maps.push_back(std::move(*mapping));
            continue;
        }
        if (line == "maps") {
            in_maps = true;
            continue;
        }
        auto space = line.find(' ');
        // Lines without a space, or with a value that does not parse, are skipped. "frame" lines
        // accumulate in order, while any other repeated key keeps its last value.
        if (space == std::string::npos) continue;
        auto value = parse_number(std::string_view(line).substr(space + 1));
        if (!value) continue;
        std::string key = line.substr(0, space);
        if (key == "frame")
            frames.push_back(*value);
        else
            fields[key] = *value;
    }
    // Without a signal line the record yields nothing.
    if (!fields.contains("signal")) return std::nullopt;
    int number = static_cast<int>(fields["signal"]);

    // The backtrace starts inside the handler; the crash itself is at the saved pc.
    std::vector<std::uint64_t> stack;
    // Frames [h1, h2, pc, a, b] with a saved pc give [pc, a, b]. If pc is not in the backtrace,
    // the first two frames are dropped instead; with two or fewer frames only pc remains.
    if (fields.contains("pc")) {
        stack.push_back(fields["pc"]);
        auto at = std::find(frames.begin(), frames.end(), fields["pc"]);
        if (at != frames.end())
            stack.insert(stack.end(), at + 1, frames.end());
        else if (frames.size() > 2)
            stack.insert(stack.end(), frames.begin() + 2, frames.end());
    } else {
        stack = frames;
    }

    // Each file's range spans from its lowest mapping start to its highest mapping end.
    std::map<std::string, Image> images;
    for (const auto& m : maps) {
        auto& image = images[m.path];
        image.start = std::min(image.start, m.start);
        image.end = std::max(image.end, m.end);
    }
    // The mapping that holds the address names the file; the file's lowest mapping is its base.
    auto image_of = [&images, &maps](std::uint64_t address) -> const std::pair<const std::string, Image>* {
        // The first matching mapping wins. An address in no file-backed mapping gets no image
        // fields.
        for (const auto& m : maps)
            if (address >= m.start && address < m.end) return &*images.find(m.path);
        return nullptr;
    };

    json::Json frames_json = json::Json::array();
    // Keyed by path, so each file is listed once, in path order, and files that no frame hits are
    // left out.
    std::map<std::string, const Image*> used;
    // The protocol lists frames from the outermost call to the crash.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        json::Json frame{{"instruction_addr", hex(*it)}};
        if (const auto* image = image_of(*it)) {
            frame["image_addr"] = hex(image->second.start);
            frame["package"] = image->first;
            used[image->first] = &image->second;
        }
        frames_json.push_back(std::move(frame));
    }
    json::Json images_json = json::Json::array();
    for (const auto& [path, image] : used)
        images_json.push_back(json::Json{{"type", "elf"},
                                         {"code_file", path},
                                         {"debug_file", path},
                                         {"image_addr", hex(image->start)},
                                         {"image_size", image->end - image->start}});

    // A missing address or code line reads as 0, because the map's operator[] inserts zero; the
    // value then reads "Fatal signal SIGSEGV at 0x0".
    const char* name = signal_name(number);
    json::Json exception{
        {"type", name},
        {"value", std::string("Fatal signal ") + name + " at " + hex(fields["address"])},
        {"mechanism",
         {{"type", kCrashMechanism},
          {"handled", false},
          {"meta", {{"signal", {{"number", number}, {"code", fields["code"]}, {"name", name}}}}}}},
        {"stacktrace", {{"frames", std::move(frames_json)}}},
    };
    // thread_id and timestamp are set only when their lines were present.
    if (fields.contains("thread")) exception["thread_id"] = fields["thread"];
    // The exception carries kCrashMechanism as its mechanism type, which is what rebuild_crash in
    // before_send keeps.
    json::Json event{{"level", "fatal"},
                     {"platform", "native"},
                     {"exception", {{"values", json::Json::array({std::move(exception)})}}},
                     {"debug_meta", {{"images", std::move(images_json)}}}};
    if (fields.contains("time_ms"))
        event["timestamp"] =
            rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(fields["time_ms"])));
    return event;
}

std::optional<json::Json> take_crash_record(const std::filesystem::path& state_dir) {
    auto path = state_dir / kCrashRecordName;
    auto text = files::read_if_exists(path);
    // A failed read and a missing file both give nothing.
    if (!text || !*text) return std::nullopt;
    std::error_code ignored;
    // The file is removed before parsing, so a record that does not parse is discarded rather than
    // retried at every start. A failed removal is ignored.
    std::filesystem::remove(path, ignored);
    return crash_event_from_record(**text);
}

}  // namespace ovra::reporting
