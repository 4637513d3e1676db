// A stand-in for the server in tests of the shell. It records how it was
// started, writes scripted lines to standard error and answers on
// 127.0.0.1:$PORT as STUB_HEALTH says:
//   ok (default)  GET /api/health: 200 with the right Bearer token or
//                 "halvora_local" cookie, else 401
//   401           always 401
//   close         accepts and closes without an answer
//   none          never listens
//   exit:N        exits at once with code N
//   signal:N      kills itself with signal N
//   delay:MS      listens only after MS milliseconds
// Other variables: STUB_RECORD (file for the record, default stub-record.txt
// in the working directory; empty for none), STUB_STDERR (written to standard error, "\n" and "\r"
// escapes allowed), STUB_PAGE (HTML file served at "/"; "/?token=<token>"
// sets the cookie and redirects to "/", as the server does), STUB_REPORT (file
// that collects "/__report?..." queries and one "load" line per GET /),
// STUB_GRANDCHILD (file that receives the pid of a child the stub starts).
// GET /api/files/NAME answers "the file NAME" as 附件.txt with the cookie,
// else 401.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string Env(const char* key, const char* fallback = "") {
  const char* v = std::getenv(key);
  return v ? v : fallback;
}

void Record() {
  std::string path = Env("STUB_RECORD", "stub-record.txt");
  if (path.empty()) return;  // no record wanted
  std::ofstream out(path + ".tmp");
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  out << "pid=" << ::getpid() << "\n";
  out << "ppid=" << ::getppid() << "\n";
  out << "pgid=" << ::getpgid(0) << "\n";
  out << "cwd=" << cwd << "\n";
  out << "stdin_tty=" << ::isatty(0) << "\n";
  for (char** e = environ; e && *e; ++e) out << "env:" << *e << "\n";
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

void Append(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Answer(int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : status == 401 ? "Unauthorized" : "Not Found";
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " " << reason << "\r\nContent-Type: " << type
      << "\r\nCache-Control: no-store\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
      << body;
  return out.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

void Serve(int conn, const std::string& mode) {
  if (mode == "close") return;
  timeval tv{2, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string line = req.substr(0, req.find("\r\n"));
  std::string target;
  if (size_t sp = line.find(' '); sp != std::string::npos) {
    target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
  }
  std::string lower = req;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string report = Env("STUB_REPORT");

  std::string cookie = "halvora_local=" + Env("LOCAL_API_TOKEN");
  for (char& c : cookie) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool cookie_ok = false;
  if (size_t at = lower.find("\r\ncookie: "); at != std::string::npos) {
    size_t start = at + 10;
    std::string value = "; " + lower.substr(start, lower.find("\r\n", start) - start) + ";";
    cookie_ok = value.find("; " + cookie + ";") != std::string::npos;
  }
  if (target.rfind("/api/files/", 0) == 0) {
    // A file of the API, for the token cookie only, named 附件.txt.
    if (!cookie_ok) {
      WriteAll(conn, Answer(401, "application/json", "{\"error\":\"unauthorized\"}"));
      return;
    }
    std::string body = "the file " + target.substr(11) + "\n";
    WriteAll(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
                   "filename*=UTF-8''%E9%99%84%E4%BB%B6.txt\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return;
  }
  if (target == "/api/health") {
    std::string want = "authorization: bearer " + Env("LOCAL_API_TOKEN");
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = mode != "401" && (lower.find(want + "\r\n") != std::string::npos || cookie_ok);
    WriteAll(conn, ok ? Answer(200, "application/json", "{\"status\":\"ok\"}")
                      : Answer(401, "application/json", "{\"error\":\"unauthorized\"}"));
    return;
  }
  if (target == "/?token=" + Env("LOCAL_API_TOKEN")) {
    WriteAll(conn, "HTTP/1.1 302 Found\r\nLocation: /\r\nSet-Cookie: halvora_local=" + Env("LOCAL_API_TOKEN") +
                       "; Path=/; HttpOnly; SameSite=Strict\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (target == "/" || target == "/index.html") {
    Append(report, "load");
    std::string page = Env("STUB_PAGE").empty() ? std::string("<!doctype html><title>stub</title><p>stub page</p>")
                                                : ReadFile(Env("STUB_PAGE"));
    WriteAll(conn, Answer(200, "text/html; charset=utf-8", page));
    return;
  }
  if (target == "/__frame") {
    // A page of another origin (the page embeds it from "localhost") that
    // tries the shell's bridge directly.
    WriteAll(conn, Answer(200, "text/html; charset=utf-8", R"html(<!doctype html><script>
function report(l) { fetch("/__report?" + encodeURIComponent(l)); }
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvora;
if (!h) { report("frame-bridge=absent"); } else {
  h.postMessage(JSON.stringify({ command: "app.name" })).then(
    function (v) { report("frame-bridge=answered:" + v); },
    function (e) { report("frame-bridge=refused:" + (e && e.message ? e.message : e)); });
}
</script>)html"));
    return;
  }
  if (target.rfind("/__report?", 0) == 0) {
    Append(report, Unescape(target.substr(10)));
    WriteAll(conn, Answer(204, "text/plain", ""));
    return;
  }
  WriteAll(conn, Answer(404, "text/plain", "not found"));
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  Record();
  std::string text = Env("STUB_STDERR");
  for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  for (size_t at; (at = text.find("\\r")) != std::string::npos;) text.replace(at, 2, "\r");
  if (!text.empty()) {
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
  }

  // A process of the server's own, in its group, as tools would be.
  if (std::string path = Env("STUB_GRANDCHILD"); !path.empty()) {
    if (::fork() == 0) {
      std::ofstream(path + ".tmp") << ::getpid() << "\n";
      std::rename((path + ".tmp").c_str(), path.c_str());
      for (;;) ::pause();
    }
  }

  std::string mode = Env("STUB_HEALTH", "ok");
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("signal:", 0) == 0) {
    ::signal(std::atoi(mode.c_str() + 7), SIG_DFL);
    ::raise(std::atoi(mode.c_str() + 7));
  }
  if (mode == "none") {
    for (;;) ::pause();
  }
  if (mode.rfind("delay:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 6)));
    mode = "ok";
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(Env("PORT", "3000").c_str())));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("stub listen");
    return 3;
  }
  for (;;) {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    Serve(conn, mode);
    ::close(conn);
  }
}
