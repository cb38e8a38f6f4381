// velantrix-bench g2g: glass to glass. On the host's display a coded counter
// changes (60 times a second, or once every 250-750 ms like typing) and each change
// is logged when the X server has drawn it; on the viewer's display a sampler reads
// the screen as fast as it can and logs when each value first shows. Latency is
// the difference, per value; values never shown count against the system.
//
// The same harness runs against whatever shows display A on display B: the two
// desktop programs (through the vx_app_g2g_harness program, which connects them
// as a person would), a VNC server and viewer, and an x11grab -> x264 -> UDP -> mpv
// pipe -- each only when its programs are installed.
//
// VX_TRACE_PRESENT=1 adds the viewing program's own account of the time from a
// decoded picture to its presentation, stage by stage.
//
// Sub-commands used by the harness itself: g2g-counter, g2g-sampler, g2g-measure.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "x11_painter.hpp"

extern char** environ;

namespace vx::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The counter on the host's screen: a magenta frame around 12 columns of two rows,
// the value's Gray code in the upper row and its complement below, so a sample is
// trusted only where every column shows one bright and one dark block. Away from
// where the desktop program's window sits on its display.
constexpr int kBits = 12;
constexpr int kCounterX = 1200, kCounterY = 760, kCounterW = 648, kCounterH = 240;
constexpr int kBorder = 24;
constexpr std::uint32_t kFrame = 0xFF00FF;

capture::CaptureRegion block(int bit, int row) {
  const int column = (kCounterW - 2 * kBorder) / kBits;
  const int height = (kCounterH - 2 * kBorder) / 2;
  return {kCounterX + kBorder + bit * column, kCounterY + kBorder + row * height,
          static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(height)};
}

std::uint32_t gray(std::uint32_t v) { return v ^ (v >> 1); }
std::uint32_t from_gray(std::uint32_t g) {
  for (std::uint32_t shift = 1; shift < 32; shift <<= 1) g ^= g >> shift;
  return g;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int counter(std::span<const std::string_view> args) {
  if (args.size() != 4) return 2;
  const std::string display(args[0]);
  double seconds = 0;
  if (!parse_number(args[1], seconds)) return 2;
  const bool typing = args[2] == "typing";
  std::ofstream log{std::string(args[3])};
  auto painter = capture::X11Painter::open(display.c_str());
  if (!painter) {
    fmt::print(stderr, "g2g-counter: {}\n", painter.error().display());
    return 1;
  }
  painter->fill({kCounterX, kCounterY, kCounterW, kCounterH}, kFrame);
  // Every block at every value, not only the one that changes: whatever else drew
  // there (a window that went away) is painted over at once.
  const auto draw = [&](std::uint32_t value) {
    const std::uint32_t code = gray(value);
    for (int bit = 0; bit < kBits; ++bit) {
      const bool on = (code >> bit & 1) != 0;
      painter->fill(block(bit, 0), on ? 0xFFFFFF : 0);
      painter->fill(block(bit, 1), on ? 0 : 0xFFFFFF);
    }
  };
  draw(0);
  std::this_thread::sleep_for(1s);  // the first picture settles before values count
  std::mt19937 rng(26);
  std::uniform_int_distribution<int> pause_ms(250, 750);
  const auto start = Clock::now();
  auto next = start;
  for (std::uint32_t value = 1; Clock::now() - start < std::chrono::duration<double>(seconds);
       ++value) {
    std::this_thread::sleep_until(next);
    draw(value % (1u << kBits));
    log << value % (1u << kBits) << ' ' << now_ns() << '\n';
    next += typing ? std::chrono::milliseconds(pause_ms(rng))
                   : std::chrono::duration_cast<Clock::duration>(16'667us);
    if (Clock::now() > next && !typing) next = Clock::now();
  }
  return 0;
}

// Finds the counter's frame on the viewer's display by its colour, then reads only
// that part of the screen, about a thousand times a second; each column is read at
// its middle.
struct Reader {
  int left = 0, top = 0, right = -1, bottom = -1;

  static bool magenta(const std::uint8_t* px) { return px[2] > 190 && px[1] < 90 && px[0] > 190; }

  bool locate(const capture::CapturedFrame& f) {
    int l = 1 << 30, t = 1 << 30, r = -1, b = -1, count = 0;
    for (std::uint32_t y = 0; y < f.height; y += 2) {
      const std::uint8_t* row = f.pixels.data() + std::size_t{y} * f.stride;
      for (std::uint32_t x = 0; x < f.width; x += 2) {
        if (!magenta(row + 4 * x)) continue;
        l = std::min<int>(l, x), r = std::max<int>(r, x);
        t = std::min<int>(t, y), b = std::max<int>(b, y);
        ++count;
      }
    }
    // The frame keeps its shape at any scale; anything else is not (yet) the counter.
    const double aspect = double(r - l) / std::max(1, b - t);
    const double want = double(kCounterW) / kCounterH;
    if (count < 200 || r - l < 60 || aspect < 0.8 * want || aspect > 1.25 * want) return false;
    left = l, top = t, right = r, bottom = b;
    return true;
  }

  int level(const capture::CapturedFrame& f, double fx, double fy) const {
    const int x = static_cast<int>(fx * (right - left));
    const int y = static_cast<int>(fy * (bottom - top));
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const std::uint8_t* px = f.pixels.data() + std::size_t(y + dy) * f.stride + 4 * (x + dx);
        sum += px[1];
      }
    }
    return sum / 9;
  }

  // `f` holds only the frame's box.
  std::optional<std::uint32_t> read(const capture::CapturedFrame& f) const {
    const double column = double(kCounterW - 2 * kBorder) / kBits / kCounterW;
    const double row = double(kCounterH - 2 * kBorder) / 2 / kCounterH;
    std::uint32_t code = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      const double fx = double(kBorder) / kCounterW + (bit + 0.5) * column;
      const int upper = level(f, fx, double(kBorder) / kCounterH + 0.5 * row);
      const int lower = level(f, fx, double(kBorder) / kCounterH + 1.5 * row);
      if (std::abs(upper - lower) < 100) return std::nullopt;  // a block in transition
      if (upper > lower) code |= 1u << bit;
    }
    return from_gray(code);
  }
};

