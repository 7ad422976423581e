// A loopback update host for the updater's tests: a certificate for 127.0.0.1, a minisign key
// pair, packages signed with it and a python HTTPS server over a folder, all made per test and
// removed with it. Test threads only.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "updates/minisign.hpp"
#include "updates/updater.hpp"

namespace ot::test {

// Sets up a throwaway HTTPS server and the signed files it offers. UpdateHost's constructor makes
// the certificate, the default key pair and the served folder, starts the server and reads back
// its port, which url needs. A test then calls put_signed, which stores a package and returns its
// signature text, and hands that text to put_feed, which encodes it into the JSON feed; config
// gathers the address, key and certificate for the updater. Keys and certificate lie outside the
// served folder.
inline int run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Standard base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=", "M" gives "TQ==" and empty
// input gives an empty string.
inline std::string base64_of(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from turning negative and setting bits that belong to
    // its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += k[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

class UpdateHost {
 public:
  explicit UpdateHost(double lifetime_s = 60) {
    const auto d = dir_.path();
    root_ = d / "www";
    std::filesystem::create_directories(root_);
    // The IP address goes into subjectAltName because that is where TLS clients look for it.
    EXPECT_EQ(run_quiet("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        (d / "host.key").string() + "' -out '" + (d / "host.crt").string() + "'"),
              0);
    make_key("key");
    int out[2];
    if (::pipe(out) != 0) ADD_FAILURE() << "pipe failed";
    // Made before the fork, so the child has only to redirect its output and exec.
    const std::string script = OT_UPDATE_SERVER, www = root_.string(),
                      cert = (d / "host.crt").string(), key = (d / "host.key").string(),
                      life = std::to_string(lifetime_s);
    server_ = ::fork();
    // The child's standard output becomes the pipe. If python3 can't be run, the exit closes the
    // pipe, the parent reads end of file and port_ stays 0.
    if (server_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), www.c_str(), cert.c_str(), key.c_str(),
               life.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Blocks until the server prints its port as its first line, so the constructor returns with
    // the address known. The parent's write end is closed by now; left open, it would keep a dead
    // child from showing as end of file.
    FILE* from = ::fdopen(out[0], "r");
    char line[32] = {};
    if (from && std::fgets(line, sizeof line, from)) port_ = std::atoi(line);
    if (from) std::fclose(from);
    EXPECT_GT(port_, 0) << "the test server didn't start";
  }
  // A copy would stop and wait for the same process a second time.
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;
  ~UpdateHost() {
    // After a failed fork server_ is -1, and kill with -1 would signal every process this user may
    // signal. The wait reaps the server before dir_, destroyed after this body, removes its files.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  // A minisign key pair named name (name.pub, name.key) without a password.
  void make_key(const std::string& name) {
    const auto d = dir_.path();
    EXPECT_EQ(run_quiet("minisign -G -W -f -p '" + (d / (name + ".pub")).string() + "' -s '" +
                        (d / (name + ".key")).string() + "'"),
              0);
  }
  std::string public_key(const std::string& name = "key") const {
    return read_file(dir_.path() / (name + ".pub"));
  }

  // Puts bytes at the host's path and answers the .minisig text made with key for version.
  std::string put_signed(const std::string& path, const std::string& bytes,
                         const std::string& version, const std::string& key = "key") {
    const auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, bytes);
    // Each call overwrites this one file, so the returned text is the copy to keep.
    const auto sig = dir_.path() / "last.minisig";
    EXPECT_EQ(run_quiet("minisign -S -s '" + (dir_.path() / (key + ".key")).string() + "' -m '" +
                        file.string() + "' -x '" + sig.string() + "' -t 'version:" + version + "'"),
              0);
    return read_file(sig);
  }
  // Leaves signatures alone: used on a path after put_signed, it gives a package that its
  // signature no longer matches.
  void put(const std::string& path, const std::string& bytes) {
    const auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, bytes);
  }
  // A feed offering version at package path, its signature given as the .minisig text.
  void put_feed(const std::string& path, const std::string& version, const std::string& package,
                const std::string& minisig, const std::string& notes = "Fixes.") {
    // package is a path on this host, not a full address. The signature text spans several lines
    // and travels as base64.
    nlohmann::json feed = {{"version", version},
                           {"notes", notes},
                           {"pub_date", "2026-12-10T09:00:00Z"},
                           {"url", url(package)},
                           {"signature", base64_of(minisig)}};
    put(path, feed.dump());
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // The certificate is self-signed, so it also serves as the authority a client has to trust.
  std::string ca_file() const { return (dir_.path() / "host.crt").string(); }
  const std::filesystem::path& folder() const { return dir_.path(); }

  updates::UpdaterConfig config(const std::string& feed_path = "latest.json") const {
    updates::UpdaterConfig c;
    c.feed_url = url(feed_path);
    // Takes the default key, so a package signed with another one is refused under this config.
    c.public_key = public_key();
    c.ca_file = ca_file();
    return c;
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  pid_t server_ = -1;
  int port_ = 0;
};

}  // namespace ot::test
