#include "support/NginxFront.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/Loopback.h"

namespace kovrax::test {
namespace {

std::string Config(const TempDir& dir, int port, int backendPort) {
  const std::string d = dir.Path();
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         d +
         "/nginx.pid;\n"
         "error_log " +
         d +
         "/error.log info;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         // As deployed: client connections stay open for their next request.
         "  keepalive_timeout 75s;\n"
         "  client_body_temp_path " +
         d +
         "/body;\n"
         "  proxy_temp_path " +
         d +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         d +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         d +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         d +
         "/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         " ssl;\n"
         "    ssl_certificate " +
         d +
         "/cert.pem;\n"
         "    ssl_certificate_key " +
         d +
         "/key.pem;\n"
         "    location / {\n"
         "      proxy_pass https://127.0.0.1:" +
         std::to_string(backendPort) +
         ";\n"
         "      proxy_http_version 1.1;\n"
         // The backend checks that the agent sent nothing but its own header lines.
         "      proxy_set_header Connection \"\";\n"
         "      proxy_ssl_verify off;\n"
         "      proxy_read_timeout 10s;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

}  // namespace

std::string NginxFront::Binary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

NginxFront::NginxFront(X509* cert, EVP_PKEY* key, int backendPort) : dir_(std::make_unique<TempDir>("kovrax-nginx")) {
  const std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("nginx: not installed");
  WriteFile(*dir_ / "cert.pem", ToPem(cert));
  WriteFile(*dir_ / "key.pem", KeyToPem(key));
  port_ = UnusedLoopbackPort();
  WriteFile(*dir_ / "nginx.conf", Config(*dir_, port_, backendPort));

  std::string program = binary, p = "-p", prefix = dir_->Path(), c = "-c", conf = *dir_ / "nginx.conf", e = "-e",
              errors = *dir_ / "error.log";
  char* argv[] = {program.data(), p.data(), prefix.data(), c.data(), conf.data(), e.data(), errors.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = *dir_ / "stdout.log";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  char* envp[] = {nullptr};
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("nginx: cannot start " + binary);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (Fd probe(ConnectLoopback(port_, std::chrono::milliseconds(200))); probe.get() >= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx: ended at start:\n" + ReadFile(out) + ErrorLog());
    }
    if (std::chrono::steady_clock::now() > until) {
      Stop();
      throw std::runtime_error("nginx: not listening after 10 s:\n" + ErrorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NginxFront::~NginxFront() { Stop(); }

std::string NginxFront::ErrorLog() const {
  struct stat st {};
  return stat((*dir_ / "error.log").c_str(), &st) == 0 ? ReadFile(*dir_ / "error.log") : std::string();
}

void NginxFront::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace kovrax::test
