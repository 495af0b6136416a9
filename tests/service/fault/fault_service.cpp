/*
 * Builds a temporary directory with a one-page GUI and a YAML configuration, then runs the service
 * from it against a private database. The database is reached for signals through its pid file,
 * while tokens come over HTTP from the running service.
 */
#include "service/fault/fault_service.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace faulttest {

FaultService::FaultService(const std::string& extraConf, const std::string& errPath) {
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string dir = dir_.Path().native();
  std::filesystem::create_directories(dir + "/ui");
  std::ofstream(dir + "/ui/index.html") << "<!DOCTYPE html><title>vantreld</title>\n";
  const int port = servicetest::FreePort();
  base_ = "http://127.0.0.1:" + std::to_string(port);
  rowmill::DSN d = db_.DSN();
  // extraConf lands after the indented dsn block, so its keys must start at column 0 to be
  // top-level.
  std::ofstream(dir + "/conf.yaml") << "port: " << port << "\ngui_path: ui\ndsn:\n  host: "
                                    << d.Host << "\n  port: " << d.Port << "\n  user: " << d.User
                                    << "\n  name: " << d.Name << "\n"
                                    << extraConf;
  // Started last, once its files exist; as the last member it is also destroyed first, before the
  // directory and database.
  service_ = std::make_unique<servicetest::ServiceProcess>(dir, "conf.yaml", std::chrono::seconds(60), errPath);
}

int FaultService::dbPid() const {
  std::ifstream in(db_.DataDir() + "/mariadbd.pid");
  int pid = 0;
  in >> pid;
  // A missing or empty file leaves 0, and kill(0, sig) would signal the test's own process group.
  if (pid <= 0) throw std::runtime_error("no pid file in " + db_.DataDir());
  return pid;
}

void FaultService::Signal(int sig) {
  if (::kill(dbPid(), sig) != 0) throw std::runtime_error("kill " + std::to_string(sig) + " failed");
}

void FaultService::KillDB() {
  // Polls below for at most 500 * 20 ms = 10 s.
  const int pid = dbPid();
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  // Not our child: wait until the pid is gone.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string FaultService::Token() {
  auto a = CallWithin(base_ + "/api/auth", "GET", "", std::chrono::seconds(10));
  if (a.Code() != 200) throw std::runtime_error("no token: " + a.body);
  return std::string(a.Data().at("token").as_string());
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace faulttest
