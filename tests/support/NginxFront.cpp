/*
 * Starts a real nginx as a child process for tests, with its certificate, key and configuration
 * written into a fresh temporary folder, and stops it on destruction. The constructor writes the
 * files, picks a free port, launches nginx with that folder as its prefix and configuration, and
 * waits until the port accepts connections. On failure it throws, with nginx's output and error
 * log attached.
 */
#include "support/NginxFront.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/Loopback.h"

namespace kovrax::test {
namespace {

std::string Config(const TempDir& dir, int port, int backendPort) {
  const std::string d = dir.Path();
  // daemon off and master_process off keep nginx as one foreground process, so the child that gets
  // stopped is the server itself; the pid file, the logs and every temp path sit inside the
  // folder.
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
  // The first of the two paths that is executable wins.
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

NginxFront::NginxFront(X509* cert, EVP_PKEY* key, int backendPort) : dir_(std::make_unique<TempDir>("kovrax-nginx")) {
  const std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("nginx: not installed");
  WriteFile(*dir_ / "cert.pem", ToPem(cert));
  WriteFile(*dir_ / "key.pem", KeyToPem(key));
  // Nothing listens on this port when it is chosen; WaitAccepts below is what shows that nginx
  // took it.
  port_ = UnusedLoopbackPort();
  WriteFile(*dir_ / "nginx.conf", Config(*dir_, port_, backendPort));

  ProgramStart start;
  start.argv = {binary, "-p", dir_->Path(), "-c", *dir_ / "nginx.conf", "-e", *dir_ / "error.log"};
  start.env = std::vector<std::string>();
  const std::string out = *dir_ / "stdout.log";
  // stdout and stderr share one file, which is read back into the exception if nginx ends during
  // start-up.
  start.out = start.err = Output::File(out);
  try {
    child_ = std::make_unique<ChildProcess>(start);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("nginx: cannot start " + binary);
  }
  if (child_->WaitAccepts(port_, std::chrono::seconds(10))) return;
  if (!child_->Running()) throw std::runtime_error("nginx: ended at start:\n" + ReadFile(out) + ErrorLog());
  throw std::runtime_error("nginx: not listening after 10 s:\n" + ErrorLog());
}

NginxFront::~NginxFront() {
  if (child_) child_->Stop(std::chrono::seconds(5));
}

std::string NginxFront::ErrorLog() const {
  struct stat st {};
  // Empty until nginx has created its error log, so a message can still be built when nginx ended
  // before writing one.
  return stat((*dir_ / "error.log").c_str(), &st) == 0 ? ReadFile(*dir_ / "error.log") : std::string();
}

}  // namespace kovrax::test
