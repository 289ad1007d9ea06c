#include "support/test_gateway.h"

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace tessaly::test {

TestGateway::TestGateway(const Options& options) {
  WriteFile(dir_ / "scenario.json", options.scenarioJson);
  std::vector<std::string> argv = {TESSALY_PYTHON, TESSALY_GATEWAY_SCRIPT, "--scenario", (dir_ / "scenario.json").string(),
                                   "--state-dir", (dir_ / "state").string(), "--tls", options.tls};
  if (options.http) argv.push_back("--http");
  if (options.port) {
    argv.push_back("--port");
    argv.push_back(std::to_string(options.port));
  }
  process_ = platform::Process::Start(argv);
  if (!process_) return;
  const auto ports = dir_ / "state/ports.json";
  for (int i = 0; i < 1000 && !std::filesystem::exists(ports); ++i) {
    if (!process_->Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = ReadFile(ports);
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"https\": (\\d+)"))) httpsPort_ = static_cast<uint16_t>(std::stoi(m[1]));
  if (std::regex_search(text, m, std::regex("\"http\": (\\d+)"))) httpPort_ = static_cast<uint16_t>(std::stoi(m[1]));
}

TestGateway::~TestGateway() {
  if (!process_) return;
  kill(process_->pid(), SIGTERM);
  if (!process_->Wait(std::chrono::seconds(5))) process_->Terminate(1);
}

std::string TestGateway::Fingerprint() const { return ReadFile(dir_ / "state/tls/fingerprint.txt"); }

std::vector<std::string> TestGateway::RawRequests() const {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    char name[16];
    snprintf(name, sizeof name, "%04d.raw", n);
    auto path = dir_ / "state/requests" / name;
    if (!std::filesystem::exists(path)) break;
    out.push_back(ReadFile(path));
  }
  return out;
}

std::string TestGateway::AnswerHead(int n) const {
  char name[24];
  snprintf(name, sizeof name, "%04d.answer-head", n);
  return ReadFile(dir_ / "state/requests" / name);
}

std::string TestGateway::Log() const { return ReadFile(dir_ / "state/requests.jsonl"); }

}  // namespace tessaly::test
