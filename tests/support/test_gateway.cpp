/*
 * Starts the Python gateway script as a child process, with its scenario and state directory
 * inside a fresh temporary directory, then reads the ports the script publishes in
 * state/ports.json once that file appears. Every accessor afterwards only reads files the script
 * writes under that state directory. Any start-up failure leaves the HTTPS port at 0, which is
 * what running() reports. The destructor stops the script with SIGTERM and a longer wait than
 * Process::Terminate allows.
 */
#include "support/test_gateway.h"

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace tessaly::test {

TestGateway::TestGateway(const Options& options) {
  // The scenario has to be on disk before the script starts, since its path is one of the
  // arguments.
  WriteFile(dir_ / "scenario.json", options.scenarioJson);
  std::vector<std::string> argv = {TESSALY_PYTHON, TESSALY_GATEWAY_SCRIPT, "--scenario", (dir_ / "scenario.json").string(),
                                   "--state-dir", (dir_ / "state").string(), "--tls", options.tls};
  if (options.http) argv.push_back("--http");
  if (options.port) {
    argv.push_back("--port");
    argv.push_back(std::to_string(options.port));
  }
  if (options.tunnel) argv.push_back("--tunnel");
  process_ = platform::Process::Start(argv);
  // A process that failed to start leaves every port at 0, so running() is false.
  if (!process_) return;
  const auto ports = dir_ / "state/ports.json";
  // The tunnel's servers take a while to come up (about a third of a second here), more under load.
  const int polls = options.tunnel ? 2000 : 1000;
  // Polls every 10 ms: 1000 polls is about 10 s, or about 20 s with the tunnel. It stops early if
  // the script has exited. After the limit it reads whatever is there, and a file that never came
  // reads as empty, so every port is 0.
  for (int i = 0; i < polls && !std::filesystem::exists(ports); ++i) {
    if (!process_->Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = ReadFile(ports);
  // Digits after `"key": ` found by a regex rather than a JSON parser; a missing key gives 0. The
  // closing quote keeps "http" from matching the "https" entry.
  const auto number = [](const std::string& json, const char* key) -> long {
    std::smatch m;
    return std::regex_search(json, m, std::regex(std::string("\"") + key + "\": (\\d+)")) ? std::stol(m[1]) : 0;
  };
  httpsPort_ = static_cast<uint16_t>(number(text, "https"));
  httpPort_ = static_cast<uint16_t>(number(text, "http"));
  connectProxyPort_ = static_cast<uint16_t>(number(text, "connect_proxy"));
  socksProxyPort_ = static_cast<uint16_t>(number(text, "socks_proxy"));
  // The holder's id is read only when the tunnel was asked for and the gateway came up.
  if (options.tunnel && httpsPort_) {
    tunnelHolderPid_ = static_cast<pid_t>(number(ReadFile(dir_ / "state/tunnel.json"), "holder_pid"));
  }
}

TestGateway::~TestGateway() {
  if (!process_) return;
  // Longer than Process::Terminate's grace: the tunnel side ends its servers before it goes.
  kill(process_->pid(), SIGTERM);
  // If it is still running after 10 s, Terminate(1) ends it.
  if (!process_->Wait(std::chrono::seconds(10))) process_->Terminate(1);
}

std::string TestGateway::Fingerprint() const { return ReadFile(dir_ / "state/tls/fingerprint.txt"); }

std::vector<std::string> TestGateway::RawRequests() const {
  std::vector<std::string> out;
  // Files are numbered 0001.raw upward; the first number with no file ends the list.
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

std::string TestGateway::TunnelLog() const { return ReadFile(dir_ / "state/tunnel.jsonl"); }

}  // namespace tessaly::test