int sampler(std::span<const std::string_view> args) {
  if (args.size() != 3) return 2;
  double seconds = 0;
  if (!parse_number(args[1], seconds)) return 2;
  const std::string display(args[0]);
  ::setenv("DISPLAY", display.c_str(), 1);
  auto screen = capture::open_screen_capture(0);
  if (!screen) {
    fmt::print(stderr, "g2g-sampler: {}\n", screen.error().display());
    return 1;
  }
  std::ofstream log{std::string(args[2])};
  capture::CapturedFrame frame;
  Reader reader;
  std::optional<capture::X11RegionReader> box;
  int unreadable = 0;
  // Every change is logged, not only a value's first sighting: what the screen
  // showed before the counter started may come round again.
  std::optional<std::uint32_t> last;
  std::uint64_t samples = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (!box) {
      // The whole screen until the frame shows, then only the frame.
      if (!(*screen)->next_frame(frame)) return 1;
      if (!reader.locate(frame)) continue;
      auto opened = capture::X11RegionReader::open(
          display.c_str(),
          {reader.left, reader.top, static_cast<std::uint32_t>(reader.right - reader.left + 2),
           static_cast<std::uint32_t>(reader.bottom - reader.top + 2)});
      if (!opened) return 1;
      box.emplace(std::move(*opened));
      unreadable = 0;
    }
    if (!box->read(frame)) return 1;
    const auto at = now_ns();
    ++samples;
    const auto value = reader.read(frame);
    if (value && value != last) {
      last = value;
      log << *value << ' ' << at << '\n';
    }
    // A box that never reads is not where the counter is (the picture moved or the
    // first find caught it half drawn): look again.
    unreadable = value ? 0 : unreadable + 1;
    if (unreadable > 2000) box.reset();
    std::this_thread::sleep_for(500us);
  }
  log << "samples " << samples << '\n';
  return 0;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& output) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  const auto pointers = [](const std::vector<std::string>& s) {
    std::vector<char*> p;
    for (const auto& x : s) p.push_back(const_cast<char*>(x.c_str()));
    p.push_back(nullptr);
    return p;
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  auto args = pointers(argv), envp = pointers(vars);
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 40; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// User and system time of a process and its threads, in seconds.
double process_cpu(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::multimap<std::uint32_t, std::int64_t> read_log(const fs::path& path) {
  std::multimap<std::uint32_t, std::int64_t> at;
  std::ifstream in(path);
  std::string first;
  std::int64_t t = 0;
  while (in >> first >> t) {
    if (first == "samples") continue;
    at.emplace(static_cast<std::uint32_t>(std::stoul(first)), t);
  }
  return at;
}

// Counter on A, sampler on B, for `seconds`; the processes in `pids` are charged
// for CPU over the same time. One line of results to `out`.
int measure(std::span<const std::string_view> args) {
  if (args.size() < 5) return 2;
  const std::string a(args[0]), b(args[1]), mode(args[3]);
  double seconds = 0;
  if (!parse_number(args[2], seconds)) return 2;
  const fs::path out(args[4]);
  std::vector<pid_t> pids;
  for (std::size_t i = 5; i < args.size(); ++i) {
    pid_t pid = 0;
    if (parse_number(args[i], pid)) pids.push_back(pid);
  }
  const fs::path dir = out.parent_path();
  const auto drawn_log = dir / "drawn.log", seen_log = dir / "seen.log";
  const std::string sample_seconds = fmt::format("{}", seconds + 2.5);
  const pid_t sampler_pid =
      spawn({self(), "g2g-sampler", b, sample_seconds, seen_log.string()}, {}, dir / "sampler.out");
  std::this_thread::sleep_for(300ms);
  std::vector<double> cpu_before;
  for (pid_t p : pids) cpu_before.push_back(process_cpu(p));
  const auto started = Clock::now();
  const pid_t counter_pid =
      spawn({self(), "g2g-counter", a, fmt::format("{}", seconds), mode, drawn_log.string()}, {},
            dir / "counter.out");
  const int counted = wait_for(counter_pid);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> cpu;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    cpu.push_back((process_cpu(pids[i]) - cpu_before[i]) / wall);
  }
  const int sampled = wait_for(sampler_pid);
  if (counted != 0 || sampled != 0) {
    fmt::print(stderr, "g2g: counter {} sampler {}\n", counted, sampled);
    return 1;
  }
  const auto drawn = read_log(drawn_log), seen = read_log(seen_log);
  std::vector<double> latency;
  std::size_t early = 0;
  for (const auto& [value, at] : drawn) {
    // The first sighting after the value was drawn; one before is what the screen
    // showed earlier (or a misread), not a latency.
    std::optional<std::int64_t> first;
    const auto [from, to] = seen.equal_range(value);
    for (auto it = from; it != to; ++it) {
      if (it->second >= at && (!first || it->second < *first)) first = it->second;
      if (it->second < at) ++early;
    }
    if (first) latency.push_back((*first - at) / 1e6);
  }
  const Spread s(latency);
  std::ofstream result(out);
  result << fmt::format("{} {} {:.1f} {:.1f} {:.1f} {:.1f} {:.3f} {}", drawn.size(), latency.size(),
                        s.at(0.5), s.at(0.9), s.at(0.99), s.max(),
                        drawn.empty() ? 1.0 : 1.0 - double(latency.size()) / drawn.size(), early);
  for (double c : cpu) result << fmt::format(" {:.2f}", c);
  result << '\n';
  return 0;
}

bool installed(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

struct Options {
  std::string a, b;
  double seconds = 30;
  std::vector<std::string> systems{"velantrix", "vnc", "ffmpeg"};
  std::vector<std::string> modes{"60hz", "typing"};
};

// Runs g2g-measure in-process against programs that already show A on B.
std::optional<std::string> measure_with(const Options& o, const std::string& mode,
                                        const fs::path& dir, std::vector<pid_t> pids) {
  std::vector<std::string> storage{o.a, o.b, fmt::format("{}", o.seconds), mode,
                                   (dir / "result").string()};
  for (pid_t p : pids) storage.push_back(fmt::format("{}", p));
  std::vector<std::string_view> views(storage.begin(), storage.end());
  if (measure(views) != 0) return std::nullopt;
  std::ifstream in(dir / "result");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Program {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string log;
  std::chrono::milliseconds settle;  // before the next step starts
};

// Starts the programs in order, measures with the first charged as the host and the
// second as the viewer, then stops them.
std::optional<std::string> run_programs(const Options& o, const std::string& mode,
                                        const fs::path& dir, const Program& first,
                                        const Program& second, bool first_is_host) {
  const pid_t one = spawn(first.argv, first.env, dir / first.log);
  std::this_thread::sleep_for(first.settle);
  const pid_t two = spawn(second.argv, second.env, dir / second.log);
  std::this_thread::sleep_for(second.settle);
  auto line =
      measure_with(o, mode, dir, first_is_host ? std::vector{one, two} : std::vector{two, one});
  stop(two);
  stop(one);
  return line;
}

std::optional<std::string> run_vnc(const Options& o, const std::string& mode, const fs::path& dir) {
  const std::string port = "5931";
  return run_programs(
      o, mode, dir,
      {{"x0vncserver", "-display", o.a, "-rfbport", port, "-SecurityTypes", "None"},
       {},
       "vncserver.out",
       1500ms},
      {{"vncviewer", "127.0.0.1::" + port}, {{"DISPLAY", o.b}}, "vncviewer.out", 4s}, true);
}

// The player listens before the grabber starts, so it sees the first key frame.
std::optional<std::string> run_ffmpeg(const Options& o, const std::string& mode,
                                      const fs::path& dir) {
  const std::string url = "udp://127.0.0.1:5932";
  return run_programs(o, mode, dir,
                      {{"mpv", "--profile=low-latency", "--untimed", "--no-cache", "--vo=x11",
                        "--no-audio", "--really-quiet", url},
                       {{"DISPLAY", o.b}},
                       "mpv.out",
                       1500ms},
                      {{"ffmpeg",  "-loglevel",   "error",     "-f",    "x11grab",     "-framerate",
                        "60",      "-video_size", "1920x1080", "-i",    o.a,           "-c:v",
                        "libx264", "-preset",     "ultrafast", "-tune", "zerolatency", "-g",
                        "60",      "-f",          "mpegts",    url},
                       {},
                       "ffmpeg.out",
                       5s},
                      false);
}

// The two desktop programs come from the harness program beside this one, which
// connects them and then calls back into g2g-measure.
std::optional<std::string> run_velantrix(const Options& o, const std::string& mode,
                                         const fs::path& dir) {
  const fs::path harness = fs::path(self()).parent_path() / "vx_app_g2g_harness";
  if (!fs::exists(harness)) {
    fmt::print(stderr, "g2g: {} is not built; the desktop programs are left out\n",
               harness.string());
    return std::nullopt;
  }
  const std::string command = fmt::format("{} g2g-measure {} {} {} {} {}", self(), o.a, o.b,
                                          o.seconds, mode, (dir / "result").string());
  const pid_t pid =
      spawn({harness.string()},
            {{"VX_TEST_DISPLAY", o.a}, {"VX_TEST_DISPLAY_2", o.b}, {"VX_G2G_MEASURE", command}},
            dir / "harness.out");
  if (wait_for(pid) != 0) {
    fmt::print(stderr, "g2g: the desktop programs did not connect; see {}\n",
               (dir / "harness.out").string());
    return std::nullopt;
  }
  // With VX_TRACE_PRESENT=1 the viewing program reports where its pictures' time
  // went after decoding; its last report covers the whole run.
  std::ifstream trace(dir / "harness.out");
  std::string present;
  for (std::string text; std::getline(trace, text);) {
    if (text.starts_with("present:")) present = text;
  }
  if (!present.empty()) fmt::print("velantrix  {:<7} viewer {}\n", mode, present);
  std::ifstream in(dir / "result");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

void print_row(const std::string& system, const std::string& mode, const std::string& line) {
  std::istringstream in(line);
  std::size_t drawn = 0, shown = 0, early = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0, never = 0, host = 0, viewer = 0;
  in >> drawn >> shown >> p50 >> p90 >> p99 >> max >> never >> early >> host >> viewer;
  fmt::print(
      "{:<10} {:<7} {:>6} {:>6} {:>7.1f} {:>7.1f} {:>7.1f} {:>7.1f} {:>7.1f}% {:>6.0f}% "
      "{:>6.0f}%\n",
      system, mode, drawn, shown, p50, p90, p99, max, 100 * never, 100 * host, 100 * viewer);
}

int g2g(std::span<const std::string_view> args) {
  Options o;
  o.a = std::getenv("VX_TEST_DISPLAY") ? std::getenv("VX_TEST_DISPLAY") : "";
  o.b = std::getenv("VX_TEST_DISPLAY_2") ? std::getenv("VX_TEST_DISPLAY_2") : "";
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string value(args[i + 1]);
    if (args[i] == "--seconds") {
      if (!parse_number(args[i + 1], o.seconds) || o.seconds <= 0 || o.seconds > 60) return 2;
    } else if (args[i] == "--displays") {
      o.a = value.substr(0, value.find(','));
      o.b = value.substr(value.find(',') + 1);
    } else if (args[i] == "--only") {
      o.systems = {value};
    } else if (args[i] == "--mode") {
      o.modes = {value};
    } else {
      return 2;
    }
  }
  if (o.a.empty() || o.b.empty()) {
    fmt::print(stderr,
               "g2g: two X displays are needed (--displays :A,:B, or VX_TEST_DISPLAY "
               "and VX_TEST_DISPLAY_2)\n");
    return 2;
  }
  char pattern[] = "/tmp/vx-bench-g2g-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fmt::print("{:<10} {:<7} {:>6} {:>6} {:>7} {:>7} {:>7} {:>7} {:>8} {:>7} {:>7}\n", "system",
             "mode", "values", "shown", "p50 ms", "p90 ms", "p99 ms", "max ms", "never", "host",
             "viewer");
  for (const auto& system : o.systems) {
    const bool present = system == "velantrix" ||
                         (system == "vnc" && installed("x0vncserver") && installed("vncviewer")) ||
                         (system == "ffmpeg" && installed("ffmpeg") && installed("mpv"));
    if (!present) {
      fmt::print("{:<10} skipped: its programs are not installed\n", system);
      continue;
    }
    for (const auto& mode : o.modes) {
      const fs::path dir = root / (system + "-" + mode);
      fs::create_directories(dir);
      const auto line = system == "vnc"      ? run_vnc(o, mode, dir)
                        : system == "ffmpeg" ? run_ffmpeg(o, mode, dir)
                                             : run_velantrix(o, mode, dir);
      if (!line) {
        fmt::print("{:<10} {:<7} failed (logs in {})\n", system, mode, dir.string());
        continue;
      }
      print_row(system, mode, *line);
    }
  }
  fmt::print(
      "latency: counter drawn on A -> first read on B; never: values not seen on B; "
      "host/viewer: CPU share of one core. Logs in {}\n",
      root.string());
  return 0;
}

VX_BENCH("g2g",
         "g2g [--seconds S] [--displays :A,:B] [--only velantrix|vnc|ffmpeg] [--mode 60hz|typing]",
         g2g);
VX_BENCH("g2g-counter", "g2g-counter DISPLAY SECONDS 60hz|typing LOG (used by g2g)", counter);
VX_BENCH("g2g-sampler", "g2g-sampler DISPLAY SECONDS LOG (used by g2g)", sampler);
VX_BENCH("g2g-measure", "g2g-measure A B SECONDS MODE RESULT [PID...] (used by g2g)", measure);

}  // namespace
}  // namespace vx::bench
