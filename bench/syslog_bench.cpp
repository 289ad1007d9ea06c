// Opening the log viewer on a 100 MB tunnel log until its last row is on screen, beside `wc -l`
// on the same file in the same run: wall time of each, and the viewer's peak memory.
//
//   syslog_bench [MiB]     (default 100; the log is generated under the temporary directory)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPaintEvent>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/textconv.h"
#include "windows/syslog_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process, so that figures taken on a busy machine can be compared too.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Timed {
  double ms = 0;   // wall
  double cpu = 0;  // user and system
};

// Lines as a tunnel program writes them: a ctime-style stamp, a space, messages from a few words
// to a few hundred bytes, some of them Chinese (GBK), CR LF.
void Generate(const std::filesystem::path& path, uint64_t bytes) {
  std::mt19937 random(1213);
  const std::vector<std::string> messages = {
      "TLS: Initial packet from [AF_INET]198.51.100.7:443, sid=5f1e0c2a 9d8b7a6c",
      "VERIFY OK: depth=0, C=CN, ST=Beijing, O=Example Networks, CN=vpn.example.com",
      "Data Channel: cipher 'AES-256-GCM', peer-id: 0, compression: none",
      "Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, peer certificate: 2048 bit RSA",
      "PUSH: Received control message: 'PUSH_REPLY,route 10.8.0.0 255.255.0.0,dhcp-option DNS 10.8.0.1,"
      "route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 120,ifconfig 10.8.0.6 255.255.255.0'",
      "TUN/TAP device tun0 opened",
      "net_route_v4_add: 10.8.0.0/16 via 10.8.0.1 dev [NULL] table 0 metric -1",
      "keepalive: sent 1 request, 0 lost",
      "Initialization Completed!",
      "使用 TUN/TAP 设备 tun0 已打开",
      "连接成功，虚拟地址 10.8.0.6",
      "初始化完成!",
      "与服务器的连接已断开，正在重新连接...",
  };
  std::vector<std::string> gbk;
  for (const auto& m : messages) gbk.push_back(tessaly::platform::Utf8ToGbk(m).text);
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buffer;
  uint64_t written = 0;
  for (uint64_t i = 0; written < bytes; ++i) {
    char stamp[40];
    const uint64_t t = i / 7;  // several lines a second
    std::snprintf(stamp, sizeof stamp, "%s Dec %2u %02u:%02u:%02u 2026 ", kDays[t / 86400 % 7],
                  static_cast<unsigned>(1 + t / 86400 % 28), static_cast<unsigned>(t / 3600 % 24),
                  static_cast<unsigned>(t / 60 % 60), static_cast<unsigned>(t % 60));
    const size_t before = buffer.size();
    buffer += stamp;
    buffer += gbk[random() % gbk.size()];
    if (random() % 4 == 0) buffer += " #" + std::to_string(i);
    buffer += "\r\n";
    written += buffer.size() - before;
    if (buffer.size() > (1 << 20)) {
      out << buffer;
      buffer.clear();
    }
  }
  out << buffer;
}

Timed Wc(const std::filesystem::path& path) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execlp("wc", "wc", "-l", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = MsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "wc -l failed\n");
    std::exit(1);
  }
  auto toMs = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {ms, toMs(usage.ru_utime) + toMs(usage.ru_stime)};
}

// kB of a /proc/self/status field.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

// The peak resident size starts again from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sees the list's viewport paint the last row.
class LastRowPainted final : public QObject {
 public:
  explicit LastRowPainted(QTableView* list) : list_(list) { list_->viewport()->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == list_->viewport() && event->type() == QEvent::Paint) {
      const int last = list_->model()->rowCount() - 1;
      const QRect row = list_->visualRect(list_->model()->index(last, 0));
      if (last >= 0 && static_cast<QPaintEvent*>(event)->rect().intersects(row)) painted = true;
    }
    return false;
  }

 private:
  QTableView* list_;
};

struct Opened {
  Timed time;
  int rows = 0;
};

// Open the viewer as the main window does (its show loads the log), select and show the last row,
// and run the event loop until that row has been painted.
Opened OpenViewer(const std::filesystem::path& path) {
  const auto start = Clock::now();
  const double cpuStart = CpuMs();
  tessaly::windows::CSyslog viewer([&] { return std::optional(path); }, nullptr);
  LastRowPainted watch(viewer.list());
  viewer.show();
  viewer.OnBnClickedRefresh();
  while (!watch.painted) QApplication::processEvents(QEventLoop::AllEvents, 50);
  Opened opened{{MsSince(start), CpuMs() - cpuStart}, viewer.list()->model()->rowCount()};
  viewer.hide();
  return opened;
}

double Median(std::vector<Timed> v, double Timed::*field) {
  std::sort(v.begin(), v.end(), [&](const Timed& a, const Timed& b) { return a.*field < b.*field; });
  return v[v.size() / 2].*field;
}

double Best(const std::vector<Timed>& v, double Timed::*field) {
  return (*std::min_element(v.begin(), v.end(), [&](const Timed& a, const Timed& b) { return a.*field < b.*field; })).*field;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 100;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto dir = std::filesystem::temp_directory_path() / ("tessaly-syslog-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "client.log";
  Generate(path, mib << 20);
  const double fileMiB = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;

  constexpr int kRuns = 5;
  std::vector<Timed> wc;
  for (int i = 0; i < kRuns; ++i) wc.push_back(Wc(path));

  QApplication app(argc, argv);
  // The application's own first window (fonts, style) is not the viewer's cost: a small log first.
  const auto small = dir / "small.log";
  { std::ofstream(small) << "Sun Dec 13 09:15:02 2026 Initialization Completed!\r\n"; }
  const double firstWindowMs = OpenViewer(small).time.ms;

  const long baselineKb = StatusKb("VmRSS");
  ResetPeak();
  const Opened first = OpenViewer(path);
  const long peakKb = StatusKb("VmHWM") - baselineKb;
  std::vector<Timed> viewer{first.time};
  for (int i = 1; i < kRuns; ++i) viewer.push_back(OpenViewer(path).time);

  // A refresh after the tunnel program appended a thousand lines reads only those.
  tessaly::windows::CSyslog open([&] { return std::optional(path); }, nullptr);
  open.show();
  QApplication::processEvents();
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    for (int i = 0; i < 1000; ++i) out << "Sun Dec 13 23:59:59 2026 keepalive: sent 1 request, 0 lost\r\n";
  }
  LastRowPainted watch(open.list());
  const auto refreshStart = Clock::now();
  open.OnBnClickedRefresh();
  while (!watch.painted) QApplication::processEvents(QEventLoop::AllEvents, 50);
  const double refreshMs = MsSince(refreshStart);
  open.hide();

  std::printf("log: %.1f MiB, %d lines; %d runs of each\n", fileMiB, first.rows, kRuns);
  std::printf("wc -l (fork and exec):         wall best %7.1f ms median %7.1f ms; cpu median %6.1f ms\n",
              Best(wc, &Timed::ms), Median(wc, &Timed::ms), Median(wc, &Timed::cpu));
  std::printf("viewer open to last row shown: wall best %7.1f ms median %7.1f ms; cpu median %6.1f ms"
              " (first run %.1f ms)\n",
              Best(viewer, &Timed::ms), Median(viewer, &Timed::ms), Median(viewer, &Timed::cpu), first.time.ms);
  std::printf("time: %.2fx wc -l (wall, median against median); %.2fx in cpu time\n",
              Median(viewer, &Timed::ms) / Median(wc, &Timed::ms), Median(viewer, &Timed::cpu) / Median(wc, &Timed::cpu));
  std::printf("viewer peak memory above the baseline: %.1f MiB = %.3fx the file\n", peakKb / 1024.0,
              peakKb / 1024.0 / fileMiB);
  std::printf("application's first window (not counted): %.1f ms\n", firstWindowMs);
  std::printf("refresh after 1000 appended lines, last row shown: %.2f ms\n", refreshMs);
  std::filesystem::remove_all(dir);
  return 0;
}
